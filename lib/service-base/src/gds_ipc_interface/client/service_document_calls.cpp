/*
 * Holds the bodies of the document calls once for the three service types, with Service choosing
 * whose member pointer remote_call gets. The service headers are needed here because the class
 * header only forward-declares the types, and naming a member needs the complete class.
 */
#include "gds_ipc_interface/client/service_document_calls.h"

#include "gds_ipc_interface/client/remote_call.h"
#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/interface_service.h"
#include "gds_ipc_interface/service_catalogue.h"
#include "gds_ipc_interface/system_service.h"

namespace gds_ipc_interface {

template <class Service>
std::expected<std::string, std::error_code> service_document_calls<Service>::genicam_document(const handle& object)
{
    return remote_call<&Service::genicam_document>(object);
}

template <class Service>
std::expected<std::vector<std::byte>, std::error_code>
service_document_calls<Service>::genicam_read_mem(const handle& object, std::uint64_t address, std::uint64_t length,
                                                  std::uint32_t flags, std::uint64_t timeout_ms)
{
    return remote_call<&Service::genicam_read_mem>(object, address, length, flags, timeout_ms);
}

template <class Service>
std::expected<std::uint64_t, std::error_code>
service_document_calls<Service>::genicam_write_mem(const handle& object, std::uint64_t address,
                                                   std::span<const std::byte> data, std::uint32_t flags,
                                                   std::uint64_t timeout_ms)
{
    return remote_call<&Service::genicam_write_mem>(object, address, data, flags, timeout_ms);
}

// The header declares these instantiations extern, so other files link against the code generated
// here. A further service needs its line in both places, or its calls stay undefined at link time.
template struct service_document_calls<system_service>;
template struct service_document_calls<interface_service>;
template struct service_document_calls<device_service>;

} // namespace gds_ipc_interface
