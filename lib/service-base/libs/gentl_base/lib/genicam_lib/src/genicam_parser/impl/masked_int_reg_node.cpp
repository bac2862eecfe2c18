/*
 * Exposes a range of bits within a register of 1 to 8 bytes as an integer. The constructor settles
 * caching, access mode, length and field, while port and address links wait for
 * do_resolve_references. Each read or write then checks access, checks that the field is valid,
 * asks the derived class for the address and hands over to read_field or write_field. The derived
 * classes differ in whether the address is fixed at construction or calculated at each access.
 */
#include "genicam_parser/impl/masked_int_reg_node.h"

#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {

masked_int_reg_type_base::masked_int_reg_type_base(document_services& document, pugi::xml_node element)
    : integer_register_base(document, element,
                            register_port_link(read_caching_mode(document, element, CachingMode_t::WriteThrough,
                                                                 false),
                                               get_element_Endianess(element)))
{
    set_actual_access_mode(get_element_AccessMode(element));
    // A length that parses but lies outside 1 to 8 is replaced by 4 without a log entry: 16
    // becomes 4, 8 stays 8.
    if (const auto length = parse_positive_uint64(get_child_text(element, "Length")); length)
        m_length = *length >= 1 && *length <= 8 ? *length : 4;
    else
        log_node(log_error, "{}. Failed to parse 'Length' XML element.");
    const auto range = read_bit_range(element);
    // Needs m_length and the byte order, so both must be settled before this line. A range outside
    // the register leaves m_field empty, and reads and writes then answer invalid_document.
    m_field = make_bit_field(range, m_length, link().byte_order());
    if (!m_field)
        log_node(log_error, "{}. Bit field LSB={} MSB={} lies outside the register's {} bytes.", range.lsb,
                 range.msb, m_length);
}

expected<std::int64_t> masked_int_reg_type_base::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    if (!m_field)
        return make_unexpected(error::invalid_document);
    // Worked out only after the checks above, since a calculated address may itself have to read
    // other nodes.
    const auto at = address(flags);
    if (!at)
        return at;
    return read_field(*at, m_length, *m_field, flags);
}

std::error_code masked_int_reg_type_base::set_val(std::int64_t value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    if (!m_field)
        return make_error_code(error::invalid_document);
    // Bits that do not fit the field would be dropped without a word.
    if (!fits_field(value, m_field->width, flags))
        return make_error_code(error::out_of_range);
    const auto at = address(flags);
    if (!at)
        return at.error();
    return write_field(*at, m_length, *m_field, value, flags);
}

// Depends on field width and sign alone, so it needs no register access. Without a valid field it
// reports the limits of 64 bits, although reads and writes fail.
expected<std::int64_t> masked_int_reg_type_base::min(std::uint32_t)
{
    return lowest_of_width(m_field ? m_field->width : 64, sign());
}

expected<std::int64_t> masked_int_reg_type_base::max(std::uint32_t)
{
    return highest_of_width(m_field ? m_field->width : 64, sign());
}

void masked_int_reg_type_base::invalidate_cache()
{
    // If the address cannot be determined there is no location to drop, and the error is swallowed
    // because this call has no way to return it.
    if (const auto at = address(op_flags::none); at)
        link().link_invalidate(*at, m_length);
}

masked_int_reg_type_const_address::masked_int_reg_type_const_address(document_services& document,
                                                                     pugi::xml_node element)
    : masked_int_reg_type_base(document, element), m_address(get_element_const_address_sum(element))
{
}

void masked_int_reg_type_const_address::do_resolve_references(document_services& document,
                                                              pugi::xml_node element)
{
    resolve_register_part(document, element);
}

expected<std::int64_t> masked_int_reg_type_const_address::address(std::uint32_t) const
{
    // The sum was formed once in the constructor; if that failed, each access reports it here.
    if (!m_address)
        return make_unexpected(error::invalid_document);
    return *m_address;
}

void masked_int_reg_type_dyn_address::do_resolve_references(document_services& document, pugi::xml_node element)
{
    resolve_register_part(document, element);
    // Binds the nodes the address depends on; address() relies on this having run.
    m_address.resolve_references(document, element, inode());
}

expected<std::int64_t> masked_int_reg_type_dyn_address::address(std::uint32_t flags) const
{
    return m_address.calc_address(length(), flags);
}

} // namespace GenICam::impl
