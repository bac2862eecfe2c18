/*
 * Passes stream-channel calls to remote_call, which blocks for each answer; the handle picks the
 * channel, and no state is kept here between opening, queueing and closing.
 */
#include "gds_ipc_interface/client/stream_channel_service_calls.h"

#include "gds_ipc_interface/client/remote_call.h"
#include "gds_ipc_interface/service_catalogue.h"

namespace gds_ipc_interface::stream_channel_calls {

std::expected<stream_channel_shm_info, std::error_code> get_stream_open_info(const handle& channel)
{
    return remote_call<&stream_channel_service::get_stream_open_info>(channel);
}

std::error_code stream_close(const handle& channel)
{
    return remote_call<&stream_channel_service::stream_close>(channel);
}

std::error_code queue_free_buffer(const handle& channel, std::uint64_t buffer_id)
{
    return remote_call<&stream_channel_service::queue_free_buffer>(channel, buffer_id);
}

// The result type follows the service method's declaration, so changing it there means changing
// this signature too.
std::expected<stream_channel_pending_buffers_result, std::error_code>
get_pending_buffers(const handle& channel)
{
    return remote_call<&stream_channel_service::get_pending_buffers>(channel);
}

} // namespace gds_ipc_interface::stream_channel_calls
