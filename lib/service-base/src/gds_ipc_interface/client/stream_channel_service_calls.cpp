#include "gds_ipc_interface/client/stream_channel_service_calls.h"

#include "gds_ipc_interface/client/impl/remote_call.h"

namespace gds_ipc_interface::stream_channel_calls {

std::expected<stream_channel_shm_info, std::error_code> get_stream_open_info(const handle& channel)
{
    return impl::call_for_expected<stream_channel_shm_info>(channel, "get_stream_open_info");
}

std::error_code stream_close(const handle& channel)
{
    return impl::call_for_error_code(channel, "stream_close");
}

std::error_code queue_free_buffer(const handle& channel, std::uint64_t buffer_id)
{
    return impl::call_for_error_code(channel, "queue_free_buffer", buffer_id);
}

std::expected<stream_channel_pending_buffers_result, std::error_code>
get_pending_buffers(const handle& channel)
{
    return impl::call_for_expected<stream_channel_pending_buffers_result>(channel, "get_pending_buffers");
}

} // namespace gds_ipc_interface::stream_channel_calls
