#pragma once
// The remote interface of a device's stream channel, as acquired by one
// client with "acquire_stream_channel". Implementations are called from the
// server's executor threads, several calls at a time, and guard their own state.
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

#include "gds_ipc_interface/stream_channel_pending_buffers_result.h"
#include "gds_ipc_interface/stream_channel_shm_info.h"

namespace gds_ipc_interface {

class stream_channel_service {
public:
    // The key of this interface's methods in the function table and the type
    // under which returned objects are registered (its mangled class name).
    static constexpr std::string_view type_name = "N17gds_ipc_interface22stream_channel_serviceE";

    virtual ~stream_channel_service();

    // "get_stream_open_info"; std::errc::not_connected while the stream is not open.
    virtual std::expected<stream_channel_shm_info, std::error_code> get_stream_open_info() = 0;
    // "stream_close"
    virtual std::error_code stream_close() = 0;
    // "queue_free_buffer": hands a buffer the client took back for reuse.
    virtual std::error_code queue_free_buffer(std::uint64_t buffer_id) = 0;
    // "get_pending_buffers"
    virtual std::expected<stream_channel_pending_buffers_result, std::error_code> get_pending_buffers() = 0;
};

} // namespace gds_ipc_interface
