#pragma once
// The remote device port of a service-backed device: the camera's own port.
// Every register access is one call of the service's device object; the
// document URLs are the service's, fetched once when the device opened.
// Thread-safe: no mutable state; each access is one blocking call.
// The port refers to the device and its service handle and must not
// outlive the device object, which owns it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>
#include <vector>

#include "gds_ipc_interface/device_genicam_url_info.h"
#include "gentl_producer/DeviceInfo.h"
#include "gentl_producer/IHandleTarget.h"
#include "gentl_producer/PortImpl.h"
#include "ipc_rpc/client/client_object_handle.h"

namespace gds_producer {

class producer_device_base;

class producer_device_remote_port_base : public GenTL::Producer::PortImpl, public GenTL::Producer::IHandleTarget {
public:
    // The time-out handed to the service with every access.
    static constexpr std::uint32_t k_access_timeout_ms = 3000;

    producer_device_remote_port_base(producer_device_base& device, const ipc_rpc::client_object_handle& service,
                                     const GenTL::Producer::DeviceInfo& info,
                                     const std::vector<gds_ipc_interface::device_genicam_url_info>& urls);
    ~producer_device_remote_port_base() override = default;

    // The size becomes the bytes delivered; on failure it stays unchanged.
    GenTL::Error read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize) override;
    // The size becomes the bytes the service wrote; on failure it stays unchanged.
    GenTL::Error write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize) override;
    // The list was filled at construction; an empty service list stays empty.
    std::expected<std::vector<std::string>, GenTL::Error> get_genicam_xml() override;

    // Never more than `length` bytes reach the buffer, whatever the service sends.
    virtual std::expected<std::uint64_t, std::error_code> read_mem(std::uint64_t address, void* buffer,
                                                                   std::uint64_t length, std::uint32_t flags,
                                                                   std::uint32_t timeout_ms);
    virtual std::expected<std::uint64_t, std::error_code> write_mem(std::uint64_t address, const void* buffer,
                                                                    std::uint64_t length, std::uint32_t flags,
                                                                    std::uint64_t timeout_ms);

    std::expected<ipc_rpc::client_object_handle, GenTL::Error> acquire_stream_channel();
    // The service's original document of URL entry 0; empty on any failure.
    std::vector<std::byte> get_remote_device_original_genicam();
    // The document behind URL 0 as a consumer reads it; empty on any failure.
    std::vector<std::byte> read_remote_device_document();

    // One service URL record as the port describes it.
    static GenTL::Producer::URLInfo to_url_info(const gds_ipc_interface::device_genicam_url_info& record);

protected:
    producer_device_base& device() noexcept { return m_device; }

private:
    producer_device_base& m_device;
    const ipc_rpc::client_object_handle& m_service;
};

} // namespace gds_producer
