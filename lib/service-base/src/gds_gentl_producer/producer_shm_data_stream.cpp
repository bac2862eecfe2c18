/*
 * Moves frames from the service's shared memory into queued GenTL buffers on a thread of its own.
 * Opening maps the semaphore and the blocks and starts the thread last; closing joins it before
 * the blocks go, which is why the thread uses them without a lock. After each wake-up it takes
 * m_stream_mutex and handles at most one slot: it books the service's loss counts, checks the
 * slot, copies the payload and gives the slot back.
 */
#include "gds_gentl_producer/producer_shm_data_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "gds_gentl_producer/error_code_text.h"
#include "gds_helper/log.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_name.h"
#include "gds_ipc_interface/client/stream_channel_service_calls.h"
#include "gds_shared/shm_frame_header.h"
#include "gentl_producer/DeviceImpl.h"
#include "gentl_producer/error_conversion.h"
#include "ipc_rpc/rpc_error.h"

namespace gds_producer {

namespace chn = gds_ipc_interface::stream_channel_calls;
using GenTL::Error;

namespace {

constexpr std::uint32_t k_pfnc_namespace_32bit = 4;

// fill_buffer checks a block against k_slot_header_size and then copies a whole shm_frame_header,
// so the two sizes must agree or that copy could run past a short block.
static_assert(sizeof(gds_shared::shm_frame_header) == producer_shm_data_stream::k_slot_header_size);

} // namespace

producer_shm_data_stream::~producer_shm_data_stream()
{
    if (has_pending_state())
        (void)stop_acquisition(GenTL::ACQ_STOP_FLAGS_KILL);
    // Assigning an empty jthread requests the stop and joins, so the thread is gone before the
    // blocks and the semaphore it uses.
    m_thread = std::jthread();
    m_blocks.clear();
    m_semaphore = gds_helper::named_semaphore();
}

std::size_t producer_shm_data_stream::get_payload_size()
{
    return 0;
}

Error producer_shm_data_stream::open_stream()
{
    const auto info = chn::get_stream_open_info(channel());
    if (!info)
        return GenTL::Producer::to_gentl_error(info.error());
    // No thread may wait on the semaphore that is replaced.
    m_thread = std::jthread();
    m_blocks.clear();
    m_blocks.reserve(info->block_names.size());
    try {
        auto semaphore = gds_helper::named_semaphore::open(info->semaphore_name);
        // Throwing brings a failed open to the one handler below, which closes the service's
        // stream again and drops the blocks mapped so far.
        if (!semaphore)
            throw std::system_error(semaphore.error());
        m_semaphore = std::move(*semaphore);
        for (const auto& name : info->block_names) {
            auto block = gds_helper::shm_block::open(name);
            if (!block)
                throw std::system_error(block.error());
            m_blocks.push_back(std::move(*block));
        }
    } catch (const std::system_error&) {
        (void)chn::stream_close(channel());
        m_blocks.clear();
        return {GenTL::GC_ERR_OUT_OF_MEMORY, {}};
    }
    m_thread = std::jthread([this](std::stop_token stop) { stream_thread_main(std::move(stop)); });
    return {};
}

Error producer_shm_data_stream::on_stream_started()
{
    // The thread waits for the first post: it reads these only afterwards.
    std::lock_guard lock(m_stream_mutex);
    m_last_lost_total = 0;
    m_last_dropped_total = 0;
    return {};
}

void producer_shm_data_stream::close_stream()
{
    if (channel()) {
        if (const auto ec = chn::stream_close(channel()))
            BRUMO_LOG(spdlog::level::warn, gds_helper::log::k_category_default, "Error on stream_close. Message: {}",
                      error_code_text(ec));
    }
    // The join waits for a slot in progress, so the caller must neither hold m_stream_mutex nor be
    // the stream thread itself.
    auto thread = std::move(m_thread);
    thread = std::jthread();
    m_blocks.clear();
}

void producer_shm_data_stream::wait_for_stream_thread()
{
    // Taking and at once releasing the mutex waits out the slot in progress; it does not keep the
    // thread from a later one.
    std::lock_guard lock(m_stream_mutex);
}

void producer_shm_data_stream::stream_thread_main(std::stop_token stop)
{
    // Touching a mapped page whose backing has been cut away raises SIGBUS; on Linux a blocked
    // SIGBUS ends the process without reaching a handler.
    gds_helper::unblock_sigbus();
    (void)gds_helper::set_thread_name(k_thread_name);
    // Runs on the thread that requests the stop and ends the wait at once instead of after up to
    // 250 ms.
    std::stop_callback wake(stop, [this] { m_semaphore.post(k_stop_posts); });
    while (!stop.stop_requested()) {
        try {
            // A post that never comes must not hide a service that is gone:
            // without one the thread asks all the same.
            (void)m_semaphore.wait_for(k_idle_check);
        } catch (const std::exception& e) {
            // A semaphore that cannot be waited on would only spin.
            BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "Stream thread ends: {}", e.what());
            return;
        }
        if (stop.stop_requested())
            break;
        std::lock_guard lock(m_stream_mutex);
        try {
            // Only a closed connection ends the loop here; after another error the next post or
            // idle check tries again.
            if (handle_ready_slot() == ipc_rpc::make_error_code(ipc_rpc::connection_closed)) {
                BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                          "Stream thread ends: the connection to the service closed.");
                source_lost({GenTL::Producer::DeviceImpl::k_device_lost,
                             "Device lost: the connection to the service closed."});
                return;
            }
        } catch (const std::exception& e) {
            BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "Failed to handle a stream slot: {}",
                      e.what());
        }
    }
}

void producer_shm_data_stream::release_slot(std::uint64_t id)
{
    (void)chn::queue_free_buffer(channel(), id);
}

std::error_code producer_shm_data_stream::handle_ready_slot()
{
    const auto pending = chn::get_pending_buffers(channel());
    if (!pending)
        return pending.error();
    // Totals become increments: 5 and then 8 adds 5 and then 3. The comparison also keeps a
    // smaller total from wrapping the unsigned difference.
    if (pending->lost_count > m_last_lost_total) {
        add_underruns(pending->lost_count - m_last_lost_total);
        m_last_lost_total = pending->lost_count;
    }
    if (pending->dropped_count > m_last_dropped_total) {
        add_transform_queue_drops(pending->dropped_count - m_last_dropped_total);
        m_last_dropped_total = pending->dropped_count;
    }
    if (pending->buffer_ready != 1)
        return {};
    const std::uint64_t id = pending->buffer_id;
    if (id >= m_blocks.size()) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "invalid buffer id {}.", id);
        // The service counts the id as the client's until it comes back.
        release_slot(id);
        return {};
    }
    // Without a buffer the frame is given up, so that the slot does not stay away from the
    // service.
    auto* buffer = try_pop_input_buffer(true);
    if (buffer == nullptr) {
        release_slot(id);
        return {};
    }
    if (!fill_buffer(m_blocks[id], *buffer)) {
        release_slot(id);
        return_buffer_to_input(buffer);
        return {};
    }
    // The block goes back before any further work on the frame.
    release_slot(id);
    deliver_buffer(*buffer);
    return {};
}

bool producer_shm_data_stream::fill_buffer(const gds_helper::shm_block& block, GenTL::Producer::Buffer& buffer)
{
    const auto bytes = block.data();
    if (bytes.size() < k_slot_header_size)
        return false;
    // A private copy, so the header values checked are the ones used even if the shared block
    // changes meanwhile.
    gds_shared::shm_frame_header header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    // The payload must start behind the header and inside the block, which also keeps the
    // subtraction below from wrapping.
    if (header.payload_offset < k_slot_header_size || header.payload_offset >= bytes.size())
        return false;
    const std::uint64_t room = bytes.size() - header.payload_offset;
    // The smallest of three limits wins: a 4096-byte block with offset 64 leaves room for 4032
    // bytes, and a 3000-byte payload going into a 2000-byte buffer copies 2000.
    const auto copied = static_cast<std::size_t>(
        std::min<std::uint64_t>({buffer.size(), header.payload_size, room}));
    buffer.write_payload(bytes.data() + header.payload_offset, copied);

    GenTL::Producer::Buffer::frame_fields frame;
    frame.frame_id = header.frame_id;
    frame.timestamp = header.timestamp_ns;
    frame.width = header.width;
    frame.height = header.height;
    frame.pixel_format = header.pixel_format;
    frame.pixel_format_namespace = k_pfnc_namespace_32bit;
    frame.data_size = static_cast<std::size_t>(header.payload_size);
    frame.x_padding = header.line_padding;
    frame.chunk_layout_id = 0;
    frame.payload_status = GenTL::Producer::Buffer::k_payload_complete;
    frame.contains_chunk_data = header.chunk_data_flag != 0;
    buffer.set_frame(frame);
    return true;
}

} // namespace gds_producer
