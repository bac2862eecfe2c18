#pragma once
// Typed calls of a remote stream-channel object
// (gds_ipc_interface::stream_channel_service) through its handle. Every call
// blocks until the answer arrives; none may run on the connection's receive
// thread. A handle whose connection is gone gives `connection_closed`, a reply that
// does not hold its result `bad_return_value`. Thread-safe.
#include <cstdint>
#include <expected>
#include <system_error>

#include "gds_ipc_interface/stream_channel_pending_buffers_result.h"
#include "gds_ipc_interface/stream_channel_shm_info.h"
#include "ipc_rpc/client/client_object_handle.h"

namespace gds_ipc_interface::stream_channel_calls {

using handle = ipc_rpc::client_object_handle;

std::expected<stream_channel_shm_info, std::error_code> get_stream_open_info(const handle& channel);
std::error_code stream_close(const handle& channel);
std::error_code queue_free_buffer(const handle& channel, std::uint64_t buffer_id);
std::expected<stream_channel_pending_buffers_result, std::error_code>
get_pending_buffers(const handle& channel);

} // namespace gds_ipc_interface::stream_channel_calls
