// The per-frame software step on a buffer of the test's own, with an
// in-memory software-property block in the service's default state.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gds_gentl_producer/image_transform_state.h"
#include "gds_shared/run_tagged_word.h"
#include "gds_shared/shm_software_properties.h"
#include "gentl_producer/Buffer.h"
#include "support/soft_prop_requests.h"

namespace {

using gds_producer::stream_drop_counters;
using gds_producer::transform_settings;
using gds_shared::shm_software_properties;

constexpr std::uint32_t k_step_mono8 = 0x01080001;
constexpr std::uint32_t k_step_bayer_rg8 = 0x01080009;
constexpr std::uint32_t k_step_raw = 0;
constexpr std::size_t k_step_width = 64;
constexpr std::size_t k_step_height = 32;
constexpr std::size_t k_step_frame_bytes = k_step_width * k_step_height;

// A consumer buffer of exactly `size` bytes holding one 8-bit frame of
// `k_step_width` x `k_step_height`, its pixels `value`, or a red tint for Bayer.
struct step_frame {
    step_frame(std::uint32_t pixel_format, std::uint8_t value, std::size_t size = k_step_frame_bytes,
               std::size_t filled = k_step_frame_bytes)
        : memory(size), buffer(memory.data(), memory.size(), nullptr, true)
    {
        for (std::size_t i = 0; i < memory.size(); ++i)
            memory[i] = value;
        GenTL::Producer::Buffer::frame_fields fields;
        fields.frame_id = 10;
        fields.width = k_step_width;
        fields.height = k_step_height;
        fields.pixel_format = pixel_format;
        fields.data_size = filled;
        fields.payload_status = GenTL::Producer::Buffer::k_payload_complete;
        buffer.set_frame(fields);
        buffer.set_size_filled(filled);
        original = memory;
    }

    void set_frame_id(std::uint64_t id)
    {
        auto fields = buffer.frame();
        fields.frame_id = id;
        buffer.set_frame(fields);
    }

    bool changed() const { return memory != original; }
    // The overlay starts below line 18, so only a transform touches line 0.
    bool first_line_changed() const
    {
        return !std::equal(memory.begin(), memory.begin() + k_step_width, original.begin());
    }

    std::vector<std::uint8_t> memory;
    GenTL::Producer::Buffer buffer;
    std::vector<std::uint8_t> original;
};

class TransformStep : public ::testing::Test {
protected:
    TransformStep()
    {
        block = gds_shared::init_software_properties(memory);
        state = std::make_unique<gds_producer::image_transform_state>(block, [this] {
            ++settings_reads;
            return settings;
        });
    }

    bool step(step_frame& frame) { return gds_producer::apply_software_transform_props(*state, frame.buffer, {}); }

    alignas(8) std::array<std::byte, gds_shared::k_software_property_block_size> memory{};
    shm_software_properties* block = nullptr;
    transform_settings settings;
    int settings_reads = 0;
    std::unique_ptr<gds_producer::image_transform_state> state;
};

TEST_F(TransformStep, BlockIsInItsDefaultStateAndAsksForNothing)
{
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(state->needs_transform());
}

// ---- whether a frame is sampled and transformed

struct run_case {
    const char* name;
    std::uint32_t pixel_format;
    std::function<void(shm_software_properties&)> setup;
    bool transformed;
    bool posts;
    bool overlay = false;
};

class RunDecision : public TransformStep, public ::testing::WithParamInterface<run_case> {};

TEST_P(RunDecision, FrameAndBlockFollowTheSettings)
{
    const auto& c = GetParam();
    c.setup(*block);
    step_frame frame(c.pixel_format, 96);
    EXPECT_EQ(step(frame), c.posts);
    EXPECT_EQ(frame.first_line_changed(), c.transformed);
    EXPECT_EQ(frame.changed(), c.transformed || c.overlay);
    if (!c.posts) {
        EXPECT_EQ(test_support::waiting_float(block->exposure_time_request), -1.0f);
        EXPECT_EQ(test_support::waiting_float(block->balance_ratio_red_request), -1.0f);
    }
}

const run_case k_run_cases[] = {
    {"TransformOffWithOverlayOn", k_step_mono8,
     [](shm_software_properties& b) {
         b.software_transform_enable = 0;
         b.show_debug_overlay = std::uint64_t{1} << 40; // only the high word set
         b.gamma = 2.0f;
         b.exposure_auto = 1;
     },
     false, false, true},
    {"OverlayOnTopOfTheTransform", k_step_mono8,
     [](shm_software_properties& b) {
         b.show_debug_overlay = 1;
         b.gamma = 2.0f;
     },
     true, false, true},
    {"NeutralParameters", k_step_mono8, [](shm_software_properties& b) { b.hue = 0.0f; }, false, false},
    {"NotANumberCountsAsNeutral", k_step_mono8,
     [](shm_software_properties& b) {
         b.gamma = std::numeric_limits<float>::quiet_NaN();
         b.saturation = std::numeric_limits<float>::quiet_NaN();
     },
     false, false},
    {"OneChangedParameter", k_step_mono8, [](shm_software_properties& b) { b.gamma = 2.0f; }, true, false},
    {"SoftwareWhiteBalanceNeutralRatios", k_step_bayer_rg8,
     [](shm_software_properties& b) { b.balance_ratio_software_applied = 1; }, false, false},
    {"SoftwareWhiteBalanceApplied", k_step_bayer_rg8,
     [](shm_software_properties& b) {
         b.balance_ratio_software_applied = 1;
         b.balance_ratio_red = 2.0f;
     },
     true, false},
    {"CameraRatiosAreNotAppliedBySoftware", k_step_bayer_rg8,
     [](shm_software_properties& b) { b.balance_ratio_red = 2.0f; }, false, false},
    // A grey frame is balanced at once: the one-push ends on the first pass,
    // and its end alone wakes the service, though the ratios stay here.
    {"OnceDoneWithSoftwareRatios", k_step_bayer_rg8,
     [](shm_software_properties& b) {
         b.balance_ratio_software_applied = 1;
         b.balance_white_auto_once = 1;
     },
     false, true},
    {"PixelFormatZero", k_step_raw,
     [](shm_software_properties& b) {
         b.gamma = 2.0f;
         b.exposure_auto = 1;
         b.balance_white_auto_continuous = 1;
     },
     false, false},
};

INSTANTIATE_TEST_SUITE_P(Table, RunDecision, ::testing::ValuesIn(k_run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransformStep, OnceDoneIsMarkedInTheBlock)
{
    block->balance_ratio_software_applied = 1;
    block->balance_white_auto_once = 1;
    step_frame frame(k_step_bayer_rg8, 96);
    EXPECT_TRUE(step(frame));
    EXPECT_TRUE(test_support::word_waits(block->balance_white_auto_once_done));
    EXPECT_EQ(test_support::waiting_float(block->balance_ratio_red_request), -1.0f);
}

// ---- requests into the block

TEST_F(TransformStep, DarkFrameRequestsALongerExposure)
{
    block->exposure_auto = 1;
    block->exposure_time = 1000.0f;
    block->exposure_auto_lower_limit = 100.0f;
    block->exposure_auto_upper_limit_auto = 0;
    block->exposure_auto_upper_limit = 30000.0f;
    step_frame frame(k_step_mono8, 10);
    EXPECT_TRUE(step(frame));
    EXPECT_GT(test_support::waiting_float(block->exposure_time_request), 1000.0f);
    EXPECT_LE(test_support::waiting_float(block->exposure_time_request), 30000.0f);
    EXPECT_EQ(test_support::waiting_float(block->gain_request), -1.0f);
    EXPECT_EQ(test_support::waiting_integer(block->iris_request), -1);
    EXPECT_FALSE(frame.changed());
}

TEST_F(TransformStep, CameraWhiteBalanceIsRequestedFromTheService)
{
    block->balance_white_auto_once = 1;
    step_frame frame(k_step_bayer_rg8, 96);
    EXPECT_TRUE(step(frame));
    EXPECT_FLOAT_EQ(test_support::waiting_float(block->balance_ratio_red_request), 1.0f);
    EXPECT_FLOAT_EQ(test_support::waiting_float(block->balance_ratio_green_request), 1.0f);
    EXPECT_FLOAT_EQ(test_support::waiting_float(block->balance_ratio_blue_request), 1.0f);
    EXPECT_TRUE(test_support::word_waits(block->balance_white_auto_once_done));
}

// Each request and completion carries the run of its function that the
// pass read when it began, so that the service can tell a pass that began
// before a mode write from one after it. No run changes during these
// passes: the service's tests hold a pass while a client writes the mode.
TEST_F(TransformStep, RequestsCarryTheRunTheirPassBeganUnder)
{
    block->exposure_auto = 1;
    block->exposure_time = 1000.0f;
    block->exposure_auto_lower_limit = 100.0f;
    block->exposure_auto_upper_limit_auto = 0;
    block->exposure_auto_upper_limit = 30000.0f;
    block->exposure_auto_run = 7;
    block->balance_white_auto_once = 1;
    block->balance_white_auto_run = 0x80000001u;
    step_frame dark(k_step_bayer_rg8, 10);
    EXPECT_TRUE(step(dark));
    ASSERT_TRUE(test_support::word_waits(block->exposure_time_request));
    EXPECT_EQ(test_support::waiting_run(block->exposure_time_request), 7u);
    for (const auto* field : {&block->balance_ratio_red_request, &block->balance_ratio_green_request,
                              &block->balance_ratio_blue_request, &block->balance_white_auto_once_done}) {
        ASSERT_TRUE(test_support::word_waits(*field));
        EXPECT_EQ(test_support::waiting_run(*field), 0x80000001u);
    }

    block->exposure_auto = 0;
    block->balance_white_auto_once = 0;
    block->gain_auto = 1;
    block->gain = 6.0f;
    block->gain_auto_lower_limit = 0.0f;
    block->gain_auto_upper_limit = 24.0f;
    block->gain_auto_run = 12;
    block->iris_auto = 1;
    block->iris = 50;
    block->iris_min = 24;
    block->iris_max = 60;
    block->iris_auto_run = 3;
    // One value moves per pass: brighter by the gain first, then the iris.
    step_frame bright(k_step_mono8, 250);
    EXPECT_TRUE(step(bright));
    ASSERT_TRUE(test_support::word_waits(block->gain_request));
    EXPECT_EQ(test_support::waiting_run(block->gain_request), 12u);
    block->gain = 0.0f;
    // The image is judged again once the new gain shows and the camera had
    // frames to apply it.
    step_frame again(k_step_mono8, 250);
    bool posted = false;
    for (std::uint64_t id = 11; id <= 20 && !posted; ++id) {
        again.set_frame_id(id);
        posted = step(again);
    }
    EXPECT_TRUE(posted);
    ASSERT_TRUE(test_support::word_waits(block->iris_request));
    EXPECT_EQ(test_support::waiting_run(block->iris_request), 3u);
}

// A gain pass over a too bright frame with id 10, and the frames after it,
// with the gain the block shows left where it was: whether the service
// took the request decides whether it counts as kept back by the camera.
class TransformStepBrightnessWait : public TransformStep, public ::testing::WithParamInterface<bool> {};

TEST_P(TransformStepBrightnessWait, ARequestThatNeverShowsIsNotAskedForAtOnce)
{
    const bool taken = GetParam();
    block->gain_auto = 1;
    block->gain = 6.0f;
    block->gain_auto_lower_limit = 0.0f;
    block->gain_auto_upper_limit = 24.0f;
    step_frame bright(k_step_mono8, 250);
    ASSERT_TRUE(step(bright));
    ASSERT_TRUE(test_support::word_waits(block->gain_request));
    const double first = test_support::waiting_float(block->gain_request);
    if (taken)
        gds_shared::drop_tagged_word(block->gain_request);
    // Frames the camera may still show with the old gain: judged by no pass.
    for (std::uint64_t id = 11; id < 20; ++id) {
        bright.set_frame_id(id);
        EXPECT_FALSE(step(bright)) << "frame " << id;
    }
    // Later the image is judged again: a request still waiting was not yet
    // the camera's to refuse and is asked for again; a taken one that left
    // the gain where it was is not: the camera's next value lies beyond it,
    // and the gain goes there (here the range's end).
    bool posted = false;
    for (std::uint64_t id = 20; id < 40 && !posted; ++id) {
        bright.set_frame_id(id);
        posted = step(bright);
    }
    ASSERT_TRUE(posted);
    ASSERT_TRUE(test_support::word_waits(block->gain_request));
    const double second = test_support::waiting_float(block->gain_request);
    if (taken) {
        EXPECT_LT(second, first) << "asked for " << first << " dB, then " << second << " dB";
    } else {
        EXPECT_NEAR(second, first, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(TakenOrNot, TransformStepBrightnessWait, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "taken" : "still_waiting"; });

// A pass may end only after a client switched the balance Off and set
// ratios of its own; only the service can tell, so the ratios this step
// applies itself are requested like a camera's, and the block's stay.
TEST_F(TransformStep, SoftwareWhiteBalanceIsRequestedAndLeavesTheRatiosToTheService)
{
    block->balance_ratio_software_applied = 1;
    block->balance_white_auto_continuous = 1;
    step_frame frame(k_step_bayer_rg8, 96);
    for (std::size_t y = 0; y < k_step_height; y += 2)
        for (std::size_t x = 0; x < k_step_width; x += 2)
            frame.memory[y * k_step_width + x] = 48; // the red sites of "RGGB": half the rest
    EXPECT_TRUE(step(frame));
    EXPECT_GT(test_support::waiting_float(block->balance_ratio_red_request), 1.0f);
    EXPECT_GE(test_support::waiting_float(block->balance_ratio_green_request), 1.0f);
    EXPECT_GE(test_support::waiting_float(block->balance_ratio_blue_request), 1.0f);
    EXPECT_EQ(block->balance_ratio_red, 1.0f);
    EXPECT_EQ(block->balance_ratio_green, 1.0f);
    EXPECT_EQ(block->balance_ratio_blue, 1.0f);
}

// The service marks the search running together with its request; the
// step only takes the request and leaves the mark to the service.
TEST_F(TransformStep, FocusRequestIsTakenOnce)
{
    block->focus_auto_running = 1;
    block->focus_auto_once_request = 1;
    block->focus_auto_upper_limit = 1000;
    step_frame frame(k_step_mono8, 96);
    (void)step(frame);
    EXPECT_EQ(block->focus_auto_once_request, 0u);
    EXPECT_EQ(block->focus_auto_running, 1u);
}

// ---- settings read for every frame

TEST_F(TransformStep, DeviceSettingsAreReadForEveryFrame)
{
    block->gamma = 2.0f;
    struct expected_settings {
        std::uint32_t optimization_level;
        std::uint32_t max_concurrency;
        std::int32_t feature_mask;
    };
    const expected_settings rounds[] = {{1, 1, 0x1}, {2, 3, 0xF}, {3, 2, 0}, {0, 0, 0}, {7, 1, 0}};
    int frames = 0;
    for (const auto& round : rounds) {
        settings.optimization_level = round.optimization_level;
        settings.max_concurrency = round.max_concurrency;
        step_frame frame(k_step_mono8, 96);
        frame.set_frame_id(static_cast<std::uint64_t>(++frames));
        (void)step(frame);
        EXPECT_EQ(state->pipe_parameters().feature_mask, round.feature_mask) << round.optimization_level;
        EXPECT_EQ(state->pipe_parameters().max_concurrency, static_cast<std::int32_t>(round.max_concurrency));
        const std::uint64_t concurrency = round.max_concurrency != 0 ? round.max_concurrency
                                                                     : state->pipeline().pool().default_concurrency();
        EXPECT_EQ(state->pipeline().pool().effective_concurrency(), concurrency);
        if (round.feature_mask != 0) {
            EXPECT_EQ(state->pipeline().active_feature_mask() & ~static_cast<std::uint32_t>(round.feature_mask), 0u);
        }
    }
    EXPECT_EQ(settings_reads, frames);
}

TEST_F(TransformStep, BlockFieldsAreReadForEveryFrame)
{
    step_frame neutral(k_step_mono8, 96);
    EXPECT_FALSE(step(neutral));
    EXPECT_FALSE(neutral.changed());
    block->contrast = 64;
    step_frame adjusted(k_step_mono8, 96);
    adjusted.set_frame_id(11);
    EXPECT_FALSE(step(adjusted));
    EXPECT_TRUE(adjusted.changed());
    EXPECT_EQ(state->pipe_parameters().contrast, 64);
    block->contrast = 0;
    block->software_transform_enable = 0;
    block->gamma = 2.0f;
    step_frame switched_off(k_step_mono8, 96);
    switched_off.set_frame_id(12);
    EXPECT_FALSE(step(switched_off));
    EXPECT_FALSE(switched_off.changed());
}

// ---- frames the step must leave alone

struct frame_size_case {
    const char* name;
    std::size_t buffer_size;
    std::size_t filled;
    bool transformed;
};

class FrameSizes : public TransformStep, public ::testing::WithParamInterface<frame_size_case> {};

TEST_P(FrameSizes, OnlyAWholeFrameInsideTheBufferIsSampledAndTransformed)
{
    const auto& c = GetParam();
    block->gamma = 2.0f;
    block->exposure_auto = 1;
    block->exposure_time = 1000.0f;
    block->exposure_auto_upper_limit_auto = 0;
    block->exposure_auto_upper_limit = 30000.0f;
    step_frame frame(k_step_mono8, 10, c.buffer_size, c.filled);
    EXPECT_EQ(step(frame), c.transformed);
    EXPECT_EQ(frame.changed(), c.transformed);
    EXPECT_EQ(test_support::waiting_float(block->exposure_time_request) > 0, c.transformed);
}

const frame_size_case k_frame_size_cases[] = {
    {"WholeFrame", k_step_frame_bytes, k_step_frame_bytes, true},
    {"BufferLargerThanTheFrame", k_step_frame_bytes + 100, k_step_frame_bytes, true},
    {"FrameLargerThanTheBuffer", k_step_frame_bytes - 1, k_step_frame_bytes - 1, false},
    {"ShortFrame", k_step_frame_bytes, k_step_frame_bytes / 2, false},
    {"EmptyFrame", k_step_frame_bytes, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Table, FrameSizes, ::testing::ValuesIn(k_frame_size_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransformStep, WithoutABlockNothingHappens)
{
    gds_producer::image_transform_state no_block(nullptr, [] { return transform_settings{}; });
    step_frame frame(k_step_mono8, 96);
    EXPECT_FALSE(no_block.needs_transform());
    EXPECT_FALSE(gds_producer::apply_software_transform_props(no_block, frame.buffer, stream_drop_counters{}));
    EXPECT_FALSE(frame.changed());
}

TEST_F(TransformStep, FramesCountForTheStatisticsUntilReset)
{
    step_frame raw(k_step_raw, 96);
    (void)step(raw);
    (void)step(raw);
    EXPECT_EQ(state->statistics().count, 2);
    state->reset();
    EXPECT_EQ(state->statistics().window_start_us, -1);
    EXPECT_EQ(state->statistics().count, 0);
}

// ---- profiling

std::atomic<std::int64_t> g_step_clock_us{0};

std::int64_t step_test_clock() noexcept
{
    return g_step_clock_us.fetch_add(500'000) + 500'000;
}

class StepProfiling : public TransformStep {
protected:
    StepProfiling() { m_previous = img_pipe::set_profiler_clock(&step_test_clock); }
    ~StepProfiling() override { img_pipe::set_profiler_clock(m_previous); }

private:
    img_pipe::profiler_clock_fn m_previous = nullptr;
};

TEST_F(StepProfiling, ReportLinesFollowEveryThreeSecondsAndNoProfileStaysCurrent)
{
    settings.profiler_overlay = true;
    block->gamma = 2.0f;
    int frames = 0;
    while (state->profile_lines().empty() && frames < 20) {
        step_frame frame(k_step_mono8, 96);
        frame.set_frame_id(static_cast<std::uint64_t>(++frames));
        (void)step(frame);
        EXPECT_TRUE(frame.changed());
        EXPECT_EQ(img_pipe::transform_profiler::current(), nullptr);
    }
    // Every clock read moves 0.5 s, and the step reads it at least twice a
    // frame: the first frame opens the window, at the latest the fourth
    // completes it, never the first.
    EXPECT_GE(frames, 2);
    EXPECT_LE(frames, 4);
    ASSERT_FALSE(state->profile_lines().empty());
    for (const auto& line : state->profile_lines())
        EXPECT_TRUE(line.starts_with("prof: ")) << line;
}

} // namespace
