#pragma once
// A client's stream-channel object: the owning client's view of the device's
// frame hand-over channel. While it exists the client owns the device's
// stream and keeps its device object alive; its destruction closes the
// channel, stops a running stream and ends the ownership.
// Called from the RPC executor threads; the channel guards its own state.
// Created with std::make_shared only.
#include <expected>
#include <memory>
#include <system_error>

#include "gds_service/shm_stream_channel.h"
#include "gds_service/stream_channel_rpc_base_for_service_streaming.h"

namespace v4l2drv_service {

class device_impl;

class stream_channel_impl final : public gds_service::stream_channel_rpc_base_for_service_streaming {
public:
    // The channel is the device's and lives as long as the owner's reference.
    stream_channel_impl(std::shared_ptr<device_impl> owner, gds_service::shm_stream_channel* channel);
    ~stream_channel_impl() override;
    stream_channel_impl(const stream_channel_impl&) = delete;
    stream_channel_impl& operator=(const stream_channel_impl&) = delete;

    // Generic 107 while the channel is not open.
    std::expected<gds_ipc_interface::stream_channel_shm_info, std::error_code>
    get_stream_open_info() override;
    // Stops a running capture first, then closes the channel; always success.
    std::error_code stream_close() override;
    std::error_code queue_free_buffer(std::uint64_t buffer_id) override;
    std::expected<gds_ipc_interface::stream_channel_pending_buffers_result, std::error_code>
    get_pending_buffers() override;

private:
    std::shared_ptr<device_impl> m_owner;
    gds_service::shm_stream_channel* const m_channel;
};

} // namespace v4l2drv_service
