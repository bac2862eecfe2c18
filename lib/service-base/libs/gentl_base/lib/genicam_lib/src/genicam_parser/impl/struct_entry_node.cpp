/*
 * Presents a bit range inside a register as an integer of its own. Address, length, port and byte
 * order come from the parent element and the bit range from the entry; caching and access mode
 * come from the entry, or from the parent when the entry gives none. Reads and writes pass the
 * access check, then locate finds the register and the field's place in it, and read_field or
 * write_field does the transfer.
 */
#include "genicam_parser/impl/struct_entry_node.h"

#include <algorithm>

#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

CachingMode_t entry_caching_mode(pugi::xml_node entry, pugi::xml_node structure)
{
    // An entry value that does not parse counts as absent, so the parent's mode applies, and
    // NoCache if the parent has none either.
    if (const auto own = parse_Cachable(get_child_text(entry, "Cachable")); own)
        return *own;
    return get_element_Cachable(structure).value_or(CachingMode_t::NoCache);
}

Access_t entry_access_mode(pugi::xml_node entry, pugi::xml_node structure)
{
    if (const auto own = parse_AccessMode(get_child_text(entry, "AccessMode")); own)
        return *own;
    return get_element_AccessMode(structure);
}

} // namespace

struct_entry_type::struct_entry_type(document_services& document, pugi::xml_node element)
    : integer_register_base(document, element,
                            register_port_link(entry_caching_mode(element, element.parent()),
                                               get_element_Endianess(element.parent()))),
      m_bits(read_bit_range(element))
{
    set_actual_access_mode(entry_access_mode(element, element.parent()));
}

void struct_entry_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    const auto structure = element.parent();
    m_address.resolve_references_len(document, structure, inode(), address_eval::absent_length::not_implemented);
    resolve_register_part(document, structure);
}

// LSB and MSB may come in either order: 4 and 7 give a width of 4 both ways. A difference of 63 or
// more is capped at 64, the widest value an int64 can carry.
unsigned struct_entry_type::width() const noexcept
{
    const auto low = std::min(m_bits.lsb, m_bits.msb);
    const auto high = std::max(m_bits.lsb, m_bits.msb);
    return high - low >= 63 ? 64 : static_cast<unsigned>(high - low + 1);
}

expected<struct_entry_type::location> struct_entry_type::locate(std::uint32_t flags) const
{
    const auto at = m_address.eval_address_and_length(flags);
    if (!at)
        return std::unexpected(at.error());
    // The field is placed anew on each access because its position depends on the register's
    // length, which may itself be computed. A range that does not fit that length fails here,
    // before the port is used.
    const auto field = make_bit_field(m_bits, at->length, link().byte_order());
    if (!field) {
        log_node(log_error, "{}. Bit field LSB={} MSB={} lies outside the register's {} bytes.", m_bits.lsb,
                 m_bits.msb, at->length);
        return make_unexpected(error::invalid_document);
    }
    return location{at->address, at->length, *field};
}

expected<std::int64_t> struct_entry_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    const auto at = locate(flags);
    if (!at)
        return std::unexpected(at.error());
    return read_field(at->address, at->length, at->field, flags);
}

std::error_code struct_entry_type::set_val(std::int64_t value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    const auto at = locate(flags);
    if (!at)
        return at.error();
    // Refused before write_field, so a value too wide for the field leaves the register alone.
    if (!fits_field(value, at->field.width, flags))
        return make_error_code(error::out_of_range);
    return write_field(at->address, at->length, at->field, value, flags);
}

expected<std::int64_t> struct_entry_type::min(std::uint32_t)
{
    // Derived from the declared bits alone, so the limits are available even when the address
    // cannot be evaluated.
    return lowest_of_width(width(), sign());
}

expected<std::int64_t> struct_entry_type::max(std::uint32_t)
{
    return highest_of_width(width(), sign());
}

void struct_entry_type::invalidate_cache()
{
    // Drops the whole register's bytes from the port's cache, not just this field's bits. When the
    // location cannot be evaluated there is no range to name, and nothing is invalidated.
    if (const auto at = m_address.eval_address_and_length(op_flags::none); at)
        link().link_invalidate(at->address, at->length);
}

} // namespace GenICam::impl
