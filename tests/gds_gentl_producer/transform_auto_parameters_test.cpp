// The auto parameters the per-frame step reads from the software-property
// block, seen through the requests it writes back: each limit bounds its own
// request (a lower limit a bright frame's, an upper limit a dark frame's),
// and the focus search takes its range, divisor and region from the block.
// Every block here holds distinct values (lower != upper, width != height),
// so a field read into the wrong parameter changes a request.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "gds_gentl_producer/image_transform_state.h"
#include "gds_shared/shm_software_properties.h"
#include "gentl_producer/Buffer.h"
#include "support/soft_prop_requests.h"

namespace {

using gds_shared::shm_software_properties;

constexpr std::uint32_t k_tap_mono8 = 0x01080001;

// A consumer buffer holding one Mono8 frame whose pixels `pixel` gives.
struct tap_frame {
    tap_frame(std::size_t width, std::size_t height, const std::function<std::uint8_t(std::size_t, std::size_t)>& pixel,
              std::uint64_t frame_id, std::uint64_t timestamp_ns = 0)
        : memory(width * height), buffer(memory.data(), memory.size(), nullptr, true)
    {
        for (std::size_t y = 0; y < height; ++y)
            for (std::size_t x = 0; x < width; ++x)
                memory[y * width + x] = pixel(x, y);
        GenTL::Producer::Buffer::frame_fields fields;
        fields.frame_id = frame_id;
        fields.timestamp = timestamp_ns;
        fields.width = width;
        fields.height = height;
        fields.pixel_format = k_tap_mono8;
        fields.data_size = memory.size();
        fields.payload_status = GenTL::Producer::Buffer::k_payload_complete;
        buffer.set_frame(fields);
        buffer.set_size_filled(memory.size());
    }

    std::vector<std::uint8_t> memory;
    GenTL::Producer::Buffer buffer;
};

tap_frame tap_flat_frame(std::uint8_t value)
{
    return tap_frame(64, 32, [value](std::size_t, std::size_t) { return value; }, 10);
}

class TransformAutoParameters : public ::testing::Test {
protected:
    TransformAutoParameters()
    {
        block = gds_shared::init_software_properties(memory);
        state = std::make_unique<gds_producer::image_transform_state>(block, [] {
            return gds_producer::transform_settings{};
        });
    }

    bool step(tap_frame& frame) { return gds_producer::apply_software_transform_props(*state, frame.buffer, {}); }

    alignas(8) std::array<std::byte, gds_shared::k_software_property_block_size> memory{};
    shm_software_properties* block = nullptr;
    std::unique_ptr<gds_producer::image_transform_state> state;
};

// ---- brightness limits

struct tap_limit_case {
    const char* name;
    std::uint8_t pixels; // 250: too bright, 10: too dark for the reference 128
    std::function<void(shm_software_properties&)> setup;
    float exposure_request;
    float gain_request;
    std::int64_t iris_request;
};

const tap_limit_case k_tap_limit_cases[] = {
    // 1000 x (r + 2) / 3 = 837 for the bright frame, below the lower limit.
    {"exposure_bright_stops_at_the_lower_limit", 250,
     [](shm_software_properties& b) {
         b.exposure_auto = 1;
         b.exposure_time = 1000.0f;
         b.exposure_auto_lower_limit = 900.0f;
         b.exposure_auto_upper_limit_auto = 0;
         b.exposure_auto_upper_limit = 30000.0f;
     },
     900.0f, -1.0f, -1},
    // Inside the limits the bright frame takes it to 837.
    {"exposure_bright_inside_the_limits", 250,
     [](shm_software_properties& b) {
         b.exposure_auto = 1;
         b.exposure_time = 1000.0f;
         b.exposure_auto_lower_limit = 100.0f;
         b.exposure_auto_upper_limit_auto = 0;
         b.exposure_auto_upper_limit = 30000.0f;
     },
     837.0f, -1.0f, -1},
    // About 4930 for the dark frame, above the upper limit.
    {"exposure_dark_stops_at_the_upper_limit", 10,
     [](shm_software_properties& b) {
         b.exposure_auto = 1;
         b.exposure_time = 1000.0f;
         b.exposure_auto_lower_limit = 100.0f;
         b.exposure_auto_upper_limit_auto = 0;
         b.exposure_auto_upper_limit = 1500.0f;
     },
     1500.0f, -1.0f, -1},
    // The automatic upper limit: the frame period rounded down to the increment.
    {"exposure_dark_stops_at_the_frame_period", 10,
     [](shm_software_properties& b) {
         b.exposure_auto = 1;
         b.exposure_time = 19000.0f;
         b.exposure_auto_lower_limit = 100.0f;
         b.exposure_auto_upper_limit_auto = 1;
         b.exposure_auto_upper_limit = 1000000.0f;
         b.frame_interval_us = 20007.0;
         b.exposure_time_increment = 10.0f;
     },
     20000.0f, -1.0f, -1},
    // 6 + 6 log2(r) = 0.2 dB for the bright frame, below the lower limit.
    {"gain_bright_stops_at_the_lower_limit", 250,
     [](shm_software_properties& b) {
         b.gain_auto = 1;
         b.gain = 6.0f;
         b.gain_auto_lower_limit = 3.0f;
         b.gain_auto_upper_limit = 12.0f;
     },
     -1.0f, 3.0f, -1},
    // A range below 0 dB: the bright frame asks for 0 + 6 log2(r) dB.
    {"gain_bright_goes_below_zero", 250,
     [](shm_software_properties& b) {
         b.gain_auto = 1;
         b.gain = 0.0f;
         b.gain_auto_lower_limit = -12.04f;
         b.gain_auto_upper_limit = 36.09f;
     },
     -1.0f, -5.794705f, -1},
    // About 19.8 dB for the dark frame, above the upper limit.
    {"gain_dark_stops_at_the_upper_limit", 10,
     [](shm_software_properties& b) {
         b.gain_auto = 1;
         b.gain = 6.0f;
         b.gain_auto_lower_limit = 3.0f;
         b.gain_auto_upper_limit = 12.0f;
     },
     -1.0f, 12.0f, -1},
    // Limits beyond the feature's range stop each request at the end of
    // the range: 837 for the bright frame, 0.2 dB, about 4930 and the frame
    // period of 100 ms for the dark one.
    {"exposure_bright_stops_at_the_features_minimum", 250,
     [](shm_software_properties& b) {
         b.exposure_auto = 1;
         b.exposure_time = 1000.0f;
         b.exposure_auto_lower_limit = 1.0f;
         b.exposure_auto_upper_limit_auto = 0;
         b.exposure_auto_upper_limit = 30000.0f;
         b.exposure_time_min = 900.0f;
         b.exposure_time_max = 10000.0f;
     },
     900.0f, -1.0f, -1},
    {"exposure_dark_stops_at_the_features_maximum", 10,
     [](shm_software_properties& b) {
         b.exposure_auto = 1;
         b.exposure_time = 1000.0f;
         b.exposure_auto_lower_limit = 100.0f;
         b.exposure_auto_upper_limit_auto = 0;
         b.exposure_auto_upper_limit = 2000000.0f;
         b.exposure_time_min = 100.0f;
         b.exposure_time_max = 1500.0f;
     },
     1500.0f, -1.0f, -1},
    {"exposure_dark_stops_at_the_features_maximum_below_the_frame_period", 10,
     [](shm_software_properties& b) {
         b.exposure_auto = 1;
         b.exposure_time = 19000.0f;
         b.exposure_auto_lower_limit = 100.0f;
         b.exposure_auto_upper_limit_auto = 1;
         b.frame_interval_us = 100000.0;
         b.exposure_time_increment = 10.0f;
         b.exposure_time_min = 100.0f;
         b.exposure_time_max = 20000.0f;
     },
     20000.0f, -1.0f, -1},
    {"gain_bright_stops_at_the_features_minimum", 250,
     [](shm_software_properties& b) {
         b.gain_auto = 1;
         b.gain = 6.0f;
         b.gain_auto_lower_limit = -20.0f;
         b.gain_auto_upper_limit = 12.0f;
         b.gain_min = 3.0f;
         b.gain_max = 30.0f;
     },
     -1.0f, 3.0f, -1},
    {"gain_dark_stops_at_the_features_maximum", 10,
     [](shm_software_properties& b) {
         b.gain_auto = 1;
         b.gain = 6.0f;
         b.gain_auto_lower_limit = 0.0f;
         b.gain_auto_upper_limit = 48.0f;
         b.gain_min = 0.0f;
         b.gain_max = 12.0f;
     },
     -1.0f, 12.0f, -1},
    // Inside the feature's range the limits hold as they are.
    {"gain_bright_stops_at_the_lower_limit_inside_the_features_range", 250,
     [](shm_software_properties& b) {
         b.gain_auto = 1;
         b.gain = 6.0f;
         b.gain_auto_lower_limit = 3.0f;
         b.gain_auto_upper_limit = 12.0f;
         b.gain_min = -12.0f;
         b.gain_max = 30.0f;
     },
     -1.0f, 3.0f, -1},
    // 25 x (r + 3) / 4 = 21 for the bright frame, below the minimum.
    {"iris_bright_stops_at_the_minimum", 250,
     [](shm_software_properties& b) {
         b.iris_auto = 1;
         b.iris = 25;
         b.iris_min = 24;
         b.iris_max = 60;
     },
     -1.0f, -1.0f, 24},
    // About 197 for the dark frame, above the maximum.
    {"iris_dark_stops_at_the_maximum", 10,
     [](shm_software_properties& b) {
         b.iris_auto = 1;
         b.iris = 50;
         b.iris_min = 24;
         b.iris_max = 60;
     },
     -1.0f, -1.0f, 60},
};

void PrintTo(const tap_limit_case& c, std::ostream* os)
{
    *os << c.name;
}

class TransformAutoLimits : public TransformAutoParameters, public ::testing::WithParamInterface<tap_limit_case> {};

TEST_P(TransformAutoLimits, EachLimitOfTheBlockBoundsItsOwnRequest)
{
    const auto& c = GetParam();
    c.setup(*block);
    auto frame = tap_flat_frame(c.pixels);
    EXPECT_TRUE(step(frame));
    EXPECT_FLOAT_EQ(test_support::waiting_float(block->exposure_time_request), c.exposure_request);
    EXPECT_FLOAT_EQ(test_support::waiting_float(block->gain_request), c.gain_request);
    EXPECT_EQ(test_support::waiting_integer(block->iris_request), c.iris_request);
}

INSTANTIATE_TEST_SUITE_P(Table, TransformAutoLimits, ::testing::ValuesIn(k_tap_limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- times of capture and application

// The pass judges a frame by when it was captured against when the service
// applied each function's last request: the frame's timestamp and the
// block's times reach it unchanged, each in its own parameter. A timestamp
// past what the pass's times hold is no time at all.
TEST_F(TransformAutoParameters, FrameTimestampAndTimesOfApplicationReachThePass)
{
    struct time_case {
        const char* name;
        std::uint64_t timestamp;
        std::int64_t capture_time;
    };
    const time_case cases[] = {
        {"a frame of now", 1'767'000'000'123'456'789, 1'767'000'000'123'456'789},
        {"a frame without a timestamp", 0, 0},
        {"the largest time there is", std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max()},
        {"a timestamp beyond it", std::uint64_t{1} << 63, 0},
    };
    block->exposure_time_applied_ns = 1'767'000'000'100'000'001;
    block->gain_applied_ns = 1'767'000'000'100'000'002;
    block->iris_applied_ns = 1'767'000'000'100'000'003;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = tap_flat_frame(128);
        auto fields = frame.buffer.frame();
        fields.timestamp = c.timestamp;
        frame.buffer.set_frame(fields);
        std::uint32_t focus_run = 0;
        const auto params = gds_producer::auto_parameters(*block, frame.buffer, false, focus_run);
        EXPECT_EQ(params.capture_time_ns, c.capture_time);
        EXPECT_EQ(params.frame_number, 10);
        EXPECT_EQ(params.exposure_applied_ns, 1'767'000'000'100'000'001);
        EXPECT_EQ(params.gain_applied_ns, 1'767'000'000'100'000'002);
        EXPECT_EQ(params.iris_applied_ns, 1'767'000'000'100'000'003);
    }
}

// ---- focus search

// A checkerboard of 8 x 8 squares, 0 and 255: sharp wherever it shows.
std::uint8_t tap_checker(std::size_t x, std::size_t y)
{
    return ((x / 8) + (y / 8)) % 2 == 0 ? 0 : 255;
}

constexpr std::size_t k_tap_focus_side = 256;

// As the service takes a waiting focus request of a running search: the
// lens goes there and the block shows it. A search judges a position only
// once the block shows it.
void tap_apply_focus_request(shm_software_properties& b)
{
    if (!test_support::word_waits(b.focus_request) || test_support::word_waits(b.focus_auto_done))
        return;
    b.focus = static_cast<std::int64_t>(test_support::waiting_integer(b.focus_request));
    b.focus_request = gds_shared::k_no_tagged_word;
}

// Frames of the checkerboard, 200 us apart (a search waits 300 us after
// each move), until the search asks for a position or 30 frames passed. A
// search judges where it starts only once a few frames showed the lens
// there, and then takes three frames that agree.
void tap_frames_until_focus_request(const std::function<bool(tap_frame&)>& step, const shm_software_properties& b,
                                    std::uint64_t& frame_id)
{
    for (int i = 0; i < 30 && !test_support::word_waits(b.focus_request); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        tap_frame next(k_tap_focus_side, k_tap_focus_side, tap_checker, ++frame_id);
        (void)step(next);
    }
}

TEST_F(TransformAutoParameters, FocusSearchStartsWithTheRangeAndDivisorOfTheBlock)
{
    struct start_case {
        const char* name;
        std::int64_t focus;
        std::int64_t lower;
        std::int64_t upper;
        std::int64_t divisor;
        std::int64_t start_request; // asked with the frame that starts the search; -1: none
        std::int64_t first_request; // -1: the search does not start
    };
    // From the focus (inside the range) towards the farther limit by the
    // distance / divisor; from outside the range it first asks for the
    // nearer limit.
    const start_case cases[] = {
        {"range 0..1000, divisor 4", 100, 0, 1000, 4, -1, 325},
        {"range 0..1000, divisor 2", 100, 0, 1000, 2, -1, 550},
        {"range 40..240, divisor 4", 100, 40, 240, 4, -1, 135},
        {"range 60..1000, divisor 5, from below the range", 20, 60, 1000, 5, 60, 248},
        {"range 0..1000, divisor 4, from near the top", 900, 0, 1000, 4, -1, 675},
        {"an empty range starts nothing", 100, 1000, 0, 4, 100, -1},
    };
    const auto stepper = [this](tap_frame& frame) { return step(frame); };
    std::uint64_t frame_id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_unique<gds_producer::image_transform_state>(block, [] {
            return gds_producer::transform_settings{};
        });
        block->focus = c.focus;
        block->focus_request = gds_shared::k_no_tagged_word;
        block->focus_auto_done = gds_shared::k_no_tagged_word;
        // As the service writes Once: the search marked running, then requested.
        block->focus_auto_running = 1;
        block->focus_auto_once_request = 1;
        block->focus_auto_lower_limit = c.lower;
        block->focus_auto_upper_limit = c.upper;
        block->focus_auto_step_divisor = c.divisor;
        tap_frame frame(k_tap_focus_side, k_tap_focus_side, tap_checker, ++frame_id);
        (void)step(frame);
        EXPECT_EQ(block->focus_auto_once_request, 0u);
        EXPECT_EQ(block->focus_auto_running, 1u);
        EXPECT_EQ(test_support::waiting_integer(block->focus_request), c.start_request);
        if (c.first_request < 0) {
            // Not started: it ends at once where the lens is.
            EXPECT_TRUE(test_support::word_waits(block->focus_auto_done));
            continue;
        }
        tap_apply_focus_request(*block);
        tap_frames_until_focus_request(stepper, *block, frame_id);
        EXPECT_EQ(test_support::waiting_integer(block->focus_request), c.first_request);
        EXPECT_FALSE(test_support::word_waits(block->focus_auto_done));
    }
}

// The region decides which of two frames is sharper. Frame A is the
// checkerboard everywhere; frame B keeps it only left of column `left + 80`
// and is flat to the right. A region 80 wide there sees no difference (the
// search keeps the new position, 2); a region reaching further right sees
// frame B blurred (the search goes back to the start, 1). The range 0..3
// from position 1 ends the search on the first settled frame at 2 either
// way.
struct tap_region_case {
    const char* name;
    std::uint64_t left;
    std::uint64_t top;
    std::uint64_t width;
    std::uint64_t height;
    std::int64_t final_position;
};

const tap_region_case k_tap_region_cases[] = {
    {"wide_region_sees_the_blur", 16, 8, 200, 80, 1},
    {"tall_region_sees_no_blur", 16, 8, 80, 200, 2},
    {"wide_region_at_the_origin", 0, 0, 144, 72, 1},
    {"tall_region_at_the_origin", 0, 0, 80, 176, 2},
};

void PrintTo(const tap_region_case& c, std::ostream* os)
{
    *os << c.name;
}

class TransformAutoFocusRegion : public TransformAutoParameters,
                                 public ::testing::WithParamInterface<tap_region_case> {};

TEST_P(TransformAutoFocusRegion, SearchJudgesTheRegionOfTheBlock)
{
    const auto& c = GetParam();
    block->focus = 1;
    block->focus_auto_lower_limit = 0;
    block->focus_auto_upper_limit = 3;
    block->focus_auto_step_divisor = 4;
    block->auto_focus_roi_enable = 1;
    block->auto_focus_roi_left = c.left;
    block->auto_focus_roi_top = c.top;
    block->auto_focus_roi_width = c.width;
    block->auto_focus_roi_height = c.height;
    block->focus_auto_running = 1;
    block->focus_auto_once_request = 1;

    std::uint64_t frame_id = 1;
    tap_frame first(k_tap_focus_side, k_tap_focus_side, tap_checker, frame_id);
    (void)step(first);
    // Position 1 shows frame A.
    tap_frames_until_focus_request([this](tap_frame& frame) { return step(frame); }, *block, frame_id);
    ASSERT_EQ(test_support::waiting_integer(block->focus_request), 2);
    ASSERT_FALSE(test_support::word_waits(block->focus_auto_done));
    tap_apply_focus_request(*block);

    const std::size_t sharp_end = static_cast<std::size_t>(c.left) + 80;
    const auto blurred_right = [sharp_end](std::size_t x, std::size_t y) -> std::uint8_t {
        return x < sharp_end ? tap_checker(x, y) : 0;
    };
    // The search waits for frames that show its move, and at least 300 us.
    for (int i = 0; i < 100 && !test_support::word_waits(block->focus_auto_done); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tap_frame next(k_tap_focus_side, k_tap_focus_side, blurred_right, ++frame_id);
        (void)step(next);
    }
    EXPECT_TRUE(test_support::word_waits(block->focus_auto_done));
    EXPECT_EQ(test_support::waiting_integer(block->focus_request), c.final_position);
}

INSTANTIATE_TEST_SUITE_P(Table, TransformAutoFocusRegion, ::testing::ValuesIn(k_tap_region_cases),
                         [](const auto& info) { return std::string(info.param.name); });


// A focus search carries the run of the Once that started it, read when
// the producer took the request, for all its requests and its completion:
// a run raised later (a new Once or an Off) makes them a former run's.
TEST_F(TransformAutoParameters, FocusSearchCarriesTheRunItWasTakenUnder)
{
    block->focus = 1;
    block->focus_auto_lower_limit = 0;
    block->focus_auto_upper_limit = 3;
    block->focus_auto_step_divisor = 4;
    block->focus_auto_run = 5;
    block->focus_auto_running = 1;
    block->focus_auto_once_request = 1;
    std::uint64_t frame_id = 1;
    tap_frame first(k_tap_focus_side, k_tap_focus_side, tap_checker, frame_id);
    (void)step(first);
    tap_frames_until_focus_request([this](tap_frame& frame) { return step(frame); }, *block, frame_id);
    ASSERT_TRUE(test_support::word_waits(block->focus_request));
    EXPECT_EQ(test_support::waiting_run(block->focus_request), 5u);
    tap_apply_focus_request(*block);

    block->focus_auto_run = 6;
    for (int i = 0; i < 100 && !test_support::word_waits(block->focus_auto_done); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tap_frame next(k_tap_focus_side, k_tap_focus_side, tap_checker, ++frame_id);
        (void)step(next);
        tap_apply_focus_request(*block);
    }
    ASSERT_TRUE(test_support::word_waits(block->focus_auto_done));
    EXPECT_EQ(test_support::waiting_run(block->focus_auto_done), 5u);
    EXPECT_EQ(test_support::waiting_run(block->focus_request), 5u);
}

// ---- the camera's step

// A frame a little too dark or bright asks for less than the camera's step
// of the exposure time or the gain, which the camera would round back to
// where it was: the request moves by one step instead. A frame at its
// target moves nothing.
struct tap_step_case {
    const char* name;
    std::uint8_t pixels; // 121: 5.8 % too dark, 135 and 136: 5.2 and 5.9 % too bright, 128: at the target
    std::function<void(shm_software_properties&)> setup;
    float exposure_request;
    float gain_request;
};

void tap_exposure_from(shm_software_properties& b, float exposure)
{
    b.exposure_auto = 1;
    b.exposure_time = exposure;
    b.exposure_auto_lower_limit = 100.0f;
    b.exposure_auto_upper_limit_auto = 0;
    b.exposure_auto_upper_limit = 30000.0f;
    b.exposure_time_increment = 100.0f;
}

void tap_gain_from(shm_software_properties& b, float gain)
{
    b.gain_auto = 1;
    b.gain = gain;
    b.gain_auto_lower_limit = 0.0f;
    b.gain_auto_upper_limit = 48.0f;
    b.gain_increment = 0.5f;
}

const tap_step_case k_tap_step_cases[] = {
    // 1000 x (r + 2) / 3 = 1019, less than the step of 100.
    {"exposure_dark_from_1000", 121, [](shm_software_properties& b) { tap_exposure_from(b, 1000.0f); }, 1100.0f,
     -1.0f},
    {"exposure_dark_from_2000", 121, [](shm_software_properties& b) { tap_exposure_from(b, 2000.0f); }, 2100.0f,
     -1.0f},
    {"exposure_bright_from_2000", 136, [](shm_software_properties& b) { tap_exposure_from(b, 2000.0f); }, 1900.0f,
     -1.0f},
    {"exposure_at_the_target", 128, [](shm_software_properties& b) { tap_exposure_from(b, 1000.0f); }, -1.0f,
     -1.0f},
    // A step that would leave the frame farther from its target than now
    // (100 to 200 doubles it) is not taken: the exposure holds still and
    // asks for nothing.
    {"exposure_step_too_coarse", 121, [](shm_software_properties& b) { tap_exposure_from(b, 100.0f); }, -1.0f,
     -1.0f},
    // 10 + 6 log2((r + 2) / 3) = 10.17 dB, less than the step of 0.5 dB.
    {"gain_dark_from_10", 121, [](shm_software_properties& b) { tap_gain_from(b, 10.0f); }, -1.0f, 10.5f},
    {"gain_dark_from_20", 121, [](shm_software_properties& b) { tap_gain_from(b, 20.0f); }, -1.0f, 20.5f},
    // 10 + 6 log2(r) = 9.54 dB for 135.
    {"gain_bright_from_10", 135, [](shm_software_properties& b) { tap_gain_from(b, 10.0f); }, -1.0f, 9.5f},
    {"gain_at_the_target", 128, [](shm_software_properties& b) { tap_gain_from(b, 10.0f); }, -1.0f, -1.0f},
};

void PrintTo(const tap_step_case& c, std::ostream* os)
{
    *os << c.name;
}

class TransformAutoStep : public TransformAutoParameters, public ::testing::WithParamInterface<tap_step_case> {};

TEST_P(TransformAutoStep, AnImageOutsideTheBandMovesByAtLeastTheCamerasStep)
{
    const auto& c = GetParam();
    c.setup(*block);
    auto frame = tap_flat_frame(c.pixels);
    (void)step(frame);
    EXPECT_FLOAT_EQ(test_support::waiting_float(block->exposure_time_request), c.exposure_request);
    EXPECT_FLOAT_EQ(test_support::waiting_float(block->gain_request), c.gain_request);
}

INSTANTIATE_TEST_SUITE_P(Table, TransformAutoStep, ::testing::ValuesIn(k_tap_step_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- unusable ranges

// The search is started by one frame; the block's limits may change or be
// zeroed by the next ones, and the search finishes with its own.
TEST_F(TransformAutoParameters, FocusSearchRunsToItsEndWithTheLimitsOfItsStart)
{
    block->focus = 100;
    block->focus_auto_lower_limit = 0;
    block->focus_auto_upper_limit = 1000;
    block->focus_auto_step_divisor = 4;
    block->focus_auto_running = 1;
    block->focus_auto_once_request = 1;
    std::uint64_t frame_id = 1;
    tap_frame first(k_tap_focus_side, k_tap_focus_side, tap_checker, frame_id);
    (void)step(first);
    block->focus_auto_lower_limit = 500;
    block->focus_auto_upper_limit = 0;
    block->focus_auto_step_divisor = 0;
    tap_frames_until_focus_request([this](tap_frame& frame) { return step(frame); }, *block, frame_id);
    ASSERT_EQ(test_support::waiting_integer(block->focus_request), 325);
    // The search waits for frames that show each move, and at least 300 us.
    for (int i = 0; i < 2000 && !test_support::word_waits(block->focus_auto_done); ++i) {
        tap_apply_focus_request(*block);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        tap_frame next(k_tap_focus_side, k_tap_focus_side, tap_checker, ++frame_id);
        (void)step(next);
    }
    EXPECT_TRUE(test_support::word_waits(block->focus_auto_done));
    EXPECT_GE(test_support::waiting_integer(block->focus_request), 0);
    EXPECT_LE(test_support::waiting_integer(block->focus_request), 1000);
}

// The block as the service leaves it when a client writes Once: the range
// 0..1000 from 100, so that the search's first frame asks for 325.
void tap_start_search(shm_software_properties& b)
{
    b.focus = 100;
    b.focus_request = gds_shared::k_no_tagged_word;
    b.focus_auto_lower_limit = 0;
    b.focus_auto_upper_limit = 1000;
    b.focus_auto_step_divisor = 4;
    b.focus_auto_running = 1;
    b.focus_auto_once_request = 1;
}

// Frames of the checkerboard, far enough apart for a running search to
// settle after each move (three frames and 300 us) and ask for the next.
void tap_checker_frames(const std::function<bool(tap_frame&)>& step, std::uint64_t& frame_id, int count)
{
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        tap_frame next(k_tap_focus_side, k_tap_focus_side, tap_checker, ++frame_id);
        (void)step(next);
    }
}

// A consumer that lags hands the step frames captured before the service
// gave the lens its position, which show the lens where it was: by their
// timestamps against the time the block records, they are not judged, and
// the search moves only after frames captured since.
TEST_F(TransformAutoParameters, FocusSearchJudgesOnlyFramesCapturedAfterThePositionWasApplied)
{
    constexpr std::uint64_t k_applied_ns = 5'000'000'000;
    tap_start_search(*block);
    block->focus_applied_ns = static_cast<std::int64_t>(k_applied_ns);
    std::uint64_t frame_id = 1;
    const auto frame_captured = [&](std::uint64_t captured_ns) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        tap_frame frame(k_tap_focus_side, k_tap_focus_side, tap_checker, ++frame_id, captured_ns);
        (void)step(frame);
    };
    for (int i = 0; i < 9; ++i) {
        frame_captured(k_applied_ns - 1'000'000 * std::uint64_t(10 - i));
        ASSERT_FALSE(test_support::word_waits(block->focus_request)) << "frame " << i;
    }
    for (int i = 0; i < 30 && !test_support::word_waits(block->focus_request); ++i)
        frame_captured(k_applied_ns + 1'000'000 * std::uint64_t(i + 1));
    EXPECT_EQ(test_support::waiting_integer(block->focus_request), 325);
}

// A client's Off clears the running mark that the service set with Once.
// The running search ends on the next frame that runs the auto functions
// and asks for nothing more: no lens position, no completion. That frame
// may come at once, as another automatic function keeps the passes going,
// or only when one is switched on later.
TEST_F(TransformAutoParameters, FocusSearchSwitchedOffAsksForNothingMore)
{
    struct off_case {
        const char* name;
        bool exposure_auto_throughout;
    };
    const off_case cases[] = {{"exposure auto on throughout", true}, {"exposure auto switched on later", false}};
    std::uint64_t frame_id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_unique<gds_producer::image_transform_state>(block, [] {
            return gds_producer::transform_settings{};
        });
        tap_start_search(*block);
        block->exposure_auto = c.exposure_auto_throughout ? 1 : 0;
        tap_frame first(k_tap_focus_side, k_tap_focus_side, tap_checker, ++frame_id);
        (void)step(first);
        const auto stepper = [this](tap_frame& frame) { return step(frame); };
        tap_frames_until_focus_request(stepper, *block, frame_id);
        ASSERT_EQ(test_support::waiting_integer(block->focus_request), 325);
        // The service applied it: a search still running would judge it and
        // ask for the next position within the frames below.
        tap_apply_focus_request(*block);

        gds_shared::store_field(block->focus_auto_once_request, 0u);
        gds_shared::store_field(block->focus_auto_running, 0u);
        tap_checker_frames(stepper, frame_id, 5);
        block->exposure_auto = 1;
        tap_checker_frames(stepper, frame_id, 20);
        EXPECT_EQ(test_support::waiting_integer(block->focus_request), -1);
        EXPECT_FALSE(test_support::word_waits(block->focus_auto_done));
        EXPECT_EQ(block->focus_auto_running, 0u);
    }
}

// A block on a page of its own whose first write lets a client's Off land
// at that very moment: the write faults, the handler makes the stores of
// the service's Off (request and running mark cleared) and the write goes
// on. The first write of a frame is the step's take of the search request.
class off_at_first_write {
public:
    off_at_first_write()
        : m_size(std::max<std::size_t>(gds_shared::k_software_property_block_size,
                                        static_cast<std::size_t>(sysconf(_SC_PAGESIZE)))),
          m_page(mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
        if (m_page != MAP_FAILED)
            block = gds_shared::init_software_properties({static_cast<std::byte*>(m_page), m_size});
    }
    ~off_at_first_write()
    {
        disarm();
        if (m_page != MAP_FAILED)
            munmap(m_page, m_size);
    }
    off_at_first_write(const off_at_first_write&) = delete;
    off_at_first_write& operator=(const off_at_first_write&) = delete;

    bool arm()
    {
        struct sigaction action{};
        action.sa_sigaction = &on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (block == nullptr || sigaction(SIGSEGV, &action, &s_previous) != 0)
            return false;
        s_armed = this;
        m_installed = true;
        return mprotect(m_page, m_size, PROT_READ) == 0;
    }
    void disarm()
    {
        if (!m_installed)
            return;
        s_armed = nullptr;
        mprotect(m_page, m_size, PROT_READ | PROT_WRITE);
        sigaction(SIGSEGV, &s_previous, nullptr);
        m_installed = false;
    }
    bool fired() const { return m_fired != 0; }

    shm_software_properties* block = nullptr;

private:
    static void on_fault(int, siginfo_t* info, void*)
    {
        auto* trap = s_armed;
        const auto* at = static_cast<const std::byte*>(info->si_addr);
        const auto* page = trap ? static_cast<const std::byte*>(trap->m_page) : nullptr;
        if (page == nullptr || at < page || at >= page + trap->m_size) {
            // Not this page's fault: the next try fails as it would have.
            sigaction(SIGSEGV, &s_previous, nullptr);
            return;
        }
        s_armed = nullptr;
        mprotect(trap->m_page, trap->m_size, PROT_READ | PROT_WRITE);
        gds_shared::store_field(trap->block->focus_auto_once_request, 0u);
        gds_shared::store_field(trap->block->focus_auto_running, 0u);
        trap->m_fired = 1;
    }

    static inline off_at_first_write* s_armed = nullptr;
    static inline struct sigaction s_previous{};
    std::size_t m_size;
    void* m_page;
    bool m_installed = false;
    volatile std::sig_atomic_t m_fired = 0;
};

// The step takes a search request in one step against a client's Off: an
// Off that lands inside the take leaves no search running, neither in the
// block nor in the step, while another automatic function keeps the passes
// going.
TEST(TransformFocusTake, OffLandingInsideTheTakeLeavesNoSearch)
{
    off_at_first_write trap;
    ASSERT_NE(trap.block, nullptr);
    auto& b = *trap.block;
    tap_start_search(b);
    b.exposure_auto = 1;
    gds_producer::image_transform_state state(trap.block, [] { return gds_producer::transform_settings{}; });
    const auto step = [&state](tap_frame& frame) {
        return gds_producer::apply_software_transform_props(state, frame.buffer, {});
    };
    std::uint64_t frame_id = 1;
    tap_frame first(k_tap_focus_side, k_tap_focus_side, tap_checker, frame_id);
    ASSERT_TRUE(trap.arm());
    (void)step(first);
    trap.disarm();
    ASSERT_TRUE(trap.fired());
    EXPECT_EQ(b.focus_auto_once_request, 0u);
    EXPECT_EQ(b.focus_auto_running, 0u);
    tap_checker_frames(step, frame_id, 20);
    EXPECT_EQ(test_support::waiting_integer(b.focus_request), -1);
    EXPECT_FALSE(test_support::word_waits(b.focus_auto_done));
    EXPECT_EQ(b.focus_auto_running, 0u);
}

// Each auto function over an empty or inverted range of the block asks for
// nothing (the focus search ends where the lens is), frame after frame.
struct tap_range_fault_case {
    const char* name;
    std::function<void(shm_software_properties&)> setup;
    bool focus = false;
};

const tap_range_fault_case k_tap_range_fault_cases[] = {
    {"exposure_inverted",
     [](shm_software_properties& b) {
         b.exposure_auto = 1;
         b.exposure_time = 1000.0f;
         b.exposure_auto_lower_limit = 5000.0f;
         b.exposure_auto_upper_limit_auto = 0;
         b.exposure_auto_upper_limit = 100.0f;
     }},
    {"gain_inverted",
     [](shm_software_properties& b) {
         b.gain_auto = 1;
         b.gain = 6.0f;
         b.gain_auto_lower_limit = 12.0f;
         b.gain_auto_upper_limit = 3.0f;
     }},
    {"gain_not_a_number",
     [](shm_software_properties& b) {
         b.gain_auto = 1;
         b.gain = 6.0f;
         b.gain_auto_lower_limit = std::nanf("");
         b.gain_auto_upper_limit = 12.0f;
     }},
    {"iris_inverted",
     [](shm_software_properties& b) {
         b.iris_auto = 1;
         b.iris = 50;
         b.iris_min = 60;
         b.iris_max = 24;
     }},
    {"focus_empty",
     [](shm_software_properties& b) {
         b.focus = 100;
         b.focus_auto_lower_limit = 300;
         b.focus_auto_upper_limit = 300;
         b.focus_auto_step_divisor = 4;
         b.focus_auto_running = 1;
         b.focus_auto_once_request = 1;
     },
     true},
    {"focus_inverted_across_32_bits",
     [](shm_software_properties& b) {
         b.focus = 100;
         b.focus_auto_lower_limit = std::numeric_limits<std::int32_t>::max();
         b.focus_auto_upper_limit = std::numeric_limits<std::int32_t>::min();
         b.focus_auto_step_divisor = 0;
         b.focus_auto_running = 1;
         b.focus_auto_once_request = 1;
     },
     true},
};

void PrintTo(const tap_range_fault_case& c, std::ostream* os)
{
    *os << c.name;
}

class TransformAutoRangeFaults : public TransformAutoParameters,
                                 public ::testing::WithParamInterface<tap_range_fault_case> {};

TEST_P(TransformAutoRangeFaults, FunctionAsksForNothing)
{
    const auto& c = GetParam();
    c.setup(*block);
    std::uint64_t frame_id = 1;
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        tap_frame frame(k_tap_focus_side, k_tap_focus_side, [](std::size_t, std::size_t) { return std::uint8_t{10}; },
                        frame_id += 10);
        (void)step(frame);
        EXPECT_FLOAT_EQ(test_support::waiting_float(block->exposure_time_request), -1.0f);
        EXPECT_FLOAT_EQ(test_support::waiting_float(block->gain_request), -1.0f);
        EXPECT_EQ(test_support::waiting_integer(block->iris_request), -1);
    }
    EXPECT_EQ(test_support::waiting_integer(block->focus_request), c.focus ? 100 : -1);
    EXPECT_EQ(test_support::word_waits(block->focus_auto_done), c.focus);
}

INSTANTIATE_TEST_SUITE_P(Table, TransformAutoRangeFaults, ::testing::ValuesIn(k_tap_range_fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
