// The simulated camera's late controls, on which the end-to-end scenes of
// the automatic functions rely: a written control reads back at once, and
// acts on the frames only from the chosen number of frames after the next
// one on.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "support/v4l2_sim/sim_camera.h"

namespace {

constexpr std::uint32_t k_control = V4L2_CID_GAIN;

// The control's value as it acted on each drawn frame, by sequence.
struct recording_pattern final : v4l2_sim::frame_pattern {
    void fill(std::span<std::byte>, const v4l2_sim::frame_desc& desc, std::uint64_t sequence) override
    {
        std::lock_guard lock(mutex);
        seen[sequence] = v4l2_sim::acting_control(desc, k_control).value_or(-1);
    }
    std::size_t seen_from(std::uint64_t sequence)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::distance(seen.lower_bound(sequence), seen.end()));
    }
    std::mutex mutex;
    std::map<std::uint64_t, std::int32_t> seen;
};

class SimControlDelay : public testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override
    {
        v4l2_sim::sim_config config;
        config.formats = {{V4L2_PIX_FMT_GREY, {{16, 16, {{1, 1000}}}}}};
        config.width = 16;
        config.height = 16;
        config.interval = {1, 1000};
        config.controls = {v4l2_sim::make_control(k_control, "Gain", 0, 100, 1, 0)};
        config.control_delay_frames = GetParam();
        m_camera = std::make_unique<v4l2_sim::sim_camera>(
            "/sim/control-delay/video" + std::to_string(GetParam()), config);
        m_camera->set_pattern(m_pattern);
        m_fd = io().open(m_camera->path().c_str(), O_RDWR);
        ASSERT_GE(m_fd, 0);
        v4l2_requestbuffers request{};
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(io().ioctl(m_fd, VIDIOC_REQBUFS, &request), 0);
        for (std::uint32_t i = 0; i < request.count; ++i)
            ASSERT_TRUE(queue(i));
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(io().ioctl(m_fd, VIDIOC_STREAMON, &type), 0);
    }

    void TearDown() override
    {
        if (m_fd >= 0)
            io().close(m_fd);
    }

    static const v4l2drv::sys_io& io() { return v4l2_sim::sim_camera::io(); }

    bool queue(std::uint32_t index)
    {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        return io().ioctl(m_fd, VIDIOC_QBUF, &buffer) == 0;
    }

    // Takes frames and gives their buffers back until `count` frames from
    // `sequence` on were drawn; false when none comes within the bound.
    bool draw_from(std::uint64_t sequence, std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_pattern->seen_from(sequence) < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd ready{m_fd, POLLIN, 0};
            if (io().poll(&ready, 1, 100) <= 0)
                continue;
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (io().ioctl(m_fd, VIDIOC_DQBUF, &buffer) == 0 && !queue(buffer.index))
                return false;
        }
        return true;
    }

    std::unique_ptr<v4l2_sim::sim_camera> m_camera;
    std::shared_ptr<recording_pattern> m_pattern = std::make_shared<recording_pattern>();
    int m_fd = -1;
};

TEST_P(SimControlDelay, WrittenControlActsFromTheChosenFrameOn)
{
    const std::uint32_t delay = GetParam();
    ASSERT_TRUE(draw_from(0, 3));
    // While paused no frame is counted, so the next frame's sequence is known.
    m_camera->pause_frames(true);
    const std::uint64_t next = m_camera->frames_delivered() + m_camera->frames_dropped();
    v4l2_control written{k_control, 42};
    ASSERT_EQ(io().ioctl(m_fd, VIDIOC_S_CTRL, &written), 0);
    v4l2_control read{k_control, 0};
    ASSERT_EQ(io().ioctl(m_fd, VIDIOC_G_CTRL, &read), 0);
    EXPECT_EQ(read.value, 42);
    m_camera->pause_frames(false);
    ASSERT_TRUE(draw_from(next, delay + 3));

    std::lock_guard lock(m_pattern->mutex);
    for (const auto& [sequence, value] : m_pattern->seen)
        EXPECT_EQ(value, sequence < next + delay ? 0 : 42)
            << "frame " << sequence << ", written before " << next;
}

INSTANTIATE_TEST_SUITE_P(Delays, SimControlDelay, testing::Values(0u, 1u, 3u),
                         [](const auto& info) { return "late_" + std::to_string(info.param); });

} // namespace
