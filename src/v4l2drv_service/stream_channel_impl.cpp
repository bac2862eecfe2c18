/*
 * Passes a client's stream calls on to the device's shared-memory channel and ties the capture to
 * that client, so that closing the stream stops the capture first and destroying the object hands
 * the stream back to the device.
 */
#include "v4l2drv_service/stream_channel_impl.h"

#include <utility>

#include "v4l2drv_service/device_impl.h"

namespace v4l2drv_service {

stream_channel_impl::stream_channel_impl(std::shared_ptr<device_impl> owner,
                                         gds_service::shm_stream_channel* channel)
    : m_owner(std::move(owner)), m_channel(channel)
{
}

stream_channel_impl::~stream_channel_impl()
{
    // The raw pointer tells the device which client lets go. m_owner is still valid here, because
    // members are destroyed only after the destructor's body.
    m_owner->device_ref()->release_stream_channel_for_client(m_owner.get());
}

std::expected<gds_ipc_interface::stream_channel_shm_info, std::error_code>
stream_channel_impl::get_stream_open_info()
{
    auto info = m_channel->open_info();
    if (!info)
        return std::unexpected(std::make_error_code(std::errc::not_connected));
    return std::move(*info);
}

std::error_code stream_channel_impl::stream_close()
{
    // The capture thread must not fill slots that are being unmapped.
    m_owner->device_ref()->stop_stream();
    m_channel->stream_close();
    return {};
}

std::error_code stream_channel_impl::queue_free_buffer(std::uint64_t buffer_id)
{
    return m_channel->queue_free_buffer(buffer_id);
}

std::expected<gds_ipc_interface::stream_channel_pending_buffers_result, std::error_code>
stream_channel_impl::get_pending_buffers()
{
    return m_channel->get_pending_buffers();
}

} // namespace v4l2drv_service
