/*
 * Serves raw byte reads and writes of a register by working out its location and then calling the
 * port. Resolution binds the port and the address terms and has to come before an access; without
 * a port, get and set answer not_implemented. Both pass an access check and location_for before
 * the port is touched, and a successful set ends by invalidating and notifying.
 */
#include "genicam_parser/impl/register_node.h"

#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {

register_type::register_type(document_services& document, pugi::xml_node element)
    : implement_inode(document, element)
{
    set_actual_access_mode(get_element_AccessMode(element));
}

void register_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    m_port = resolve_port_interface(document, element);
    if (m_port != nullptr)
        register_dependent(*m_port, inode());
    // Runs even when no port was found, so address and length can still be answered for a register
    // whose pPort did not resolve.
    m_address.resolve_references_len(document, element, inode());
}

std::optional<std::uint64_t> register_type::polling_time() const
{
    return get_element_PollingTime(element());
}

expected<address_and_length> register_type::location_for(std::size_t length, std::uint32_t flags) const
{
    const auto location = m_address.eval_address_and_length(flags);
    if (!location)
        return location;
    // A shorter request is accepted and starts at the register's first byte: on a 4-byte register,
    // 2 bytes pass and 8 give invalid_parameter.
    if (location->length < length)
        return make_unexpected(error::invalid_parameter);
    return location;
}

std::error_code register_type::get(void* buffer, std::size_t length, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return ec;
    if (m_port == nullptr)
        return make_error_code(error::not_implemented);
    const auto location = location_for(length, flags);
    if (!location)
        return location.error();
    const auto count = m_port->read(location->address, buffer, length, flags);
    if (!count)
        return count.error();
    // Bytes the port did not deliver would be taken for register contents.
    if (*count < length)
        return make_error_code(error::generic_error);
    return {};
}

std::error_code register_type::set(const void* data, std::size_t length, std::uint32_t flags)
{
    if (m_port == nullptr)
        return make_error_code(error::not_implemented);
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    const auto location = location_for(length, flags);
    if (!location)
        return location.error();
    if (auto ec = m_port->write(location->address, data, length, flags); ec)
        return ec;
    // Reached only after the port accepted the write; a failed write returns earlier and notifies
    // nobody.
    invalidate_and_notify(false);
    return {};
}

expected<std::int64_t> register_type::address(std::uint32_t flags)
{
    const auto location = m_address.eval_address_and_length(flags);
    if (!location)
        return std::unexpected(location.error());
    return location->address;
}

expected<std::int64_t> register_type::length(std::uint32_t flags)
{
    return m_address.length(flags);
}

} // namespace GenICam::impl
