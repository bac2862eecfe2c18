/*
 * Exercises device_node, the owner of one video device descriptor, against a simulated camera.
 * Each test claims the node, may script how the camera answers a request, and then checks the
 * result, the number of calls that reached the camera and the lines logged. Covered are retries,
 * claiming and closing, waiting, mapped buffers, unplugging and use from several threads. Tests
 * save errno right after the call they examine, because later calls may change it.
 */
#include "v4l2_device/device_node.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include "gds_helper/driver_error_category.h"
#include "support/log_capture.h"
#include "support/eventually.h"
#include "support/v4l2_sim/sim_camera.h"

namespace {

using test_support::log_capture;

using v4l2_sim::script_step;

// The tests below rely on these numbers; they are the kernel's ABI.
static_assert(VIDIOC_G_CTRL == 0xC008561B);
static_assert(VIDIOC_S_CTRL == 0xC008561C);
// A request number contains the size of its argument: 0x58 is 88 bytes, the size of v4l2_buffer on
// 64-bit targets, so these checks fix the ABI as well as the numbers.
static_assert(VIDIOC_REQBUFS == 0xC0145608 && VIDIOC_QBUF == 0xC058560F && VIDIOC_DQBUF == 0xC0585611);

// Errors of the node's own category. A failed open is different and carries the plain errno in the
// system category.
std::error_code node_driver_error(int code)
{
    return {code, get_driver_error_category()};
}

v4l2_sim::sim_config small_camera()
{
    v4l2_sim::sim_config config;
    config.formats = {{V4L2_PIX_FMT_GREY, {{64, 48, {{1, 200}}}}}};
    config.fourcc = V4L2_PIX_FMT_GREY;
    config.width = 64;
    config.height = 48;
    config.interval = {1, 200};
    // The range is -100 to 100 and the starting value is -1, negative on purpose for the sign
    // check on reads.
    config.controls = {v4l2_sim::make_control(V4L2_CID_BRIGHTNESS, "Brightness", -100, 100, 1, -1)};
    return config;
}

// The node is declared after the camera, so it is destroyed first and closes its descriptor while
// the camera still exists.
class DeviceNodeTest : public ::testing::Test {
protected:
    v4l2_sim::sim_camera m_camera{"/sim/node-test/video0", small_camera()};
    v4l2drv::device_node m_node{m_camera.path(), v4l2_sim::sim_camera::io()};
};

// Each step answers one call. When the steps run out, the camera answers normally, so two failing
// steps and a success make three calls.
struct retry_case {
    const char* name;
    std::vector<script_step> steps;
    std::size_t calls;
    std::int32_t value;         // when code is 0
    int code;                   // driver error, 0 for success
    const char* give_up_text;   // nullptr: nothing logged
};

// The first call and four repeats make five at most. EAGAIN, EINTR and ETIMEDOUT are repeated,
// while EINVAL and EIO end the loop at once. The give-up line appears when the loop ends in
// failure on the fourth or fifth call; EINVAL on the second stays quiet. Its number 3221771803 is
// VIDIOC_G_CTRL, 0xC008561B, in decimal. The last case returns 7 with errno still at EINTR: the
// return value decides about a repeat, and errno counts only after -1.
const retry_case k_retry_cases[] = {
    {"eintr_on_every_call", std::vector(5, script_step::fail(EINTR)), 5, 0, -1,
     "ioctl (3221771803) retried 4 times - giving up: Interrupted system call)\n"},
    {"eagain_twice_then_success", {script_step::fail(EAGAIN), script_step::fail(EAGAIN)}, 3, 0, 0, nullptr},
    {"einval_at_once", {script_step::fail(EINVAL)}, 1, 0, -1, nullptr},
    {"etimedout_then_einval", {script_step::fail(ETIMEDOUT), script_step::fail(EINVAL)}, 2, 0, -1, nullptr},
    {"four_eintr_then_success", std::vector(4, script_step::fail(EINTR)), 5, 0, 0, nullptr},
    {"mixed_transients_then_eio_on_fourth_call",
     {script_step::fail(EAGAIN), script_step::fail(ETIMEDOUT), script_step::fail(EINTR), script_step::fail(EIO)}, 4,
     0, -1, "ioctl (3221771803) retried 4 times - giving up: Input/output error)\n"},
    {"positive_result", {script_step::value(3)}, 1, 3, 0, nullptr},
    {"positive_result_with_stale_eintr_is_not_repeated", {script_step::value(7, EINTR)}, 1, 7, 0, nullptr},
};

class DeviceNodeRetryTest : public DeviceNodeTest, public ::testing::WithParamInterface<retry_case> {};

TEST_P(DeviceNodeRetryTest, RepeatsOnlyTransientFailuresAndGivesUpAfterFiveCalls)
{
    const auto& param = GetParam();
    ASSERT_TRUE(m_node.claim().has_value());
    m_camera.script(VIDIOC_G_CTRL, param.steps);
    // Starts after the claim, so only lines logged by the request are seen.
    log_capture logs;

    v4l2_control control{.id = V4L2_CID_BRIGHTNESS, .value = 0};
    const auto result = m_node.ioctl(VIDIOC_G_CTRL, &control);

    EXPECT_EQ(m_camera.call_count(VIDIOC_G_CTRL), param.calls);
    if (param.code == 0) {
        ASSERT_TRUE(result.has_value());
        // A positive return value is handed on unchanged and not reduced to plain success.
        EXPECT_EQ(*result, param.value);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), node_driver_error(param.code));
    }
    if (param.give_up_text == nullptr) {
        EXPECT_TRUE(logs.lines().empty());
    } else {
        ASSERT_EQ(logs.lines().size(), 1U);
        EXPECT_EQ(logs.lines()[0], (log_capture::line{spdlog::level::err, param.give_up_text}));
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, DeviceNodeRetryTest, ::testing::ValuesIn(k_retry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// On a non-blocking node EAGAIN from a dequeue is the answer "no buffer is
// done now": asking again at once would get the same answer, and it is no
// failure to report.
TEST_F(DeviceNodeTest, DequeueThatFindsNoBufferAnswersAtOnceAndQuietly)
{
    ASSERT_TRUE(m_node.claim().has_value());
    // Five failures are scripted although one call is expected, so if the dequeue were repeated it
    // would meet EAGAIN again and show up in the call count.
    m_camera.script(VIDIOC_DQBUF, std::vector(5, script_step::fail(EAGAIN)));
    log_capture logs;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    const auto result = m_node.ioctl(VIDIOC_DQBUF, &buf);
    const int err = errno;
    ASSERT_FALSE(result.has_value());
    // The error code is the same -1 as for other failed requests. A caller tells "no buffer yet"
    // from a real failure by errno, so the node must leave it intact.
    EXPECT_EQ(result.error(), node_driver_error(-1));
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(m_camera.call_count(VIDIOC_DQBUF), 1U);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DeviceNodeTest, FailedRequestLeavesErrnoOfTheLastCall)
{
    ASSERT_TRUE(m_node.claim().has_value());
    m_camera.script(VIDIOC_S_CTRL, {script_step::fail(EPERM)});
    const auto result = m_node.set_ctrl(V4L2_CID_BRIGHTNESS, 5);
    const int err = errno;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), node_driver_error(-1));
    EXPECT_EQ(err, EPERM);
}

TEST_F(DeviceNodeTest, ControlsReadSignExtendedAndWriteThrough)
{
    ASSERT_TRUE(m_node.claim().has_value());
    const auto value = m_node.get_ctrl(V4L2_CID_BRIGHTNESS);
    ASSERT_TRUE(value.has_value());
    // The kernel structure holds a signed 32-bit value. Widened without its sign, -1 would read as
    // 4294967295.
    EXPECT_EQ(*value, std::int64_t{-1});

    ASSERT_TRUE(m_node.set_ctrl(V4L2_CID_BRIGHTNESS, 42).has_value());
    EXPECT_EQ(m_camera.control_value(V4L2_CID_BRIGHTNESS), 42);

    // The driver clamps an integer out of range instead of refusing it.
    EXPECT_TRUE(m_node.set_ctrl(V4L2_CID_BRIGHTNESS, 1000).has_value());
    EXPECT_EQ(m_camera.control_value(V4L2_CID_BRIGHTNESS), 100);

    m_camera.script(VIDIOC_S_CTRL, {v4l2_sim::script_step::fail(EIO)});
    const auto refused = m_node.set_ctrl(V4L2_CID_BRIGHTNESS, 7);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), node_driver_error(-1));
    // Still the clamped 100 from before: the refused write of 7 did not reach the control.
    EXPECT_EQ(m_camera.control_value(V4L2_CID_BRIGHTNESS), 100);
}

TEST_F(DeviceNodeTest, SecondClaimIsRefusedAndKeepsTheFirstDescriptor)
{
    ASSERT_TRUE(m_node.claim().has_value());
    log_capture logs;
    const auto again = m_node.claim();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), node_driver_error(-4));
    EXPECT_EQ(logs.lines(), (std::vector<log_capture::line>{{spdlog::level::warn, "Device already claimed."}}));
    // A second open would leave two descriptors here, and replacing the first would leak it. The
    // read below shows that the first one still works.
    EXPECT_EQ(m_camera.open_descriptors(), 1U);
    EXPECT_TRUE(m_node.get_ctrl(V4L2_CID_BRIGHTNESS).has_value());
}

TEST_F(DeviceNodeTest, FailedOpenLeavesTheNodeUnclaimedSoALaterClaimWorks)
{
    m_camera.set_open_errno(EACCES);
    const auto failed = m_node.claim();
    ASSERT_FALSE(failed.has_value());
    // The reason for a failed open reaches the caller as it is, here EACCES, so it can be told
    // from a node that is already claimed.
    EXPECT_EQ(failed.error(), std::error_code(EACCES, std::system_category()));
    EXPECT_FALSE(m_node.claimed());

    m_camera.set_open_errno(0);
    EXPECT_TRUE(m_node.claim().has_value());
    EXPECT_TRUE(m_node.claimed());
}

// Close may be called at any time, including before the first claim and twice in a row. The
// descriptor count is checked in each round, so a leak of one per round would be noticed.
TEST_F(DeviceNodeTest, CloseAlwaysSucceedsAndClaimAndCloseAlternate)
{
    EXPECT_TRUE(m_node.close().has_value());   // never claimed
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(m_node.claim().has_value());
        EXPECT_EQ(m_camera.open_descriptors(), 1U);
        EXPECT_TRUE(m_node.close().has_value());
        EXPECT_TRUE(m_node.close().has_value());
        EXPECT_FALSE(m_node.claimed());
        EXPECT_EQ(m_camera.open_descriptors(), 0U);
    }
}

TEST_F(DeviceNodeTest, DestructionClosesTheDescriptor)
{
    {
        v4l2drv::device_node node(m_camera.path(), v4l2_sim::sim_camera::io());
        ASSERT_TRUE(node.claim().has_value());
        EXPECT_EQ(m_camera.open_descriptors(), 1U);
    }
    EXPECT_EQ(m_camera.open_descriptors(), 0U);
}

TEST_F(DeviceNodeTest, UnclaimedNodeIssuesNoRequestAndSelectsOnNothing)
{
    v4l2_control control{.id = V4L2_CID_BRIGHTNESS, .value = 0};
    const auto result = m_node.ioctl(VIDIOC_G_CTRL, &control);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), node_driver_error(-12));
    // The refusal comes from the node itself; the camera saw no request at all.
    EXPECT_TRUE(m_camera.requests().empty());

    timeval timeout{0, 0};
    const auto waited = m_node.select(&timeout);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), node_driver_error(-12));
}

TEST_F(DeviceNodeTest, SelectTimesOutQuietlyWithoutAFrame)
{
    ASSERT_TRUE(m_node.claim().has_value());
    log_capture logs;
    // A zero limit only asks for the state at this moment, and 20000 microseconds makes a real
    // wait. Both end with the timeout code -5.
    for (const timeval limit : {timeval{0, 0}, timeval{0, 20000}}) {
        timeval timeout = limit;
        const auto waited = m_node.select(&timeout);
        ASSERT_FALSE(waited.has_value());
        EXPECT_EQ(waited.error(), node_driver_error(-5));
        // The remaining time is written back as select does on Linux, so a caller must set the
        // timeval again before each wait.
        EXPECT_EQ(timeout.tv_sec, 0);
        EXPECT_EQ(timeout.tv_usec, 0);
    }
    EXPECT_TRUE(logs.lines().empty());
    // A null timeout is refused at once. It does not mean waiting without limit, as it does for
    // the system call.
    EXPECT_FALSE(m_node.select(nullptr).has_value());
}

// Buffers through the node: allocate, map, queue, stream, wait and dequeue.
TEST_F(DeviceNodeTest, SelectWakesWhenAFrameIsReadyInAMappedBuffer)
{
    ASSERT_TRUE(m_node.claim().has_value());
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_TRUE(m_node.ioctl(VIDIOC_REQBUFS, &req).has_value());
    // The driver may grant another number of buffers than asked for and writes it back into count,
    // which the loop below relies on.
    ASSERT_EQ(req.count, 2U);

    std::vector<gds_helper::unique_mapping> maps;
    for (std::uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // Fills in the length and the offset that the mapping needs.
        ASSERT_TRUE(m_node.ioctl(VIDIOC_QUERYBUF, &buf).has_value());
        auto map = m_node.mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, buf.m.offset);
        ASSERT_TRUE(map.has_value());
        // The mapping is kept at the position of its buffer index, which is how a dequeued buffer
        // finds its memory later.
        maps.push_back(std::move(*map));
        ASSERT_TRUE(m_node.ioctl(VIDIOC_QBUF, &buf).has_value());
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_TRUE(m_node.ioctl(VIDIOC_STREAMON, &type).has_value());

    // Starts at -1 so that a first frame with sequence 0 passes. The type is 64-bit and signed,
    // because the driver's counter is an unsigned 32-bit number.
    std::int64_t last_sequence = -1;
    for (int frame_no = 0; frame_no < 3; ++frame_no) {
        timeval timeout{30, 0};
        ASSERT_TRUE(m_node.select(&timeout).has_value());
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        ASSERT_TRUE(m_node.ioctl(VIDIOC_DQBUF, &buf).has_value());
        ASSERT_LT(buf.index, maps.size());
        // GREY has one byte per pixel, so a full frame is 64 * 48 = 3072 bytes.
        ASSERT_EQ(buf.bytesused, 64U * 48U);
        const auto frame = maps[buf.index].bytes().first(buf.bytesused);
        EXPECT_EQ(v4l2_sim::stamped_sequence(frame), buf.sequence);
        EXPECT_TRUE(v4l2_sim::matches_counter_pattern(frame));
        // Larger, but not necessarily by one, so frames dropped on a slow machine do not fail the
        // test.
        EXPECT_GT(std::int64_t{buf.sequence}, last_sequence);
        last_sequence = buf.sequence;
        // Three frames pass through two buffers, so each must go back to the driver or the third
        // frame would find none to fill.
        ASSERT_TRUE(m_node.ioctl(VIDIOC_QBUF, &buf).has_value());
    }

    ASSERT_TRUE(m_node.ioctl(VIDIOC_STREAMOFF, &type).has_value());
    // Like vb2 after a stop: the node stays readable, so a waiter wakes, and
    // a dequeue is refused as one on a queue that does not stream.
    timeval timeout{0, 0};
    EXPECT_TRUE(m_node.select(&timeout).has_value());
    v4l2_buffer after_stop{};
    after_stop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    after_stop.memory = V4L2_MEMORY_MMAP;
    EXPECT_FALSE(m_node.ioctl(VIDIOC_DQBUF, &after_stop).has_value());
    EXPECT_EQ(errno, EINVAL);
    // The mappings are dropped before a request for 0 buffers frees the memory behind them.
    maps.clear();
    req.count = 0;
    EXPECT_TRUE(m_node.ioctl(VIDIOC_REQBUFS, &req).has_value());
}

TEST_F(DeviceNodeTest, UnplugWakesAWaiterAndFailsEveryRequest)
{
    ASSERT_TRUE(m_node.claim().has_value());
    // The unplug may come before or during the wait. Both must end it, so no synchronization is
    // needed; the long timeout makes a missed wake-up fail instead of passing by chance.
    std::jthread waiter([&] {
        timeval timeout{30, 0};
        // The wait itself succeeds, since the node counts as ready. It is the next request that
        // reveals the loss with ENODEV.
        EXPECT_TRUE(m_node.select(&timeout).has_value());
    });
    m_camera.unplug();
    waiter.join();
    const auto result = m_node.get_ctrl(V4L2_CID_BRIGHTNESS);
    const int err = errno;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(err, ENODEV);
    EXPECT_TRUE(m_node.close().has_value());
    EXPECT_FALSE(m_node.claim().has_value());
}

TEST_F(DeviceNodeTest, MmapOfAnOffsetWithoutBufferFailsWithItsMessage)
{
    ASSERT_TRUE(m_node.claim().has_value());
    log_capture logs;
    // No buffers were requested, so no offset belongs to one.
    const auto map = m_node.mmap(nullptr, 4096, PROT_READ, MAP_SHARED, 0x100000);
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error(), node_driver_error(-1));
    EXPECT_EQ(logs.lines(), (std::vector<log_capture::line>{{spdlog::level::err, "Unable to mmap memory."}}));
}

// A poll that is interrupted once, then fails for real.
std::atomic<int> g_poll_calls{0};
int interrupted_then_failing_poll(pollfd*, nfds_t, int)
{
    // fetch_add returns the old count: the first call sees 0 and fails with EINTR, and later ones
    // fail with ENOMEM.
    errno = g_poll_calls.fetch_add(1) == 0 ? EINTR : ENOMEM;
    return -1;
}

TEST_F(DeviceNodeTest, SelectRepeatsAfterAnInterruptionAndReportsOtherFailures)
{
    // A copy, so replacing poll does not affect other tests that use the simulated calls.
    v4l2drv::sys_io io = v4l2_sim::sim_camera::io();
    io.poll = interrupted_then_failing_poll;
    v4l2drv::device_node node(m_camera.path(), io);
    ASSERT_TRUE(node.claim().has_value());
    g_poll_calls = 0;
    log_capture logs;
    timeval timeout{1, 0};
    const auto waited = node.select(&timeout);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), node_driver_error(-2));
    // One call for the interruption and one for the real failure, so ENOMEM is not repeated.
    EXPECT_EQ(g_poll_calls.load(), 2);
    EXPECT_EQ(logs.lines(), (std::vector<log_capture::line>{
                                {spdlog::level::err, "Error during select. errno: 12 (Cannot allocate memory)"}}));
}

TEST_F(DeviceNodeTest, RequestsFromManyThreadsNeverOverlapOnTheDescriptor)
{
    ASSERT_TRUE(m_node.claim().has_value());
    // Each request is made to last longer, so that threads without a common lock would almost
    // surely meet inside the camera.
    m_camera.set_ioctl_delay(std::chrono::microseconds(200));
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 25; ++i)
                    if (!m_node.get_ctrl(V4L2_CID_BRIGHTNESS))
                        failures.fetch_add(1);
            });
    }
    // The threads have been joined at the end of the block above, so the counters are final: 4
    // threads with 25 reads each make 100 calls, and none was repeated.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m_camera.call_count(VIDIOC_G_CTRL), 100U);
    EXPECT_EQ(m_camera.overlaps(), 0U);
}

// The camera's check itself: requests that bypass the node do overlap.
TEST_F(DeviceNodeTest, CameraCountsRequestsThatOverlapOnOneDescriptor)
{
    const auto& io = v4l2_sim::sim_camera::io();
    // Opened directly, past the node and its serialization, to prove that a zero overlap count in
    // the test above means something.
    const int fd = io.open(m_camera.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    m_camera.set_ioctl_delay(std::chrono::milliseconds(2));
    std::atomic<bool> done{false};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                while (!done.load()) {
                    v4l2_control control{.id = V4L2_CID_BRIGHTNESS, .value = 0};
                    (void)io.ioctl(fd, VIDIOC_G_CTRL, &control);
                }
            });
        // EXPECT and not ASSERT: a failed wait must still reach the next line, because the threads
        // stop only when done is set and leaving the block joins them.
        EXPECT_TRUE(test_support::eventually([&] { return m_camera.overlaps() > 0; }, std::chrono::seconds(30)));
        done = true;
    }
    EXPECT_EQ(io.close(fd), 0);
}

} // namespace
