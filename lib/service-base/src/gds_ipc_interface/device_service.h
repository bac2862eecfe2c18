#pragma once
// The remote interface of an opened device, one object per client and open.
// Implementations are called from the server's executor threads, several
// calls at a time, and guard their own state.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_ipc_interface/device_event_entry.h"
#include "gds_ipc_interface/device_genicam_url_info.h"
#include "gds_ipc_interface/device_service_info.h"
#include "gds_ipc_interface/stream_channel_service.h"
#include "gds_ipc_interface/stream_channel_setup_info.h"

namespace gds_ipc_interface {

class device_service {
public:
    // The key of this interface's methods in the function table and the type
    // under which returned objects are registered (its mangled class name).
    static constexpr std::string_view type_name = "N17gds_ipc_interface14device_serviceE";

    virtual ~device_service();

    // "get_url_info_list": one entry per GenICam document of the device.
    virtual std::expected<std::vector<device_genicam_url_info>, std::error_code> get_url_info_list() = 0;
    // "get_device_service_info"
    virtual device_service_info get_device_service_info() = 0;
    // "get_remote_device_original_genicam": std::errc::invalid_argument for an index past the list.
    virtual std::expected<std::vector<std::byte>, std::error_code>
    get_remote_device_original_genicam(std::uint64_t url_index) = 0;
    // "read_mem": the camera's register space.
    virtual std::expected<std::vector<std::byte>, std::error_code>
    read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t flags, std::uint64_t timeout_ms) = 0;
    // "write_mem": bytes written. The data views the received call and is
    // valid only during the call.
    virtual std::expected<std::uint64_t, std::error_code> write_mem(std::uint64_t address,
                                                                    std::span<const std::byte> data,
                                                                    std::uint32_t flags,
                                                                    std::uint64_t timeout_ms) = 0;
    // "read_reg"
    virtual std::expected<std::uint32_t, std::error_code> read_reg(std::uint64_t address, std::uint32_t flags,
                                                                   std::uint64_t timeout_ms) = 0;
    // "write_reg"
    virtual std::error_code write_reg(std::uint64_t address, std::uint32_t value, std::uint32_t flags,
                                      std::uint64_t timeout_ms) = 0;
    // "acquire_stream_channel": the stream channel for this client.
    virtual std::expected<std::shared_ptr<stream_channel_service>, std::error_code>
    acquire_stream_channel() = 0;
    // "get_stream_channel_setup_info"
    virtual stream_channel_setup_info get_stream_channel_setup_info(std::uint32_t channel_index) = 0;
    // "get_event_messages": the queued entries, taken out of the queue.
    virtual std::vector<device_event_entry> get_event_messages() = 0;
    // "genicam_document": the device module's GenICam XML.
    virtual std::string genicam_document() = 0;
    // "genicam_read_mem": the device module's register map.
    virtual std::expected<std::vector<std::byte>, std::error_code>
    genicam_read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                     std::uint64_t timeout_ms) = 0;
    // "genicam_write_mem": bytes written; the data is valid only during the call.
    virtual std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t address,
                                                                            std::span<const std::byte> data,
                                                                            std::uint32_t flags,
                                                                            std::uint64_t timeout_ms) = 0;
    // "get_DeviceUserID"
    virtual std::expected<std::string, std::error_code> get_device_user_id() = 0;
    // "set_DeviceUserID"
    virtual std::error_code set_device_user_id(std::string user_id) = 0;
    // "send_resend_cmd": sent one-way, no answer.
    virtual void send_resend_cmd(std::uint32_t stream_index, std::uint64_t block_id,
                                 std::uint32_t first_packet, std::uint32_t last_packet, bool resend_all) = 0;
    // "send_write_auto_values_cmd": sent one-way, no answer.
    virtual void send_write_auto_values_cmd() = 0;
};

} // namespace gds_ipc_interface
