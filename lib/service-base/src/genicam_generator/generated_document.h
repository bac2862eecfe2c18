#pragma once
// A finished document: its XML text, the address of that text in the port's
// address space and the address ranges that serve reads and writes.
// Movable, not copyable (the ranges own their entries). The text lives on
// the heap and never changes, so the range that serves it stays valid when
// the record moves. After finishing, lookups only read: any thread may call
// them; the entries' functions bring whatever locking they need.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "genicam_generator/document_port_registry_entry.h"
#include "genicam_generator/register_space.h"

namespace genicam_gen {

// Addresses from `address` up to, not including, `address + length`.
struct registry_range {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    std::unique_ptr<document_port_registry_entry> entry;

    bool covers(std::uint64_t at) const noexcept { return range_covers(*this, at); }
};

class generated_document {
public:
    generated_document() = default;
    generated_document(std::unique_ptr<const std::string> text, std::uint64_t xml_address,
                       std::vector<registry_range> ranges);

    std::string_view xml_text() const noexcept { return m_text ? std::string_view(*m_text) : std::string_view{}; }
    std::uint64_t xml_address() const noexcept { return m_xml_address; }
    const std::vector<registry_range>& ranges() const noexcept { return m_ranges; }

    // Whether a range serves the address; tells a caller whether a read
    // buffer is worth allocating.
    bool covers(std::uint64_t address) const noexcept { return find_range(address) != nullptr; }
    // Empty when no range covers the address; otherwise the byte count or
    // the entry's error.
    std::optional<access_result> read(std::uint64_t address, std::span<std::byte> data) const;
    std::optional<access_result> write(std::uint64_t address, std::span<const std::byte> data) const;
    // Empty when no range covers the address; otherwise an error code, value
    // 0 in the system category on success, with the byte count in `count`.
    std::optional<std::error_code> read(std::uint64_t address, std::span<std::byte> data, std::size_t& count) const;
    // As write, with the byte count dropped.
    std::optional<std::error_code> write_code(std::uint64_t address, std::span<const std::byte> data) const;

private:
    const registry_range* find_range(std::uint64_t address) const noexcept;

    std::unique_ptr<const std::string> m_text;
    std::uint64_t m_xml_address = 0;
    std::vector<registry_range> m_ranges;
};

} // namespace genicam_gen
