#include "gds_service/shm_stream_channel.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/throttled_lines.h"
#include "gds_helper/uuid.h"
#include "gds_service/log_category.h"

namespace gds_service {
namespace {

constexpr std::size_t k_max_channel_name = 64;

// The capture side copies one frame between taking a slot and delivering it;
// this bounds how long a close waits for that copy.
constexpr auto k_capture_return_timeout = std::chrono::seconds(10);
// Posts on close: more than the readers a stream has, so each one that
// waits on the semaphore wakes, asks and finds the channel closed.
constexpr int k_close_wakeups = 64;

bool is_name_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::uint64_t header_size_for_page(std::uint64_t page_size)
{
    return std::max<std::uint64_t>(page_size, 4096);
}

} // namespace

std::string shm_stream_channel::channel_name(std::string_view device_id)
{
    std::string name(device_id.substr(0, k_max_channel_name));
    std::replace_if(name.begin(), name.end(), [](char c) { return !is_name_byte(c); }, '_');
    return name;
}

shm_stream_channel::shm_stream_channel(std::string_view name)
    : m_name(channel_name(name)), m_header_size(header_size_for_page(gds_helper::shm_block::page_size()))
{
}

shm_stream_channel::~shm_stream_channel() = default;

std::error_code shm_stream_channel::stream_open(const open_params& params, std::optional<uid_t> client_user)
{
    if (params.buffer_count == 0 || params.ready_limit == 0 ||
        params.buffer_size > std::numeric_limits<std::uint64_t>::max() - m_header_size)
        return std::make_error_code(std::errc::invalid_argument);
    {
        std::lock_guard lock(m_mutex);
        if (m_open_info || m_closing > 0)
            return std::make_error_code(std::errc::device_or_resource_busy);
    }

    // Created outside the mutex: the client's polls need not wait for the
    // segments, and a failure releases what was made on the way out.
    auto created = create_slot_set(params, client_user);
    if (!created)
        return created.error();

    gds_ipc_interface::stream_channel_shm_info info;
    info.semaphore_name = created->semaphore.name();
    info.block_names.reserve(created->slots.size());
    for (const auto& slot : created->slots)
        info.block_names.push_back(slot.name());

    std::lock_guard lock(m_mutex);
    if (m_open_info || m_closing > 0) // another open or a close came meanwhile; ours is released on return
        return std::make_error_code(std::errc::device_or_resource_busy);
    const std::size_t count = created->slots.size();
    m_ready_limit = params.ready_limit;
    m_next_frame_id = 0;
    m_lost_count.store(0, std::memory_order_relaxed);
    m_dropped_count = 0;
    m_ready.clear();
    m_free.resize(count);
    std::iota(m_free.begin(), m_free.end(), std::uint64_t{0});
    m_states.assign(count, slot_state::free);
    m_frame_ids.assign(count, 0);
    m_capture_held = 0;
    m_broken = false;
    m_client_user = client_user;
    m_semaphore = std::make_shared<gds_helper::named_semaphore>(std::move(created->semaphore));
    m_slots = std::move(created->slots);
    m_open_info = std::move(info);
    return {};
}

std::expected<shm_stream_channel::slot_set, std::error_code>
shm_stream_channel::create_slot_set(const open_params& params, std::optional<uid_t> client_user) const
{
    // With a client's user every object is that user's alone from the moment
    // it exists: a descriptor another member of the group opened before a
    // later change of owner would survive that change.
    auto semaphore = gds_helper::named_semaphore::create(
        fmt::format("{}_{}_{}", m_name, "semaphore", gds_helper::make_uuid_string()), client_user);
    if (!semaphore) {
        BRUMO_LOG(spdlog::level::err, k_log_category, "Failed to create shared semaphore due to {}.",
                  semaphore.error().message());
        return std::unexpected(semaphore.error());
    }
    slot_set set;
    set.semaphore = std::move(*semaphore);
    set.slots.reserve(params.buffer_count);
    const std::uint64_t segment_size = m_header_size + params.buffer_size;
    for (std::uint64_t i = 0; i < params.buffer_count; ++i) {
        auto block = gds_helper::shm_block::create(
            segment_size, fmt::format("{}_{}_{}", m_name, "shared-mem", gds_helper::make_uuid_string()),
            client_user);
        if (!block) {
            BRUMO_LOG(spdlog::level::err, k_log_category,
                      "Failed to create shared-memory block with size='{}' due to {}.", segment_size,
                      block.error().message());
            return std::unexpected(block.error());
        }
        set.slots.push_back(std::move(*block));
    }
    return set;
}

void shm_stream_channel::stream_close()
{
    std::vector<gds_helper::shm_block> slots;
    std::shared_ptr<gds_helper::named_semaphore> semaphore;
    {
        std::unique_lock lock(m_mutex);
        // Closed from here on: no slot is handed out, deliveries are not queued.
        m_open_info.reset();
        m_ready.clear();
        m_free.clear();
        ++m_closing;
        const bool returned =
            m_capture_returned.wait_for(lock, k_capture_return_timeout, [this] { return m_capture_held == 0; });
        --m_closing;
        if (!returned) {
            BRUMO_LOG(spdlog::level::err, k_log_category,
                      "Stream channel '{}' closed while the capture side still fills a slot; its segments stay "
                      "mapped until the channel is destroyed.",
                      m_name);
            std::move(m_slots.begin(), m_slots.end(), std::back_inserter(m_retired));
            m_slots.clear();
        }
        m_capture_held = 0;
        m_states.clear();
        m_frame_ids.clear();
        slots = std::move(m_slots);
        m_slots.clear();
        semaphore = std::move(m_semaphore);
    }
    // A reader blocked on the semaphore would otherwise sleep until its own
    // time-out; removing the name wakes nobody.
    if (semaphore)
        semaphore->post(k_close_wakeups);
    // The owners unmap and remove the names as they go out of scope here,
    // outside the mutex.
}

gds_shared::shm_frame_header* shm_stream_channel::header_locked(std::uint64_t id) const
{
    return reinterpret_cast<gds_shared::shm_frame_header*>(m_slots[id].data().data());
}

shm_stream_channel::frame_slot shm_stream_channel::get_free_buffer()
{
    std::lock_guard lock(m_mutex);
    if (!m_open_info || m_broken || m_free.empty())
        return {};
    const std::uint64_t id = m_free.back();
    m_free.pop_back();
    m_states[id] = slot_state::capture;
    ++m_capture_held;
    m_frame_ids[id] = m_next_frame_id++;

    gds_shared::shm_frame_header header{};
    header.frame_id = m_frame_ids[id];
    gds_shared::shm_frame_header* target = header_locked(id);
    std::memcpy(target, &header, sizeof header);

    const auto bytes = m_slots[id].data();
    return {id, bytes.data() + m_header_size, bytes.size() - m_header_size, target, true};
}

bool shm_stream_channel::holds_capture_slot_locked(const frame_slot& slot) const
{
    return slot.valid && slot.id < m_states.size() && m_states[slot.id] == slot_state::capture &&
           slot.header == header_locked(slot.id);
}

void shm_stream_channel::deliver_buffer(const frame_slot& slot, std::uint64_t payload_size,
                                        std::uint32_t pixel_format, std::uint32_t width, std::uint32_t height,
                                        std::uint8_t flag, std::uint64_t timestamp_ns)
{
    // Posted once the mutex is free: the client it wakes asks for the slot
    // at once, and would otherwise wait for the mutex and sleep a second
    // time whenever this thread is preempted by the very wake-up.
    if (const auto semaphore = queue_delivery(slot, payload_size, pixel_format, width, height, flag, timestamp_ns))
        semaphore->post();
}

std::shared_ptr<gds_helper::named_semaphore> shm_stream_channel::queue_delivery(
    const frame_slot& slot, std::uint64_t payload_size, std::uint32_t pixel_format, std::uint32_t width,
    std::uint32_t height, std::uint8_t flag, std::uint64_t timestamp_ns)
{
    std::lock_guard lock(m_mutex);
    if (!holds_capture_slot_locked(slot)) {
        // A slot of a stream closed meanwhile (its segments were retired) or not ours at all.
        BRUMO_LOG(spdlog::level::warn, k_log_category,
                  "Stream channel '{}' ignored the delivery of a slot it did not hand out.", m_name);
        return nullptr;
    }
    --m_capture_held;
    if (!m_open_info) {
        // A close waits for this slot; it is not queued.
        m_states[slot.id] = slot_state::free;
        m_capture_returned.notify_all();
        return nullptr;
    }

    const std::uint64_t capacity = m_slots[slot.id].data().size() - m_header_size;
    gds_shared::shm_frame_header header{};
    header.payload_offset = m_header_size;
    header.payload_size = std::min(payload_size, capacity);
    header.frame_id = m_frame_ids[slot.id];
    header.timestamp_ns = timestamp_ns;
    header.pixel_format = pixel_format;
    header.width = width;
    header.height = height;
    header.delivery_flag = flag;
    std::memcpy(header_locked(slot.id), &header, sizeof header);
    // The frame and the header went to zero pages if the client shrank the slot.
    if (m_broken || m_slots[slot.id].broken()) {
        stop_broken_locked(slot.id);
        return nullptr;
    }

    m_states[slot.id] = slot_state::ready;
    m_ready.push_back(slot.id);
    if (m_ready.size() > m_ready_limit) {
        // The semaphore is not posted for this frame, so its count keeps
        // matching the number of ready slots.
        drop_oldest_ready_locked();
        return nullptr;
    }
    return m_semaphore;
}

void shm_stream_channel::drop_oldest_ready_locked()
{
    const std::uint64_t id = m_ready.front();
    m_ready.pop_front();
    m_states[id] = slot_state::free;
    m_free.push_back(id);
    ++m_dropped_count;
}

void shm_stream_channel::stop_broken_locked(std::uint64_t id)
{
    m_states[id] = slot_state::free;
    if (std::exchange(m_broken, true))
        return;
    for (const std::uint64_t ready : m_ready)
        m_states[ready] = slot_state::free;
    m_ready.clear();
    m_free.clear();
    BRUMO_LOG(spdlog::level::warn, k_log_category,
              "Stream channel '{}': its client (uid {}) shrank a frame slot; the stream delivers no frame until it "
              "is closed.",
              m_name, m_client_user ? static_cast<long long>(*m_client_user) : -1LL);
}

gds_ipc_interface::stream_channel_pending_buffers_result shm_stream_channel::get_pending_buffers()
{
    std::lock_guard lock(m_mutex);
    gds_ipc_interface::stream_channel_pending_buffers_result result;
    result.lost_count = m_lost_count.load(std::memory_order_relaxed);
    result.dropped_count = m_dropped_count;
    if (!m_open_info || m_ready.empty())
        return result;
    const std::uint64_t id = m_ready.front();
    m_ready.pop_front();
    m_states[id] = slot_state::client;
    result.buffer_ready = 1;
    result.buffer_id = id;
    return result;
}

std::error_code shm_stream_channel::queue_free_buffer(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    if (!m_open_info) {
        // An acquisition stop closes the channel before the client's stream
        // thread ends, so the slot that thread was copying comes back late;
        // every slot went with the close, and the late return is no fault.
        BRUMO_LOG(spdlog::level::debug, k_log_category,
                  "Buffer-id '{}' given back after stream channel '{}' closed.", id, m_name);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Only a slot in the client's hands comes back: a second return of the
    // same id, or an id the client never got, would let two frames share a slot.
    if (id >= m_states.size() || m_states[id] != slot_state::client) {
        // The client may send such ids as often as it likes.
        const auto subject =
            m_client_user ? std::uint64_t{*m_client_user} : gds_helper::log::throttled_lines::k_no_subject;
        BRUMO_LOG_THROTTLED(subject, "invalid buffer-ids", spdlog::level::err, k_log_category,
                            "Invalid buffer-id '{}' while trying to queue buffers.", id);
        return std::make_error_code(std::errc::invalid_argument);
    }
    m_states[id] = slot_state::free;
    m_free.push_back(id);
    return {};
}

std::optional<gds_ipc_interface::stream_channel_shm_info> shm_stream_channel::open_info() const
{
    std::lock_guard lock(m_mutex);
    return m_open_info;
}

} // namespace gds_service
