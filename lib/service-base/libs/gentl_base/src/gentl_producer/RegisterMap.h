#pragma once
// The address space of a module port: address ranges, each answered by an
// entry that calls the module's getters, setters and commands or reads and
// writes one of its variables, plus the port's own document text. Values go
// in the machine's byte order (little-endian here), as the register nodes of
// the module documents declare. Placing nodes and finding the range of an
// address are genicam_gen::register_space's, as for the service's maps.
// Not thread-safe while ranges are added (the port builds it once, before
// its first access); afterwards dispatch only reads the ranges, so any
// thread may read and write. Entries run the module's functions on the
// calling thread; the module guards its own data.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gentl_producer/gentl_error.h"
#include "genicam_generator/node_records.h"
#include "genicam_generator/register_space.h"

namespace GenTL::Producer::Util {

// Function kinds the entries hold; either of a getter/setter pair may be empty.
template <class T>
using ValueGetter = std::function<Error(T&)>;
template <class T>
using ValueSetter = std::function<Error(T)>;
using CommandFunction = std::function<Error()>;
using ChangeNotice = std::function<void()>;
// Fills at most `size` characters of the buffer.
using StringBufferGetter = std::function<Error(char* buffer, std::size_t size)>;
using StringGetter = std::function<Error(std::string&)>;
using StringSetter = std::function<Error(std::string_view)>;

class RegisterMapEntry {
public:
    virtual ~RegisterMapEntry() = default;

    // `length` holds the requested byte count and, on return, the count served.
    virtual Error read(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t& length) = 0;
    virtual Error write(std::uint64_t offset, const std::uint8_t* buffer, std::uint64_t& length) = 0;
};

class RegisterMap {
public:
    struct Range {
        std::uint64_t address;
        std::uint64_t length;
        std::unique_ptr<RegisterMapEntry> entry;
        // Only an access of the whole range at its first address reaches the entry.
        bool exact;
    };

    explicit RegisterMap(std::uint64_t base_address) noexcept;

    RegisterMap(const RegisterMap&) = delete;
    RegisterMap& operator=(const RegisterMap&) = delete;

    // GC_ERR_INVALID_ADDRESS when no range holds the address, GC_ERR_INVALID_PARAMETER for a partial access of an
    // exact range; otherwise the entry's answer.
    Error read(std::uint64_t address, void* buffer, std::uint64_t& length);
    Error write(std::uint64_t address, const void* buffer, std::uint64_t& length);

    void add_range(std::uint64_t address, std::uint64_t length, std::unique_ptr<RegisterMapEntry> entry,
                   bool exact);

    // A node without an Address gets the next free address, which then moves
    // on by the node's Length rounded up to a multiple of 4; a placed node
    // keeps its Address. Answers the node's (first address, Length).
    std::pair<std::uint64_t, std::uint64_t> allocate_node_address(genicam_gen::register_base& node);

    // Keeps the text and serves it, with a terminating zero, from `address`.
    void set_document(std::uint64_t address, std::string text);

    // Entry adders: give the node its default Length when it has none, place
    // it and add the range at its address.
    void add_command_entry(genicam_gen::register_base& node, CommandFunction command);
    void add_value_entry(genicam_gen::register_base& node, bool* value, ChangeNotice notice);
    void add_value_entry(genicam_gen::register_base& node, std::uint32_t* value, ChangeNotice notice);
    void add_function_entry(genicam_gen::register_base& node, ValueGetter<bool> getter,
                            ValueSetter<bool> setter);
    void add_function_entry(genicam_gen::register_base& node, ValueGetter<std::uint32_t> getter,
                            ValueSetter<std::uint32_t> setter);
    void add_function_entry(genicam_gen::register_base& node, ValueGetter<std::int64_t> getter,
                            ValueSetter<std::int64_t> setter);
    void add_function_entry(genicam_gen::register_base& node, ValueGetter<std::uint64_t> getter,
                            ValueSetter<std::uint64_t> setter);
    void add_string_buffer_entry(genicam_gen::register_base& node, StringBufferGetter getter);
    void add_string_function_entry(genicam_gen::register_base& node, StringGetter getter,
                                   StringSetter setter);

    std::uint64_t base_address() const noexcept { return m_base_address; }
    std::uint64_t next_free_address() const noexcept { return m_space.next(); }
    const std::string& document() const noexcept { return m_document; }
    const std::vector<Range>& ranges() const noexcept { return m_space.ranges(); }

private:
    // The range that reaches the entry, or the dispatch error.
    std::expected<Range*, Error> dispatch_range(std::uint64_t address, std::uint64_t length);
    void add_node_range(genicam_gen::register_base& node, std::uint64_t default_length,
                        std::unique_ptr<RegisterMapEntry> entry, bool exact);

    genicam_gen::register_space<Range> m_space; // insertion order; never removed or reordered
    std::uint64_t m_base_address;
    std::string m_document;
};

} // namespace GenTL::Producer::Util
