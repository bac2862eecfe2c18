/*
 * Streams from a simulated V4L2 camera through the device's shared-memory channel and checks what
 * the client, the driver and the log get to see. A test claims the device, prepares the channel
 * and starts capture; a capture thread then dequeues driver buffers, fills channel slots and
 * queues the buffers again, while take() plays the client on the test's thread. Faults are set on
 * the camera: fewer buffers, wrong sizes, failing calls, paused frames or an unplugged device. As
 * capture runs beside the test, results are awaited with eventually, or the thread is stopped at a
 * chosen log line by line_hold.
 */
#include "v4l2_device/impl/v4l2_device.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "device_fixture.h"
#include "gds_helper/driver_error_category.h"
#include "gds_helper/shm_block.h"
#include "support/log_capture.h"
#include "support/eventually.h"
#include "support/thread_names.h"

namespace {

using test_support::log_capture;

using namespace std::chrono_literals;
using test_support::eventually;

// Bounds the waits on the capture thread. It also serves as the device's frame wait in the test
// that must see no time-out line.
constexpr auto k_eventually = 30s;
// 64 x 48 pixels of 2 bytes are 6144 bytes. YUYV takes 2 bytes per pixel as well, so the same size
// holds for both cameras.
constexpr std::uint64_t k_frame_bytes = 64 * 48 * 2;
constexpr std::uint32_t k_pfnc_mono16 = 0x01100007;

// Error codes are equal only if both number and category match, so a system error with the same
// number does not pass for a driver error.
std::error_code driver_error(int code)
{
    return {code, get_driver_error_category()};
}

// Reads the wall clock because the tests place frame timestamps between two of these readings; a
// monotonic clock would not be comparable.
std::uint64_t realtime_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The seconds are widened before the multiplication, so the product is formed in 64 bits: 2 s
    // and 5 ns give 2'000'000'005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// Holds the thread that logs the n-th copy of a line inside the logging
// call until the test releases it, so that the test acts at that exact point
// of the other thread's work. Attached to the current default logger; lets
// the thread go when it goes out of scope, however the test ends.
class line_hold {
public:
    line_hold(std::string text, std::size_t nth)
        : m_sink(std::make_shared<holding_sink>(std::move(text), nth))
    {
        // spdlog does not lock a logger's sink list, so a line_hold has to be created while no
        // other thread is logging, here before capture starts. The logger now shares ownership of
        // the sink, which therefore stays valid for a thread still inside it after the line_hold
        // is gone.
        spdlog::default_logger()->sinks().push_back(m_sink);
    }
    // A copy would share the sink, and its destructor would release the thread while the original
    // still means to hold it.
    line_hold(const line_hold&) = delete;
    line_hold& operator=(const line_hold&) = delete;
    ~line_hold() { release(); }

    bool wait_reached(std::chrono::milliseconds bound) { return m_sink->wait_reached(bound); }
    void release() { m_sink->release(); }

private:
    // base_sink calls sink_it_ with its own mutex locked, so during a hold any other thread that
    // logs through this sink blocks too. A test should not log to the default logger between
    // wait_reached and release.
    class holding_sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        holding_sink(std::string text, std::size_t nth) : m_text(std::move(text)), m_nth(nth) {}

        bool wait_reached(std::chrono::milliseconds bound)
        {
            std::unique_lock lock(m_state_mutex);
            // The predicate is tested before waiting, so a line reached earlier counts at once; if
            // the bound passes first, the result is false.
            return m_changed.wait_for(lock, bound, [this] { return m_reached; });
        }
        void release()
        {
            std::lock_guard lock(m_state_mutex);
            // Stays set: a release that comes before the n-th line lets that line pass without a
            // wait.
            m_released = true;
            m_changed.notify_all();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            // The whole payload must equal the text, and only such lines are counted, since the
            // comparison comes before the increment. With nth = 3 the first two matches return
            // here, the third is held, and the fourth returns again because 4 is not 3.
            if (std::string_view(msg.payload.data(), msg.payload.size()) != m_text || ++m_seen != m_nth)
                return;
            // A second mutex, as the sink's own one stays locked for the whole hold. Waiting gives
            // this one up, which lets wait_reached and release in from the test's thread.
            std::unique_lock lock(m_state_mutex);
            m_reached = true;
            m_changed.notify_all();
            // Bounded as a watchdog: a test that never releases must not hang its thread.
            m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
        }
        void flush_() override {}

    private:
        const std::string m_text;
        const std::size_t m_nth;
        std::size_t m_seen = 0;   // guarded by the sink's own mutex
        std::mutex m_state_mutex; // guards m_reached and m_released
        std::condition_variable m_changed;
        bool m_reached = false;
        bool m_released = false;
    };

    std::shared_ptr<holding_sink> m_sink;
};

class CaptureTest : public ::testing::Test {
protected:
    // The frame wait sets how fast time-outs follow each other: 210 of them take about 0.4 s at 2
    // ms but 7 minutes at the default 2 s.
    void open_device(std::chrono::microseconds frame_wait = 2s)
    {
        m_device = m_fx.make(frame_wait);
        ASSERT_TRUE(m_device->claim().has_value());
    }
    // Claim the device first. The reference is to a channel the device keeps; tests still ask it
    // for open_info after close_stream_channel and expect no value.
    gds_service::shm_stream_channel& prepare()
    {
        auto channel = m_device->prepare_stream_channel();
        if (!channel)   // gtest reports the escaping exception as this test's failure
            throw std::runtime_error("prepare_stream_channel failed: " + channel.error().message());
        return **channel;
    }
    // The client side: takes the next ready slot, reads it from its own
    // mapping and hands it back.
    struct received {
        gds_shared::shm_frame_header header{};
        std::vector<std::byte> payload;
    };
    // Polls until a slot is ready. On a time-out it records a failure and returns nullopt, so
    // callers check has_value before they read the frame. With give_back false the slot stays with
    // the client.
    std::optional<received> take(gds_service::shm_stream_channel& channel, bool give_back = true)
    {
        std::optional<received> out;
        const bool got = eventually(
            [&] {
                const auto pending = channel.get_pending_buffers();
                if (pending.buffer_ready == 0)
                    return false;
                const auto info = channel.open_info();
                // The buffer id indexes the names from open_info, so the channel must be open;
                // at() throws for an id outside the list instead of opening some other block.
                auto block = gds_helper::shm_block::open(info->block_names.at(pending.buffer_id));
                if (!block)
                    return false;
                received r;
                // Header and payload are copied out before the slot is handed back, because from
                // then on the capture thread may write the next frame into it.
                std::memcpy(&r.header, block->data().data(), sizeof r.header);
                const auto bytes = block->data().subspan(r.header.payload_offset, r.header.payload_size);
                r.payload.assign(bytes.begin(), bytes.end());
                if (give_back) {
                    EXPECT_FALSE(channel.queue_free_buffer(pending.buffer_id));
                }
                out = std::move(r);
                return true;
            },
            k_eventually);
        EXPECT_TRUE(got);
        return out;
    }

    // Declared before m_device so that it is destroyed after it: a device still streaming when a
    // test ends early stops while its camera exists.
    device_fixture m_fx{mono16_camera()};
    std::shared_ptr<v4l2drv::impl::v4l2_device> m_device;
};

TEST_F(CaptureTest, FramesLandInSlotsWithTheirHeaderAndTimestamp)
{
    open_device();
    auto& channel = prepare();
    // Read before the start, so no frame can be older; the upper limit is read after each frame
    // has arrived.
    const auto before = realtime_ns();
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    EXPECT_TRUE(m_device->streaming());
    std::uint64_t last_sequence = 0;
    for (int i = 0; i < 5; ++i) {
        const auto frame = take(channel);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->header.payload_size, k_frame_bytes);
        EXPECT_EQ(frame->header.pixel_format, k_pfnc_mono16);
        EXPECT_EQ(frame->header.width, 64U);
        EXPECT_EQ(frame->header.height, 48U);
        EXPECT_EQ(frame->header.delivery_flag, 1U);
        EXPECT_GE(frame->header.timestamp_ns, before);
        EXPECT_LE(frame->header.timestamp_ns, realtime_ns());
        ASSERT_EQ(frame->payload.size(), k_frame_bytes);
        EXPECT_TRUE(v4l2_sim::matches_counter_pattern(frame->payload));
        const auto sequence = v4l2_sim::stamped_sequence(frame->payload);
        if (i > 0) {
            // Strictly greater, not greater by one: a frame may be lost between two takes, but
            // none may come twice or out of order.
            EXPECT_GT(sequence, last_sequence);
        }
        last_sequence = sequence;
    }
    EXPECT_EQ(m_device->stream_channel_start().error(), driver_error(-7));   // no second capture thread
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    EXPECT_FALSE(m_device->streaming());
    // Every dequeued buffer went back to the driver.
    EXPECT_EQ(m_fx.camera.call_count(VIDIOC_QBUF), 10U + m_fx.camera.call_count(VIDIOC_DQBUF));
    m_device->close_stream_channel();
}

// Profilers and top show the capture thread by its own name, not by that of
// the thread that started it.
TEST_F(CaptureTest, TheCaptureThreadCarriesItsOwnName)
{
    const std::string name = v4l2drv::impl::v4l2_device::k_capture_thread_name;
    open_device();
    auto& channel = prepare();
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    ASSERT_TRUE(take(channel).has_value());   // the thread runs and has named itself
    EXPECT_TRUE(eventually([&] { return test_support::threads_named(name) == 1; }, k_eventually));
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    // The name must go with the thread. This is polled because the system may still list a thread
    // for a moment after it has ended.
    EXPECT_TRUE(eventually([&] { return test_support::threads_named(name) == 0; }, k_eventually));
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, DriverGrantingFewerBuffersIsEnoughButOneIsNot)
{
    open_device();
    prepare();
    m_fx.camera.set_max_buffers(4);
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    // One query per granted buffer shows that the device works with the 4 it was given and not
    // with the number it asked for.
    EXPECT_EQ(m_fx.camera.call_count(VIDIOC_QUERYBUF), 4U);
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());

    m_fx.camera.set_max_buffers(1);
    log_capture logs;
    EXPECT_EQ(m_device->stream_channel_start().error(), driver_error(-6));
    EXPECT_FALSE(m_device->streaming());
    EXPECT_EQ(logs.count("|Cam (123)| Insufficient memory for memory mapping1"), 1U);
    // The one call is from the first start: with a single buffer the second start gives up before
    // it turns the stream on.
    EXPECT_EQ(m_fx.camera.call_count(VIDIOC_STREAMON), 1U);
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, WrongSizesAreDroppedAndReportedOnlyAfterAGoodFrame)
{
    open_device();
    auto& channel = prepare();
    log_capture logs;
    m_fx.camera.set_reported_bytes_used(100);
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    // Five dequeues prove that a wrong size, here 100 bytes instead of 6144, does not end capture;
    // only then does an empty ready list mean that the frames were dropped.
    ASSERT_TRUE(eventually([&] { return m_fx.camera.call_count(VIDIOC_DQBUF) >= 5; }, k_eventually));
    EXPECT_EQ(channel.get_pending_buffers().buffer_ready, 0U);
    EXPECT_EQ(logs.count_level(spdlog::level::err), 0U);

    // Ends the wrong sizes. The good frame taken next is what makes later wrong sizes worth an
    // error line.
    m_fx.camera.set_reported_bytes_used(0);
    ASSERT_TRUE(take(channel).has_value());
    // Larger than the slot: dropped too, never copied past its end.
    m_fx.camera.set_reported_bytes_used(k_frame_bytes + 1);
    const auto message = fmt::format("|Cam (123)| Buffer has wrong size. Got: {} Expected: {} Dropping...",
                                     k_frame_bytes + 1, k_frame_bytes);
    ASSERT_TRUE(eventually([&] { return logs.count(message) >= 1; }, k_eventually));
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    // Starting queues 10 buffers and each dequeue is followed by one more queue call, so 7
    // dequeues would make 17. A dropped frame that kept its buffer would leave the count short.
    EXPECT_EQ(m_fx.camera.call_count(VIDIOC_QBUF), 10U + m_fx.camera.call_count(VIDIOC_DQBUF));
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, BufferWithoutMappingIsDroppedByItsIndex)
{
    open_device();
    auto& channel = prepare();
    // Buffer 1 of the three gets no mapping, so only buffers 0 and 2 can deliver. The start still
    // succeeds, and the driver goes on filling buffer 1, whose frames must be recognised by index
    // and dropped.
    m_fx.camera.set_max_buffers(3);
    m_fx.camera.fail_mmap(1);
    log_capture logs;
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    EXPECT_EQ(logs.count("|Cam (123)| Something went wrong mmapping buffer!!!!"), 1U);
    std::uint64_t last_sequence = 0;
    for (int i = 0; i < 6; ++i) {
        const auto frame = take(channel);
        ASSERT_TRUE(frame.has_value());
        // Frames of buffer 2 come from buffer 2's mapping, never from the
        // record at its position: each payload is a fresh, whole frame.
        EXPECT_TRUE(v4l2_sim::matches_counter_pattern(frame->payload));
        const auto sequence = v4l2_sim::stamped_sequence(frame->payload);
        if (i > 0) {
            EXPECT_GT(sequence, last_sequence);
        }
        last_sequence = sequence;
    }
    ASSERT_TRUE(eventually(
        [&] { return logs.count("|Cam (123)| Dropping a frame of buffer 1, which has no mapping.") >= 1; },
        k_eventually));
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, FramesWithoutAFreeSlotAreCountedLostAndCaptureGoesOn)
{
    open_device();
    auto& channel = prepare();
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    // The ids of slots taken and not given back. Once all k_channel_slots are held, the capture
    // thread has nowhere to put a frame.
    std::vector<std::uint64_t> held;
    ASSERT_TRUE(eventually(
        [&] {
            const auto pending = channel.get_pending_buffers();
            if (pending.buffer_ready != 0)
                held.push_back(pending.buffer_id);
            return held.size() == v4l2drv::impl::v4l2_device::k_channel_slots;
        },
        k_eventually));
    ASSERT_TRUE(eventually([&] { return channel.get_pending_buffers().lost_count >= 5; }, k_eventually));
    // Lost frames still give their buffers back to the driver.
    ASSERT_TRUE(eventually([&] { return m_fx.camera.call_count(VIDIOC_DQBUF) >= 20; }, k_eventually));
    // A single free slot is enough for delivery to resume after the losses.
    EXPECT_FALSE(channel.queue_free_buffer(held.back()));
    ASSERT_TRUE(take(channel).has_value());
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    EXPECT_EQ(m_fx.camera.call_count(VIDIOC_QBUF), 10U + m_fx.camera.call_count(VIDIOC_DQBUF));
    m_device->close_stream_channel();
}

// A non-blocking dequeue answers EAGAIN when no buffer is done yet, as after
// a wake-up without a frame; more of them in a row than the node's repeats
// of a transient failure must neither end capture nor be reported.
TEST_F(CaptureTest, DequeuesThatFindNoBufferAreNoErrorAndCaptureGoesOn)
{
    constexpr std::size_t k_empty_dequeues = 8;
    // A wait long enough that no time-out line comes on a slow machine.
    open_device(k_eventually);
    auto& channel = prepare();
    // The first 8 dequeues fail with EAGAIN and the later ones behave normally, so three frames
    // need at least 11 calls.
    m_fx.camera.script(VIDIOC_DQBUF, std::vector(k_empty_dequeues, v4l2_sim::script_step::fail(EAGAIN)));
    log_capture logs(4096, spdlog::level::warn);
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    // Every scripted answer comes before the dequeue that takes a frame.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(take(channel).has_value());
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    EXPECT_GE(m_fx.camera.call_count(VIDIOC_DQBUF), k_empty_dequeues + 3);
    EXPECT_EQ(logs.named_lines(), std::vector<std::string>{});
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, AnUnpluggedCameraEndsCaptureInsteadOfSpinning)
{
    log_capture logs;
    open_device();
    auto& channel = prepare();
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    ASSERT_TRUE(take(channel).has_value());
    m_fx.camera.unplug();
    // The line is the capture thread's last act: from then on it dequeues nothing.
    ASSERT_TRUE(eventually([&] { return logs.count("|Cam (123)| The device is gone; capture ends.") == 1; },
                           k_eventually));
    // Taken after the thread's last line, so an equal count below shows that neither the thread
    // nor the stop dequeued again.
    const auto dequeues = m_fx.camera.call_count(VIDIOC_DQBUF);
    (void)m_device->stream_channel_stop();
    EXPECT_FALSE(m_device->streaming());
    EXPECT_EQ(m_fx.camera.call_count(VIDIOC_DQBUF), dequeues);
    EXPECT_EQ(logs.count("|Cam (123)| The device is gone; capture ends."), 1U);
    m_device->close_stream_channel();
    // The mappings must be released even though the device behind them is gone.
    EXPECT_EQ(v4l2_sim::sim_camera::live_mappings(), 0U);
}

// The expected lines of the first n waits without any frame.
std::vector<std::string> timeout_lines(int waits)
{
    std::vector<std::string> lines;
    int messages = 0;
    for (int wait = 1; wait <= waits; ++wait) {
        lines.emplace_back("|Cam (123)| Timed out");
        if (wait % 4 == 0)
            lines.emplace_back("|Cam (123)| Timeout while waiting for new image buffer.");
        // Waits 20, 40 and so on up to 200 give the ten messages, the last followed by the stop
        // line; wait 220 adds none. A 20th wait is also a 4th one, so its three lines come in the
        // order written here.
        if (wait % 20 == 0 && messages < 10) {
            lines.emplace_back("|Cam (123)| Did not receive image for long time.");
            if (++messages == 10)
                lines.emplace_back("|Cam (123)| Stopping messages \"Did not receive image for long time.\".");
        }
    }
    return lines;
}

TEST_F(CaptureTest, WithoutFramesTheTimeoutMessagesFollowTheirCadence)
{
    open_device(2ms);
    prepare();
    m_fx.camera.pause_frames(true);
    log_capture logs(400);
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    // 210 waits pass the last message at 200 and make 273 lines: 210 time-outs, 52 short reports,
    // 10 long ones and the stop line. Wait 210 is a multiple of neither 4 nor 20, so once its line
    // is counted the whole list has been logged.
    const auto expected = timeout_lines(210);
    ASSERT_TRUE(eventually([&] { return logs.count("|Cam (123)| Timed out") >= 210; }, k_eventually));
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    const auto all = logs.lines();
    // The thread keeps timing out until it is stopped, so there may be more lines than expected
    // and only the leading ones are compared.
    ASSERT_GE(all.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(all[i].text, expected[i]) << "line " << i;
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, FramesDoNotResetTheTimeoutSum)
{
    // Short waits: the capture thread is held at the third time-out, so
    // nothing here races the length of a wait.
    open_device(20ms);
    prepare();
    m_fx.camera.pause_frames(true);
    log_capture logs;
    // The hold comes one time-out before the report that falls due at the fourth, with three waits
    // already in the sum.
    line_hold third_timeout("|Cam (123)| Timed out", 3);
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    ASSERT_TRUE(third_timeout.wait_reached(k_eventually));
    // A frame is ready before the capture thread waits again, so it takes
    // frames before any fourth time-out.
    m_fx.camera.pause_frames(false);
    ASSERT_TRUE(eventually([&] { return m_fx.camera.frames_delivered() >= 1; }, k_eventually));
    third_timeout.release();
    ASSERT_TRUE(eventually([&] { return m_fx.camera.call_count(VIDIOC_DQBUF) >= 3; }, k_eventually));
    // Frames have been dequeued by now; they must stop again or no fourth time-out would come.
    m_fx.camera.pause_frames(true);
    ASSERT_TRUE(
        eventually([&] { return logs.count("|Cam (123)| Timeout while waiting for new image buffer.") >= 1; },
                   k_eventually));
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    // The fourth time-out, the first after the frames, is reported at once.
    std::vector<std::string> texts;
    for (const auto& line : logs.lines())
        texts.push_back(line.text);
    // Three time-outs before the frames and one after them lead straight to the report as the
    // fifth line. Had the frames reset the sum, four new time-outs would be needed and the report
    // would be the eighth line.
    ASSERT_GE(texts.size(), 5U);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5),
              (std::vector<std::string>{"|Cam (123)| Timed out", "|Cam (123)| Timed out", "|Cam (123)| Timed out",
                                        "|Cam (123)| Timed out", "|Cam (123)| Timeout while waiting for new image buffer."}));
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, TriggerModeOnlyReportsTheTimedOutWaits)
{
    // The test counts on this control to put the device into trigger mode and asserts that before
    // it goes on.
    auto privacy = v4l2_sim::make_control(V4L2_CID_PRIVACY, "Privacy", 0, 1, 1, 1, V4L2_CTRL_TYPE_BOOLEAN);
    device_fixture fx(mono16_camera({privacy}), "/sim/device-test/trigger");
    const auto device = fx.make(2ms);
    ASSERT_TRUE(device->trigger_mode());
    ASSERT_TRUE(device->claim().has_value());
    ASSERT_TRUE(device->prepare_stream_channel().has_value());
    fx.camera.pause_frames(true);
    log_capture logs(200);
    ASSERT_TRUE(device->stream_channel_start().has_value());
    // By the cadence in timeout_lines, 40 waits would bring reports at every fourth wait and a
    // long-time message at the 20th, so the absence of both is due to the mode.
    ASSERT_TRUE(eventually([&] { return logs.count("|Cam (123)| Timed out") >= 40; }, k_eventually));
    ASSERT_TRUE(device->stream_channel_stop().has_value());
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.text, "|Cam (123)| Timed out");
    device->close_stream_channel();
}

TEST_F(CaptureTest, FailedStreamOnLeavesNoBuffersOnceTheChannelCloses)
{
    open_device();
    prepare();
    // One scripted step fails one call: the first start gets EIO and reports -1, while the start
    // after the channel was prepared again succeeds.
    m_fx.camera.script(VIDIOC_STREAMON, {v4l2_sim::script_step::fail(EIO)});
    log_capture logs;
    EXPECT_EQ(m_device->stream_channel_start().error(), driver_error(-1));
    EXPECT_FALSE(m_device->streaming());
    EXPECT_EQ(logs.count("|Cam (123)| stream NOT running!"), 1U);
    m_device->close_stream_channel();
    EXPECT_EQ(v4l2_sim::sim_camera::live_mappings(), 0U);
    // The driver holds no buffer, so the format can be applied again.
    auto& channel = prepare();
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    ASSERT_TRUE(take(channel).has_value());
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, StartStopCyclesLeaveNoMappingAndIdleStopDoesNothing)
{
    open_device();
    // Forgets the requests made by opening, so anything recorded after this would come from the
    // idle stop.
    m_fx.camera.clear_requests();
    ASSERT_TRUE(m_device->stream_channel_stop().has_value());
    EXPECT_TRUE(m_fx.camera.requests().empty());

    auto& channel = prepare();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(m_device->stream_channel_start().has_value());
        ASSERT_TRUE(take(channel).has_value());
        ASSERT_TRUE(m_device->stream_channel_stop().has_value());
        // Checked before the channel closes, so it is the stop itself that has to unmap the
        // buffers.
        EXPECT_EQ(v4l2_sim::sim_camera::live_mappings(), 0U);
    }
    m_device->close_stream_channel();
    EXPECT_FALSE(channel.open_info().has_value());
    EXPECT_FALSE(m_device->format_state()->stream_running());
}

TEST_F(CaptureTest, YuyvFramesAreDeliveredRawWithTheDriversImageSize)
{
    device_fixture yuyv(yuyv_camera(), "/sim/capture-test/yuyv0");
    // The device goes before the camera it streams from, however the test ends.
    struct release_device {
        // A reference to the fixture's own pointer, so the reset drops the device that m_device
        // holds and not just a copy. It is needed because m_device outlives the local camera.
        std::shared_ptr<v4l2drv::impl::v4l2_device>& device;
        ~release_device() { device.reset(); }
    } release{m_device};
    m_device = yuyv.make();
    ASSERT_TRUE(m_device->claim().has_value());
    auto& channel = prepare();
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    for (int i = 0; i < 3; ++i) {
        const auto frame = take(channel);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->header.payload_size, k_frame_bytes);
        // Raw YUYV is delivered with 0 as its format, where the Mono16 camera's frames carry
        // k_pfnc_mono16.
        EXPECT_EQ(frame->header.pixel_format, 0U);
        EXPECT_EQ(frame->header.width, 64U);
        EXPECT_TRUE(v4l2_sim::matches_counter_pattern(frame->payload));
    }
    m_device->close_stream_channel();
}

TEST_F(CaptureTest, ClosingTheChannelDuringCaptureStopsCaptureFirst)
{
    open_device();
    for (int cycle = 0; cycle < 3; ++cycle) {
        auto& channel = prepare();
        ASSERT_TRUE(m_device->stream_channel_start().has_value());
        ASSERT_TRUE(take(channel).has_value());
        // Called with capture running and no stop before it, so closing must end the thread and
        // release the mappings; the next cycle shows that the device can be prepared again.
        m_device->close_stream_channel();
        EXPECT_FALSE(m_device->streaming());
        EXPECT_FALSE(channel.open_info().has_value());
        EXPECT_EQ(v4l2_sim::sim_camera::live_mappings(), 0U);
    }
    // The device also stops a stream it is destroyed with.
    prepare();
    ASSERT_TRUE(m_device->stream_channel_start().has_value());
    // No stop and no close here: destroying the device has to do both, and the mapping count shows
    // that it did.
    m_device.reset();
    EXPECT_EQ(v4l2_sim::sim_camera::live_mappings(), 0U);
}

} // namespace
