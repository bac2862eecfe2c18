#pragma once
// Typed calls of a remote module object's service GenICam document, the same
// three for a system, an interface and a device object (Service names the
// remote interface). Each call namespace names them as its own, so callers
// write system_calls::genicam_read_mem(...). Blocking and errors as every
// other call of the object; thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "ipc_rpc/client/client_object_handle.h"

namespace gds_ipc_interface {

class system_service;
class interface_service;
class device_service;

template <class Service>
struct service_document_calls {
    using handle = ipc_rpc::client_object_handle;

    static std::expected<std::string, std::error_code> genicam_document(const handle& object);
    static std::expected<std::vector<std::byte>, std::error_code>
    genicam_read_mem(const handle& object, std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                     std::uint64_t timeout_ms);
    static std::expected<std::uint64_t, std::error_code> genicam_write_mem(const handle& object,
                                                                           std::uint64_t address,
                                                                           std::span<const std::byte> data,
                                                                           std::uint32_t flags,
                                                                           std::uint64_t timeout_ms);
};

extern template struct service_document_calls<system_service>;
extern template struct service_document_calls<interface_service>;
extern template struct service_document_calls<device_service>;

} // namespace gds_ipc_interface
