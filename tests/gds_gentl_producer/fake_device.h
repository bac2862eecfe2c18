/*
 * Stands in for an opened device and its stream, with the test holding the scripts and the RPC
 * threads calling the objects. A fake_device reads and updates its device_script and hands out
 * channels that share one channel_script. On the stream side, stream_rig creates the shared
 * memory, its open_info goes into the channel script, and announce queues an answer before waking
 * the reader. The reader then takes the answer through get_pending_buffers and gives the id back
 * through queue_free_buffer. The objects keep references to the scripts, so the scripts must
 * outlive them.
 */
#pragma once
// A scripted device object and stream channel for the fake service: both
// answer from a script the test fills and record what they were asked. The
// stream rig makes the semaphore and the frame slots a service would make,
// writes slot headers and posts, as the service's deliverer does.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "gds_helper/named_semaphore.h"
#include "gds_helper/shm_block.h"
#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/stream_channel_service.h"
#include "gds_shared/shm_frame_header.h"

#include "fake_service.h"

namespace {

using write_call = std::tuple<std::uint64_t, std::vector<std::byte>, std::uint32_t, std::uint64_t>;

// What the fake stream channel answers and what it saw; guarded by `mutex`.
struct channel_script {
    std::mutex mutex;
    // Opening the stream fails with not_connected until the test stores a rig's open_info here.
    std::expected<stream_channel_shm_info, std::error_code> open_info =
        std::unexpected(std::make_error_code(std::errc::not_connected));
    // Consumed front first, one for each get_pending_buffers call. Once it is empty, calls still
    // succeed and repeat the last totals.
    std::deque<stream_channel_pending_buffers_result> answers;
    std::uint64_t lost_total = 0;    // the running totals of the last answer
    std::uint64_t dropped_total = 0;
    std::vector<std::uint64_t> handed_out;  // ids answered as ready
    std::vector<std::uint64_t> returned;    // ids given back with "queue_free_buffer"
    int open_info_calls = 0;
    int closes = 0;

    // Every handed-out id came back exactly once, and nothing else came back.
    bool every_slot_returned_once()
    {
        // Sorts copies, so the order of return does not matter but the number of times does. Ids
        // 2, 5 handed out and 5, 2 returned match; 5, 5, 2 returned does not. Two empty lists
        // match too, so a test should also check that frames were handed out at all.
        std::lock_guard lock(mutex);
        auto out = handed_out;
        auto back = returned;
        std::ranges::sort(out);
        std::ranges::sort(back);
        return out == back;
    }
    std::size_t returned_count()
    {
        std::lock_guard lock(mutex);
        return returned.size();
    }
    std::size_t pending_answers()
    {
        std::lock_guard lock(mutex);
        return answers.size();
    }
};

// Each call takes the script's mutex, so the test can inspect or refill the script while a client
// is streaming.
class fake_stream_channel final : public stream_channel_service {
public:
    explicit fake_stream_channel(channel_script& script) : m_script(script) {}

    std::expected<stream_channel_shm_info, std::error_code> get_stream_open_info() override
    {
        std::lock_guard lock(m_script.mutex);
        ++m_script.open_info_calls;
        return m_script.open_info;
    }
    std::error_code stream_close() override
    {
        std::lock_guard lock(m_script.mutex);
        ++m_script.closes;
        return {};
    }
    std::error_code queue_free_buffer(std::uint64_t buffer_id) override
    {
        std::lock_guard lock(m_script.mutex);
        m_script.returned.push_back(buffer_id);
        return {};
    }
    std::expected<stream_channel_pending_buffers_result, std::error_code> get_pending_buffers() override
    {
        std::lock_guard lock(m_script.mutex);
        // The totals are running counts, so an idle answer repeats them and does not fall back to
        // zero. After an answer with lost_count 3, an empty queue keeps reporting 3.
        if (m_script.answers.empty())
            return stream_channel_pending_buffers_result{m_script.lost_total, m_script.dropped_total, 0, 0};
        // Copied before pop_front, which destroys the queued element.
        const auto answer = m_script.answers.front();
        m_script.answers.pop_front();
        m_script.lost_total = answer.lost_count;
        m_script.dropped_total = answer.dropped_count;
        // Only an answer marked ready hands a slot to the client. Recording the id of any other
        // answer would make every_slot_returned_once wait for a slot the client never received.
        if (answer.buffer_ready == 1)
            m_script.handed_out.push_back(answer.buffer_id);
        return answer;
    }

private:
    channel_script& m_script;
};

// What the fake device object answers and what it saw; guarded by `mutex`.
struct device_script {
    // Take it before touching the other fields while a client is connected, because the device's
    // methods run on the service's threads.
    std::mutex mutex;
    device_service_info info;
    std::vector<device_genicam_url_info> urls;
    // Fetching the original document fails with invalid_argument until a test supplies bytes.
    std::expected<std::vector<std::byte>, std::error_code> original_document =
        std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::string tl_document;
    std::string user_id = "front camera";
    // Keeps every written name in order, while user_id holds only the latest.
    std::vector<std::string> user_id_writes;
    std::vector<mem_call> reads;
    std::vector<write_call> writes;
    std::optional<std::size_t> read_answer_size;  // bytes answered instead of the length asked
    std::optional<std::uint64_t> write_answer;     // count answered instead of the bytes given
    std::optional<std::uint64_t> failing_address;  // reads and writes there fail
    // Returned for the failing address only. It has no effect while failing_address is empty.
    std::error_code access_error = std::make_error_code(std::errc::io_error);
    std::vector<device_event_entry> events;
    // A default error code means success, so channels are handed out unless a test sets this.
    std::error_code channel_error;
    int event_fetches = 0;
    int channel_acquisitions = 0;
    int auto_value_wakeups = 0; // "send_write_auto_values_cmd" calls

    int auto_value_wakeup_count()
    {
        std::lock_guard lock(mutex);
        return auto_value_wakeups;
    }
};

// Methods that matter to the tests go through the script. The register, setup, resend and genicam
// memory calls give fixed answers and leave no record.
class fake_device final : public device_service {
public:
    fake_device(device_script& script, channel_script& channel) : m_script(script), m_channel(channel) {}

    std::expected<std::vector<device_genicam_url_info>, std::error_code> get_url_info_list() override
    {
        std::lock_guard lock(m_script.mutex);
        return m_script.urls;
    }
    device_service_info get_device_service_info() override
    {
        std::lock_guard lock(m_script.mutex);
        return m_script.info;
    }
    std::expected<std::vector<std::byte>, std::error_code> get_remote_device_original_genicam(std::uint64_t) override
    {
        std::lock_guard lock(m_script.mutex);
        return m_script.original_document;
    }
    std::expected<std::vector<std::byte>, std::error_code> read_mem(std::uint64_t address, std::uint64_t length,
                                                                    std::uint32_t flags,
                                                                    std::uint64_t timeout_ms) override
    {
        std::lock_guard lock(m_script.mutex);
        // Recorded before the failure check, so a failed read shows up in the list as well.
        m_script.reads.emplace_back(address, length, flags, timeout_ms);
        // An empty optional compares unequal to every address, so nothing fails by default.
        if (m_script.failing_address == address)
            return std::unexpected(m_script.access_error);
        // The address seeds the pattern, which lets a test tell which address the bytes came from.
        // Reading 3 bytes at address 16 gives 16, 23, 30. Only the low byte of the address counts,
        // so addresses 0 and 256 give the same bytes.
        return numbered_bytes(m_script.read_answer_size.value_or(length), static_cast<unsigned>(address));
    }
    std::expected<std::uint64_t, std::error_code> write_mem(std::uint64_t address, std::span<const std::byte> data,
                                                            std::uint32_t flags, std::uint64_t timeout_ms) override
    {
        std::lock_guard lock(m_script.mutex);
        // The span's bytes are copied because the record is read after the call has returned.
        m_script.writes.emplace_back(address, std::vector<std::byte>(data.begin(), data.end()), flags, timeout_ms);
        if (m_script.failing_address == address)
            return std::unexpected(m_script.access_error);
        // With write_answer set, the reply claims that count whatever was given, which lets a test
        // imitate a short write.
        return m_script.write_answer.value_or(data.size());
    }
    std::expected<std::uint32_t, std::error_code> read_reg(std::uint64_t, std::uint32_t, std::uint64_t) override
    {
        return 0u;
    }
    std::error_code write_reg(std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t) override { return {}; }
    std::expected<std::shared_ptr<stream_channel_service>, std::error_code> acquire_stream_channel() override
    {
        std::lock_guard lock(m_script.mutex);
        // Counts attempts, including those refused with channel_error below.
        ++m_script.channel_acquisitions;
        if (m_script.channel_error)
            return std::unexpected(m_script.channel_error);
        // Each acquisition makes a new channel object, but all of them share one script, so counts
        // and queued answers carry over from one channel to the next.
        return std::make_shared<fake_stream_channel>(m_channel);
    }
    stream_channel_setup_info get_stream_channel_setup_info(std::uint32_t) override { return {}; }
    std::vector<device_event_entry> get_event_messages() override
    {
        std::lock_guard lock(m_script.mutex);
        ++m_script.event_fetches;
        // Hands the events over and leaves the list empty, so each event is delivered once.
        return std::exchange(m_script.events, {});
    }
    std::string genicam_document() override
    {
        std::lock_guard lock(m_script.mutex);
        return m_script.tl_document;
    }
    std::expected<std::vector<std::byte>, std::error_code> genicam_read_mem(std::uint64_t, std::uint64_t length,
                                                                            std::uint32_t, std::uint64_t) override
    {
        return numbered_bytes(length, 9);
    }
    std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t, std::span<const std::byte> data,
                                                                    std::uint32_t, std::uint64_t) override
    {
        return data.size();
    }
    std::expected<std::string, std::error_code> get_device_user_id() override
    {
        std::lock_guard lock(m_script.mutex);
        return m_script.user_id;
    }
    std::error_code set_device_user_id(std::string user_id) override
    {
        std::lock_guard lock(m_script.mutex);
        // The copy has to come before the move on the next line, which gives up the string's
        // contents.
        m_script.user_id_writes.push_back(user_id);
        m_script.user_id = std::move(user_id);
        return {};
    }
    void send_resend_cmd(std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t, bool) override {}
    void send_write_auto_values_cmd() override
    {
        std::lock_guard lock(m_script.mutex);
        ++m_script.auto_value_wakeups;
    }

private:
    device_script& m_script;
    channel_script& m_channel;
};

inline std::string unique_shm_name(std::string_view what)
{
    // The process id keeps test processes running side by side apart, and the counter keeps
    // successive names apart. It is shared by all values of `what`, so a semaphore may get 0 and
    // the first slot 1.
    static std::atomic<int> counter{0};
    return fmt::format("brumo-gp-{}-{}-{}", what, ::getpid(), counter.fetch_add(1));
}

// The semaphore and slots a service makes for an open stream, made by the
// test. Slot ids are indexes into `slots`.
class stream_rig {
public:
    // Creation failures are not reported here. They leave the semaphore unset or `slots` short, so
    // a test must check ready() with the same slot count before using the rig.
    stream_rig(std::size_t slot_count, std::size_t slot_size)
    {
        auto semaphore = gds_helper::named_semaphore::create(unique_shm_name("sem"));
        if (semaphore)
            m_semaphore = std::move(*semaphore);
        for (std::size_t i = 0; i < slot_count; ++i) {
            auto block = gds_helper::shm_block::create(slot_size, unique_shm_name("slot"));
            // A block that could not be created is skipped, which would shift the ids of the later
            // ones; ready() then returns false because the count is short.
            if (block)
                slots.push_back(std::move(*block));
        }
    }

    bool ready(std::size_t slot_count) const { return slots.size() == slot_count && !m_semaphore.name().empty(); }

    stream_channel_shm_info open_info() const
    {
        stream_channel_shm_info info;
        info.semaphore_name = m_semaphore.name();
        // The names keep the order of `slots`, so position i in block_names is the buffer id i
        // that announce later refers to.
        for (const auto& slot : slots)
            info.block_names.push_back(slot.name());
        return info;
    }

    // Writes the header (and `payload_size` numbered payload bytes at its
    // offset when they fit) into slot `id`.
    void write_slot(std::size_t id, const gds_shared::shm_frame_header& header, unsigned seed = 1)
    {
        // The id is not range checked, and the slot must be at least as large as the header copied
        // to its start.
        auto bytes = slots[id].data();
        std::memcpy(bytes.data(), &header, sizeof header);
        // Leaves only the header written when the payload would start past the end. It also keeps
        // the subtraction below from wrapping around.
        if (header.payload_offset >= bytes.size())
            return;
        const auto room = bytes.size() - header.payload_offset;
        // Cuts the payload to the slot but leaves the header as given. With a 4096-byte slot,
        // offset 64 and payload_size 5000, room is 4032, so 4032 bytes are written while the
        // header still says 5000.
        const auto payload = numbered_bytes(std::min<std::size_t>(room, header.payload_size), seed);
        std::memcpy(bytes.data() + header.payload_offset, payload.data(), payload.size());
    }

    // Queues one answer of "get_pending_buffers" and posts once.
    void announce(channel_script& script, const stream_channel_pending_buffers_result& answer)
    {
        {
            // The answer is queued before the post, so a reader woken by the semaphore finds it.
            // The lock is dropped first, so that reader does not have to wait for this thread.
            std::lock_guard lock(script.mutex);
            script.answers.push_back(answer);
        }
        m_semaphore.post();
    }

    std::vector<gds_helper::shm_block> slots;

private:
    gds_helper::named_semaphore m_semaphore;
};

inline gds_shared::shm_frame_header slot_header(std::uint64_t payload_size, std::uint64_t frame_id,
                                                 std::uint32_t pixel_format = 0x01080001, std::uint32_t width = 64,
                                                 std::uint32_t height = 32)
{
    // Value-initialised, so fields not set below are zero.
    gds_shared::shm_frame_header header{};
    header.payload_offset = 64;
    header.payload_size = payload_size;
    header.frame_id = frame_id;
    // Derived from the frame id so that each frame has its own predictable time: frame 3 gets
    // 1'000'003.
    header.timestamp_ns = 1'000'000 + frame_id;
    header.pixel_format = pixel_format;
    header.width = width;
    header.height = height;
    return header;
}

} // namespace
