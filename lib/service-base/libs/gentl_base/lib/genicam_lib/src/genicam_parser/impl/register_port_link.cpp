/*
 * Moves integers and raw bytes between register nodes and their port, adding the caching mode and
 * byte order the link holds. bind_port has to run first; while the link is unbound, reads and
 * writes answer invalid_document and invalidation does nothing. The integer calls convert through
 * an 8-byte buffer and then take the same link_read and link_write path as the raw ones.
 */
#include "genicam_parser/impl/register_port_link.h"

#include <array>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/register_addressing.h"
#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {

// The loop counts from the least significant byte, and the order decides where that byte lands.
// For value 0x1234 and length 2, big-endian stores 0x12, 0x34, otherwise 0x34, 0x12. With a length
// above 8, the remaining bytes are left untouched.
void store_uint(std::uint64_t value, std::byte* bytes, std::size_t length, Endianess_t order) noexcept
{
    for (std::size_t i = 0; i < length && i < 8; ++i) {
        const std::size_t at = order == Endianess_t::BigEndian ? length - 1 - i : i;
        bytes[at] = static_cast<std::byte>(value >> (8 * i));
    }
}

std::uint64_t load_uint(const std::byte* bytes, std::size_t length, Endianess_t order) noexcept
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length && i < 8; ++i) {
        const std::size_t at = order == Endianess_t::BigEndian ? length - 1 - i : i;
        // The byte is widened to 64 bits before the shift, which can reach 56 bits and would not
        // fit an int.
        value |= std::uint64_t{std::to_integer<std::uint8_t>(bytes[at])} << (8 * i);
    }
    return value;
}

CachingMode_t read_caching_mode(document_services& document, pugi::xml_node element, CachingMode_t absent_mode,
                                bool follows_no_cache_option)
{
    // An explicit Cachable wins even over the document's no-cache option.
    if (const auto mode = get_element_Cachable(element); mode)
        return *mode;
    if (follows_no_cache_option && document.default_to_no_cache)
        return CachingMode_t::NoCache;
    return absent_mode;
}

void register_port_link::bind_port(document_services& document, pugi::xml_node element, INode& reg)
{
    IPort* port = resolve_port_interface(document, element);
    if (port == nullptr)
        return;
    node_base_data::register_dependent(*port, reg);
    // Every Port node of a document is a port_device_type.
    m_port = dynamic_cast<port_reg_interface*>(port);
}

std::error_code register_port_link::link_read(std::int64_t address, void* buffer, std::size_t length,
                                              std::uint32_t flags) const
{
    if (m_port == nullptr)
        return make_error_code(error::invalid_document);
    return m_port->reg_read(m_mode, address, buffer, length, flags);
}

std::error_code register_port_link::link_write(std::int64_t address, const void* data, std::size_t length,
                                               std::uint32_t flags) const
{
    if (m_port == nullptr)
        return make_error_code(error::invalid_document);
    return m_port->reg_write(m_mode, address, data, length, flags);
}

expected<std::uint64_t> register_port_link::link_read_int(std::int64_t address, std::size_t length,
                                                          std::uint32_t flags) const
{
    // The buffer below holds 8 bytes, so a longer length would overrun it; a length of 0 would
    // yield a value without any byte read.
    if (length == 0 || length > 8)
        return make_unexpected(error::index_out_of_range);
    std::array<std::byte, 8> bytes{};
    if (auto ec = link_read(address, bytes.data(), length, flags); ec)
        return std::unexpected(ec);
    return load_uint(bytes.data(), length, m_order);
}

std::error_code register_port_link::link_write_int(std::int64_t address, std::uint64_t value, std::size_t length,
                                                   std::uint32_t flags) const
{
    if (length == 0 || length > 8)
        return make_error_code(error::index_out_of_range);
    std::array<std::byte, 8> bytes{};
    // Higher bits are dropped without an error: 0x1FF with length 1 writes 0xFF. Callers have to
    // check the range first.
    store_uint(value, bytes.data(), length, m_order);
    return link_write(address, bytes.data(), length, flags);
}

void register_port_link::link_invalidate(std::int64_t address, std::size_t length) const
{
    if (m_port != nullptr)
        m_port->reg_invalidate(address, length);
}

} // namespace GenICam::impl
