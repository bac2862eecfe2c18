/*
 * Turns the bytes of a register into a floating-point value and back. Each access checks the
 * access mode, computes the location through the derived class, and moves the raw bits as an
 * integer through m_link, so that byte order is dealt with there and this code just reinterprets
 * bits. The port has to be bound by resolve_register_part before values can be read or written.
 */
#include "genicam_parser/impl/float_reg_node.h"

#include <array>
#include <bit>
#include <limits>

#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {

float_reg_type_base::float_reg_type_base(document_services& document, pugi::xml_node element)
    : implement_inode_Float_computed(document, element),
      m_link(read_caching_mode(document, element, CachingMode_t::WriteAround, true), get_element_Endianess(element))
{
    set_actual_access_mode(get_element_AccessMode(element));
}

void float_reg_type_base::resolve_register_part(document_services& document, pugi::xml_node element)
{
    m_link.bind_port(document, element, inode());
}

// An error from computing the address is passed on unchanged. Both get_val and set_val depend on
// this check, since they treat a length other than 4 as a double.
expected<address_and_length> float_reg_type_base::checked_location(std::uint32_t flags) const
{
    const auto location = eval_address_and_length(flags);
    if (!location)
        return location;
    if (location->length != 4 && location->length != 8) {
        log_node(log_error, "{}. Invalid length value ({}). For a FloatReg this must be either 4 or 8.",
                 location->length);
        return make_unexpected(error::index_out_of_range);
    }
    return location;
}

expected<double> float_reg_type_base::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    const auto location = checked_location(flags);
    if (!location)
        return std::unexpected(location.error());
    const auto raw = m_link.link_read_int(location->address, location->length, flags);
    if (!raw)
        return std::unexpected(raw.error());
    // The low 32 bits hold the single's pattern: a raw value of 0x3F800000 reads as 1.0. A numeric
    // conversion instead of the bit cast would give 1065353216.
    if (location->length == 4)
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*raw)));
    return std::bit_cast<double>(*raw);
}

std::error_code float_reg_type_base::set_val(double value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    const auto location = checked_location(flags);
    if (!location)
        return location.error();
    // A 4-byte register rounds to single precision, so 0.1 written here reads back as about
    // 0.1000000015.
    const std::uint64_t raw = location->length == 4
                                  ? std::uint64_t{std::bit_cast<std::uint32_t>(static_cast<float>(value))}
                                  : std::bit_cast<std::uint64_t>(value);
    if (auto ec = m_link.link_write_int(location->address, raw, location->length, flags); ec)
        return ec;
    invalidate_and_notify(true);
    return {};
}

expected<double> float_reg_type_base::min(std::uint32_t)
{
    // Uses lowest(), because min() of a floating-point type is its smallest positive normal
    // number. A width other than 8 gets the range of a single.
    if (width_length() == 8)
        return std::numeric_limits<double>::lowest();
    return static_cast<double>(std::numeric_limits<float>::lowest());
}

expected<double> float_reg_type_base::max(std::uint32_t)
{
    if (width_length() == 8)
        return std::numeric_limits<double>::max();
    return static_cast<double>(std::numeric_limits<float>::max());
}

void float_reg_type_base::invalidate_cache()
{
    // Goes round checked_location, so an odd length is not logged here. If the address cannot be
    // computed, nothing is invalidated.
    if (const auto location = eval_address_and_length(op_flags::none); location)
        m_link.link_invalidate(location->address, location->length);
}

} // namespace GenICam::impl
