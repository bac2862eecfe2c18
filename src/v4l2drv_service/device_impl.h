#pragma once
// A client's device object over one V4L2 device reference: records the
// client's access mode on the reference, forwards the client's register
// accesses to the device's generated documents, tells the client about
// device loss and register changes, and hands out the stream channel. The
// object's address is the client's identity towards the reference.
// Called from the RPC executor threads without a lock of its own: the
// reference guards modes, ownership and callbacks. The device-lost callback
// runs on the unplug monitor's thread. Created with std::make_shared only.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include <sys/types.h>

#include "gds_service/device_rpc_base.h"
#include "gds_service/notification_id_container.h"
#include "v4l2_device/v4l2_device_ref.h"

namespace v4l2drv_service {

class interface_impl;

class device_impl final : public gds_service::device_rpc_base,
                          public std::enable_shared_from_this<device_impl> {
public:
    device_impl(gds_service::notification_id_container device_lost,
                gds_service::notification_id_container event_messages,
                std::shared_ptr<v4l2drv::v4l2_device_ref> device_ref,
                std::weak_ptr<interface_impl> interface);
    // Removes the callbacks and detaches the client (refused on a lost device).
    ~device_impl() override;
    device_impl(const device_impl&) = delete;
    device_impl& operator=(const device_impl&) = delete;

    // Modes 1 read, 2 write, 3 write_exclusive; any other answers std::errc::invalid_argument
    // and changes nothing. A refusal of the reference is answered unchanged.
    std::error_code open(std::uint32_t mode);

    const std::shared_ptr<v4l2drv::v4l2_device_ref>& device_ref() const noexcept { return m_device_ref; }

    std::expected<std::vector<gds_ipc_interface::device_genicam_url_info>, std::error_code>
    get_url_info_list() override;
    gds_ipc_interface::device_service_info get_device_service_info() override;
    std::expected<std::vector<std::byte>, std::error_code>
    get_remote_device_original_genicam(std::uint64_t url_index) override;
    // Generic 12 above 100 MiB, before anything is read or allocated.
    std::expected<std::vector<std::byte>, std::error_code> read_mem(std::uint64_t address,
                                                                    std::uint64_t length, std::uint32_t flags,
                                                                    std::uint64_t timeout_ms) override;
    std::expected<std::uint64_t, std::error_code> write_mem(std::uint64_t address,
                                                            std::span<const std::byte> data,
                                                            std::uint32_t flags,
                                                            std::uint64_t timeout_ms) override;
    std::expected<std::shared_ptr<gds_ipc_interface::stream_channel_service>, std::error_code>
    acquire_stream_channel() override;
    gds_ipc_interface::stream_channel_setup_info
    get_stream_channel_setup_info(std::uint32_t channel_index) override;
    void send_write_auto_values_cmd() override;

private:
    std::uint64_t callback_key() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }
    // The user the client's connection runs as; nothing once it has ended.
    std::optional<uid_t> client_user() const;

    const std::shared_ptr<v4l2drv::v4l2_device_ref> m_device_ref;
    std::weak_ptr<interface_impl> m_interface;
};

// Allocates the device-lost id, then the event-message id, on the interface
// object's connection: rpc_error::connection_closed when that connection has ended, rpc_error::resource_exhausted when
// no id is free; ids already taken are given back on failure.
std::expected<std::shared_ptr<device_impl>, std::error_code>
make_device_impl(const interface_impl& interface, const std::shared_ptr<v4l2drv::v4l2_device_ref>& device_ref,
                 const std::shared_ptr<interface_impl>& self);

} // namespace v4l2drv_service
