/*
 * Serves a client's document calls from the one stored document: the XML text is copied out
 * directly, while register reads and writes go to the free functions of service_document_access.
 * The template bodies live here, with their instantiations at the end.
 */
#include "gds_service/service_document_base.h"

#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/interface_service.h"
#include "gds_ipc_interface/system_service.h"
#include "gds_service/service_document_access.h"

namespace gds_service {

template <class Service>
std::string service_document_base<Service>::genicam_document()
{
    return std::string(m_document.xml_text());
}

// The flags and the time-out stay unnamed because nothing here uses them, so a client's values
// have no effect.
template <class Service>
std::expected<std::vector<std::byte>, std::error_code>
service_document_base<Service>::genicam_read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t,
                                                 std::uint64_t)
{
    return read_document_memory(m_document, address, length);
}

template <class Service>
std::expected<std::uint64_t, std::error_code>
service_document_base<Service>::genicam_write_mem(std::uint64_t address, std::span<const std::byte> data,
                                                  std::uint32_t, std::uint64_t)
{
    return write_document_memory(m_document, address, data);
}

// A derived class over a fourth Service type needs its own line here, or its link fails.
template class service_document_base<gds_ipc_interface::system_service>;
template class service_document_base<gds_ipc_interface::interface_service>;
template class service_document_base<gds_ipc_interface::device_service>;

} // namespace gds_service
