#pragma once
// The way a numeric register node (IntReg, MaskedIntReg, FloatReg,
// StructEntry) reads, writes and invalidates its bytes: through its port's
// register cache, with the register's caching mode and byte order.
// Bound on the document's thread during resolution; afterwards only read;
// the port it reaches is thread-safe.
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <pugixml.hpp>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/impl/port_reg_interface.h"
#include "genicam_parser/iport.h"
#include "genicam_parser/schema_enums.h"

namespace GenICam::impl {

class document_services;

// The low `length` bytes (at most 8) of value in the given byte order, and back.
void store_uint(std::uint64_t value, std::byte* bytes, std::size_t length, Endianess_t order) noexcept;
std::uint64_t load_uint(const std::byte* bytes, std::size_t length, Endianess_t order) noexcept;

// The register's Cachable element, or `absent_mode` without one; registers
// that follow the document's caching-off option use NoCache then.
CachingMode_t read_caching_mode(document_services& document, pugi::xml_node element, CachingMode_t absent_mode,
                                bool follows_no_cache_option);

class register_port_link {
public:
    register_port_link(CachingMode_t mode, Endianess_t order) noexcept : m_mode(mode), m_order(order) {}

    // The port named by pPort, which learns that `reg` reads it. A pPort
    // that names no port leaves the link unbound: every access answers
    // 0x80000104.
    void bind_port(document_services& document, pugi::xml_node element, INode& reg);
    bool is_bound() const noexcept { return m_port != nullptr; }
    CachingMode_t caching_mode() const noexcept { return m_mode; }
    Endianess_t byte_order() const noexcept { return m_order; }

    std::error_code link_read(std::int64_t address, void* buffer, std::size_t length, std::uint32_t flags) const;
    std::error_code link_write(std::int64_t address, const void* data, std::size_t length,
                               std::uint32_t flags) const;
    // `length` is 1 to 8; the value is zero-extended.
    expected<std::uint64_t> link_read_int(std::int64_t address, std::size_t length, std::uint32_t flags) const;
    std::error_code link_write_int(std::int64_t address, std::uint64_t value, std::size_t length,
                                   std::uint32_t flags) const;
    void link_invalidate(std::int64_t address, std::size_t length) const;
    // Reads the register, lets `merge` compute the new contents from the
    // current ones and writes them, with no other field update of the port
    // in between.
    template <class Merge>
    std::error_code link_update_int(std::int64_t address, std::size_t length, std::uint32_t flags,
                                    Merge merge) const
    {
        if (m_port == nullptr)
            return make_error_code(error::invalid_document);
        const auto lock = m_port->lock_field_update();
        const auto current = link_read_int(address, length, flags);
        if (!current)
            return current.error();
        return link_write_int(address, merge(*current), length, flags);
    }

private:
    port_reg_interface* m_port = nullptr;
    CachingMode_t m_mode;
    Endianess_t m_order;
};

} // namespace GenICam::impl
