/*
 * Reads and writes an integer held in a register of 1 to 8 bytes. Each access checks permission,
 * evaluates address and length, and then goes through the port link; a successful write also
 * invalidates and notifies. Bounds follow from the register's width and sign and need no register
 * access.
 */
#include "genicam_parser/impl/int_reg_node.h"

#include "genicam_parser/impl/bit_field.h"
#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {
namespace {

// A width of 1 to 8 bytes in bits; other lengths are refused by every
// access, and their bounds are those of 8 bytes.
unsigned width_bits(std::uint64_t length)
{
    return length >= 1 && length <= 8 ? static_cast<unsigned>(8 * length) : 64;
}

} // namespace

int_reg_type_base::int_reg_type_base(document_services& document, pugi::xml_node element)
    : integer_register_base(document, element,
                            register_port_link(read_caching_mode(document, element, CachingMode_t::WriteThrough,
                                                                 true),
                                               get_element_Endianess(element)))
{
    set_actual_access_mode(get_element_AccessMode(element));
}

// Both get_val and set_val go through this check, because a value must fit into 64 bits. The
// location is evaluated per call, so a length that was fine before can be refused later.
expected<address_and_length> int_reg_type_base::checked_location(std::uint32_t flags) const
{
    const auto location = eval_address_and_length(flags);
    if (!location)
        return location;
    if (location->length < 1 || location->length > 8) {
        log_node(log_error, "{}. Invalid Length value={} out of range [1;8].", location->length);
        return make_unexpected(error::index_out_of_range);
    }
    return location;
}

expected<std::int64_t> int_reg_type_base::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    const auto location = checked_location(flags);
    if (!location)
        return std::unexpected(location.error());
    const auto raw = link().link_read_int(location->address, location->length, flags);
    if (!raw)
        return std::unexpected(raw.error());
    // The port link returns raw unsigned bits, so the sign must be spread from the register's top
    // bit: a one-byte 0xFF becomes -1 if signed and stays 255 if not.
    if (sign() == Sign_t::Signed)
        return sign_extend(*raw, static_cast<unsigned>(8 * location->length));
    return static_cast<std::int64_t>(*raw);
}

std::error_code int_reg_type_base::set_val(std::int64_t value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    const auto location = checked_location(flags);
    if (!location)
        return location.error();
    if (auto ec = link().link_write_int(location->address, static_cast<std::uint64_t>(value), location->length,
                                        flags);
        ec)
        return ec;
    // Reached only after the link accepted the write, so a failed one notifies nobody.
    invalidate_and_notify(true);
    return {};
}

expected<std::int64_t> int_reg_type_base::min(std::uint32_t)
{
    // Uses width_length() and not the evaluated location, so the bounds are available even if the
    // address cannot be evaluated.
    return lowest_of_width(width_bits(width_length()), sign());
}

expected<std::int64_t> int_reg_type_base::max(std::uint32_t)
{
    return highest_of_width(width_bits(width_length()), sign());
}

void int_reg_type_base::invalidate_cache()
{
    // Drops only this register's address range from the link. If the location cannot be evaluated
    // there is no range to name, and the call does nothing.
    if (const auto location = eval_address_and_length(op_flags::none); location)
        link().link_invalidate(location->address, location->length);
}

} // namespace GenICam::impl
