#pragma once
// The register map of a document being built: hands out 4-byte aligned,
// contiguous addresses to register nodes from a base upwards, binds each
// address range to an entry, and on finishing places the document text
// read-only behind the last register. Not thread-safe; the thread that
// builds the document owns it. The entries' functions and referenced
// variables must outlive the finished document. Placing and lookup are
// register_space's, which the producer's module ports share.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "genicam_generator/document_port_registry_entry.h"
#include "genicam_generator/generated_document.h"
#include "genicam_generator/node_records.h"
#include "genicam_generator/register_space.h"

namespace genicam_gen {

class document_port_registry {
public:
    document_port_registry(std::uint64_t base, std::string port_name);

    std::uint64_t base() const noexcept { return m_base; }
    std::uint64_t next() const noexcept { return m_space.next(); }
    const std::string& port_name() const noexcept { return m_port_name; }

    // Gives a register without Address the next free one (next moves by its
    // Length, rounded up to 4) and an empty pPort the map's port name.
    // Returns the register's first address and its Length.
    std::pair<std::uint64_t, std::uint64_t> allocate(register_base& node);
    std::vector<std::uint64_t> allocate_array(std::uint64_t count, std::uint64_t element_size);

    void add_function_entry(register_base& node, map_entry_func_rw<std::uint32_t>::getter get,
                            map_entry_func_rw<std::uint32_t>::setter set);
    void add_function_entry(register_base& node, map_entry_func_rw<bool>::getter get,
                            map_entry_func_rw<bool>::setter set);
    void add_function_entry(register_base& node, map_entry_func_rw<float>::getter get,
                            map_entry_func_rw<float>::setter set);
    // At a fixed place; allocates nothing.
    void add_function_entry(std::uint64_t address, std::uint64_t length, map_entry_func_rw<float>::getter get,
                            map_entry_func_rw<float>::setter set);

    void add_value_entry(register_base& node, std::int64_t* value, std::function<void()> on_change = {});
    void add_value_entry(register_base& node, std::uint64_t* value, std::function<void()> on_change = {});
    void add_value_entry(register_base& node, std::int32_t* value, std::function<void()> on_change = {});
    void add_value_entry(register_base& node, std::uint32_t* value, std::function<void()> on_change = {});
    void add_value_entry(register_base& node, bool* value, std::function<void()> on_change = {});
    void add_value_entry(register_base& node, float* value, std::function<void()> on_change = {});

    void add_address_space(register_base& node, register_map_address_space::read_callback read,
                           register_map_address_space::write_callback write);
    void add_command_entry(register_base& node, register_map_command::command run);

    void add_range(std::uint64_t address, std::uint64_t length, std::unique_ptr<document_port_registry_entry> entry);
    // Places a read-only text at next and returns its address.
    std::uint64_t add_xml_text(std::uint64_t length, const char* text);

    // Moves the text and every range into the finished record; the map is
    // left without ranges.
    generated_document finish(std::string xml_text);

private:
    void add_allocated(register_base& node, std::unique_ptr<document_port_registry_entry> entry);
    template <class T>
    void add_value(register_base& node, T* value, std::function<void()> on_change);

    std::uint64_t m_base;
    std::string m_port_name;
    register_space<registry_range> m_space;
};

} // namespace genicam_gen
