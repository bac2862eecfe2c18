/*
 * Reads and writes a bit field of a register on behalf of the integer register nodes. Derived
 * classes supply the address, length and field; this code moves the bytes through the port link
 * and applies the Sign. It does no access or range check itself in read_field and write_field, so
 * callers make those first, using fits_field for the range.
 */
#include "genicam_parser/impl/integer_register_base.h"

#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {

integer_register_base::integer_register_base(document_services& document, pugi::xml_node element,
                                             register_port_link link)
    : implement_inode_Integer_computed(document, element), m_link(link),
      m_sign(get_element_Sign(element).value_or(Sign_t::Unsigned))
{
}

void integer_register_base::resolve_register_part(document_services& document, pugi::xml_node register_element)
{
    m_link.bind_port(document, register_element, inode());
    m_selected.resolve(inode(), document, register_element);
}

bool integer_register_base::fits_field(std::int64_t value, unsigned width, std::uint32_t flags) const noexcept
{
    return (flags & op_flags::skip_range_check) != 0 ||
           (value >= lowest_of_width(width, m_sign) && value <= highest_of_width(width, m_sign));
}

expected<std::int64_t> integer_register_base::read_field(std::int64_t address, std::uint64_t length,
                                                         const bit_field& field, std::uint32_t flags)
{
    // The whole register is fetched as one integer, and the field is cut out and given its sign
    // afterwards.
    const auto raw = m_link.link_read_int(address, length, flags);
    if (!raw)
        return std::unexpected(raw.error());
    return extract_field(*raw, field, m_sign);
}

std::error_code integer_register_base::write_field(std::int64_t address, std::uint64_t length,
                                                   const bit_field& field, std::int64_t value, std::uint32_t flags)
{
    // The merge runs as a callback on the current register value, so the link can do read, change
    // and write as one operation. A failure returns before the dependents are notified.
    if (auto ec = m_link.link_update_int(address, length, flags,
                                         [&](std::uint64_t current) { return merge_field(current, value, field); });
        ec)
        return ec;
    invalidate_and_notify(true);
    return {};
}

} // namespace GenICam::impl
