// The wait after a brightness request and the refusal of a request that the
// camera rounded back: by the settling record alone, and by the auto pass
// over a scene seen through a camera that applies written controls late.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/auto/brightness_settling.h"
#include "image_pipeline/img/fourcc.h"

namespace {

using auto_alg::brightness_function;
using auto_alg::brightness_settling;
using kernel_test::guarded_image;

auto_alg::auto_params gain_frame(std::int64_t frame, float gain, bool waiting)
{
    auto_alg::auto_params p{};
    p.frame_number = frame;
    p.gain_auto = 1;
    p.gain = gain;
    p.gain_request_waiting = waiting ? 1 : 0;
    return p;
}

// What the service does with a gain request from 2 dB to 1 dB posted at
// frame 0, frame by frame from frame 1: whether the word still waits and
// the gain the block shows.
struct settling_case {
    const char* name;
    std::vector<bool> waiting;
    std::vector<float> gain;
    int settled_at;      // first frame at which the image may be judged
    std::int8_t refused; // the refusal's direction then
};

void PrintTo(const settling_case& c, std::ostream* os)
{
    *os << c.name;
}

class BrightnessSettling : public testing::TestWithParam<settling_case> {};

TEST_P(BrightnessSettling, WaitsForTheValueAndRecordsARefusal)
{
    const settling_case& c = GetParam();
    brightness_settling s;
    s.observe(gain_frame(0, 2.0f, false));
    s.requested(brightness_function::gain, 2.0, 1.0);
    int settled_at = -1;
    for (std::size_t i = 0; i < c.gain.size() && settled_at < 0; ++i) {
        const auto frame = static_cast<std::int64_t>(i + 1);
        s.observe(gain_frame(frame, c.gain[i], c.waiting[i]));
        if (s.settled())
            settled_at = static_cast<int>(frame);
    }
    EXPECT_EQ(settled_at, c.settled_at);
    EXPECT_EQ(s.refusal(brightness_function::gain).direction, c.refused);
    EXPECT_EQ(s.refusal(brightness_function::exposure).direction, 0);
}

const std::vector<bool> k_taken_at_2 = {true, false, false, false, false, false, false, false, false, false, false, false};
const std::vector<bool> k_never_taken(12, true);
const std::vector<float> k_never_moves(12, 2.0f);

const settling_case k_settling_cases[] = {
    // Shown at frame 2, judged three frames later.
    {"value_shows", k_taken_at_2, {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 5, 0},
    // Rounded to another value than asked for: still a move.
    {"rounded_elsewhere", k_taken_at_2, {2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 6, 0},
    // Taken, never shows: judged after the bounded wait, and refused.
    {"rounded_back", k_taken_at_2, k_never_moves, 10, -1},
    // A slow service still holds the word: judged after the wait, no refusal.
    {"never_taken", k_never_taken, k_never_moves, 10, 0},
    // Taken just before the wait ends: too late to tell.
    {"taken_late", {true, true, true, true, true, true, true, true, false, false, false, false}, k_never_moves, 10, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, BrightnessSettling, testing::ValuesIn(k_settling_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same request judged by the frames' capture times against when the
// service applied it: frame by frame from frame 1, when the frame was
// captured, the application stamp the block holds (0 before) and the gain
// it shows. Times in ms.
struct capture_case {
    const char* name;
    std::vector<std::int64_t> captured;
    std::vector<std::int64_t> applied;
    std::vector<float> gain;
    int settled_at;
    std::int8_t refused;
};

void PrintTo(const capture_case& c, std::ostream* os)
{
    *os << c.name;
}

class BrightnessSettlingByCapture : public testing::TestWithParam<capture_case> {};

TEST_P(BrightnessSettlingByCapture, JudgesFramesCapturedAfterTheApplication)
{
    constexpr std::int64_t k_ms = 1'000'000;
    const capture_case& c = GetParam();
    brightness_settling s;
    auto p = gain_frame(0, 2.0f, false);
    p.capture_time_ns = 1 * k_ms;
    s.observe(p);
    s.requested(brightness_function::gain, 2.0, 1.0);
    int settled_at = -1;
    for (std::size_t i = 0; i < c.gain.size() && settled_at < 0; ++i) {
        const auto frame = static_cast<std::int64_t>(i + 1);
        p = gain_frame(frame, c.gain[i], false);
        p.capture_time_ns = c.captured[i] * k_ms;
        p.gain_applied_ns = c.applied[i] * k_ms;
        s.observe(p);
        if (s.settled())
            settled_at = static_cast<int>(frame);
    }
    EXPECT_EQ(settled_at, c.settled_at);
    EXPECT_EQ(s.refusal(brightness_function::gain).direction, c.refused);
}

// Applied at 100 ms; frames 10 ms apart.
const std::vector<std::int64_t> k_applied_at_frame_1(12, 100);
const std::vector<float> k_shows_at_frame_1(12, 1.0f);

const capture_case k_capture_cases[] = {
    // Captured in step with the block: the fourth frame captured after the
    // application is judged, as a camera shows a value up to three late.
    {"in_step", {105, 115, 125, 135, 145, 155, 165, 175, 185, 195, 205, 215}, k_applied_at_frame_1, k_shows_at_frame_1, 4, 0},
    // The image five frames behind the block: the value shows in the block
    // at once, but the frames captured before the application wait too.
    {"five_behind", {55, 65, 75, 85, 95, 105, 115, 125, 135, 145, 155, 165}, k_applied_at_frame_1, k_shows_at_frame_1, 9, 0},
    // Applied, the value never moved: judged as soon, and refused.
    {"rounded_back", {55, 65, 75, 85, 95, 105, 115, 125, 135, 145, 155, 165}, k_applied_at_frame_1, std::vector<float>(12, 2.0f), 9, -1},
    // Applied only at frame 3 (stamp 0 before): the frames count from then.
    {"applied_late", {105, 115, 125, 135, 145, 155, 165, 175, 185, 195, 205, 215},
     {0, 0, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120}, {2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 6, 0},
    // No capture times: the block's value and three frames more.
    {"capture_unknown", std::vector<std::int64_t>(12, 0), k_applied_at_frame_1, k_shows_at_frame_1, 4, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, BrightnessSettlingByCapture, testing::ValuesIn(k_capture_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames that never come after the application by their times (a frame
// clock that is not the service's) are judged after a bounded wait.
TEST(BrightnessSettlingByCaptureBound, AClockThatNeverPassesTheApplicationEndsTheWait)
{
    brightness_settling s;
    auto p = gain_frame(0, 2.0f, false);
    p.capture_time_ns = 1;
    s.observe(p);
    s.requested(brightness_function::gain, 2.0, 1.0);
    std::int64_t frame = 0;
    do {
        ++frame;
        p = gain_frame(frame, 1.0f, false);
        p.capture_time_ns = frame;
        p.gain_applied_ns = 1'000'000'000;
        s.observe(p);
    } while (!s.settled() && frame < 1000);
    // The application showed at frame 1.
    EXPECT_EQ(frame, 1 + brightness_settling::k_capture_wait_frames);
}

brightness_settling refused_gain_down()
{
    brightness_settling s;
    s.observe(gain_frame(0, 2.0f, false));
    s.requested(brightness_function::gain, 2.0, 1.0);
    for (std::int64_t frame = 1; frame <= 10; ++frame)
        s.observe(gain_frame(frame, 2.0f, false));
    return s;
}

TEST(BrightnessSettlingRefusal, BlocksOnlyMovesNoLongerThanTheRefusedOne)
{
    const auto refusal = refused_gain_down().refusal(brightness_function::gain);
    ASSERT_EQ(refusal.direction, -1);
    EXPECT_TRUE(refusal.blocks(2.0, 1.0));
    EXPECT_TRUE(refusal.blocks(2.0, 1.5));
    EXPECT_FALSE(refusal.blocks(2.0, 0.5));
    EXPECT_FALSE(refusal.blocks(2.0, 3.0));
    EXPECT_FALSE(refusal.blocks(2.0, 2.0));
}

TEST(BrightnessSettlingRefusal, ClearsWhenTheValueMoves)
{
    brightness_settling s = refused_gain_down();
    s.observe(gain_frame(11, 2.0f, false));
    EXPECT_EQ(s.refusal(brightness_function::gain).direction, -1);
    s.observe(gain_frame(12, 3.0f, false));
    EXPECT_EQ(s.refusal(brightness_function::gain).direction, 0);
}

TEST(BrightnessSettlingRefusal, ClearsWhenTheWantedDirectionTurns)
{
    brightness_settling s = refused_gain_down();
    s.wanted(0);
    s.wanted(-1);
    EXPECT_EQ(s.refusal(brightness_function::gain).direction, -1);
    s.wanted(1);
    EXPECT_EQ(s.refusal(brightness_function::gain).direction, 0);
}

TEST(BrightnessSettlingRefusal, ClearsWhenTheFunctionIsSwitchedOff)
{
    brightness_settling s = refused_gain_down();
    auto p = gain_frame(11, 2.0f, false);
    p.gain_auto = 0;
    s.observe(p);
    EXPECT_EQ(s.refusal(brightness_function::gain).direction, 0);
}

// A camera over a scene whose brightness follows exposure time x gain. The
// service takes a request at the frame after it was posted, rounds it to
// the nearest value the camera takes and shows that value in the block at
// once; the camera draws its frames with the value `delay` frames later.
struct delayed_camera_case {
    const char* name;
    int delay;
    double luma_per_us;      // at unit gain
    bool gain_raw_quarter;   // raw 1..255, unit at 4 (else whole dB 0..30)
    std::int32_t exposure;   // at the start, microseconds
    std::int32_t exposure_min;
    std::int32_t exposure_step;
    double gain;             // at the start, as raw or dB
};

void PrintTo(const delayed_camera_case& c, std::ostream* os)
{
    *os << c.name;
}

struct camera_values {
    std::int32_t exposure;
    double gain_db;
};

class delayed_camera {
public:
    explicit delayed_camera(const delayed_camera_case& c)
        : m_case(c), m_held{c.exposure, c.gain_raw_quarter ? raw_to_db(c.gain) : c.gain}
    {
        m_drawn.assign(static_cast<std::size_t>(c.delay) + 1, m_held);
    }

    static double raw_to_db(double raw) { return 20.0 * std::log10(raw / 4.0); }

    // The image of this frame, then the service takes what the pass posted.
    std::uint8_t draw()
    {
        m_drawn.push_back(m_held);
        m_drawn.pop_front();
        const camera_values& v = m_drawn.front();
        const double luma = m_case.luma_per_us * v.exposure * std::pow(10.0, v.gain_db / 20.0);
        return static_cast<std::uint8_t>(std::clamp(std::lround(luma), 0L, 255L));
    }

    void fill(auto_alg::auto_params& p) const
    {
        p.exposure_auto = 1;
        p.exposure_min = m_case.exposure_min;
        p.exposure_max = 10000;
        p.exposure = m_held.exposure;
        p.exposure_granularity = 1;
        p.exposure_step = m_case.exposure_step;
        p.gain_auto = 1;
        p.gain_in_db = 1;
        p.gain_db_per_doubling = 6.0f;
        p.gain_min = m_case.gain_raw_quarter ? static_cast<float>(raw_to_db(1)) : 0.0f;
        p.gain_max = m_case.gain_raw_quarter ? static_cast<float>(raw_to_db(255)) : 30.0f;
        // The decibel converter's increment, far below its real step.
        p.gain_step = m_case.gain_raw_quarter ? 0.1f : 1.0f;
        p.gain = static_cast<float>(m_held.gain_db);
        p.reference = 128;
        p.exposure_request_waiting = m_exposure_request ? 1 : 0;
        p.gain_request_waiting = m_gain_request ? 1 : 0;
    }

    void post(const auto_alg::auto_result& r)
    {
        if (r.exposure_changed != 0)
            m_exposure_request = r.exposure;
        if (r.gain_changed != 0)
            m_gain_request = r.gain;
    }

    void serve()
    {
        if (m_exposure_request) {
            const double step = m_case.exposure_step;
            const double v = std::clamp(std::round(*m_exposure_request / step) * step, double(m_case.exposure_min), 10000.0);
            m_held.exposure = static_cast<std::int32_t>(v);
            m_exposure_request.reset();
        }
        if (m_gain_request) {
            m_held.gain_db = m_case.gain_raw_quarter ? raw_to_db(std::clamp(std::round(4.0 * std::pow(10.0, *m_gain_request / 20.0)), 1.0, 255.0))
                                                     : std::clamp(std::round(double(*m_gain_request)), 0.0, 30.0);
            m_gain_request.reset();
        }
    }

    const camera_values& held() const { return m_held; }

private:
    delayed_camera_case m_case;
    camera_values m_held;
    std::deque<camera_values> m_drawn;
    std::optional<std::int32_t> m_exposure_request;
    std::optional<float> m_gain_request;
};

struct run_trace {
    std::vector<camera_values> held;
    std::vector<std::uint8_t> luma;
};

run_trace run_frames(const delayed_camera_case& c, int frames)
{
    delayed_camera camera(c);
    auto_alg::auto_state_ptr state{auto_alg::create_auto_state({2, 5, 100000})};
    guarded_image image(img::fcc::Y800, 64, 48);
    run_trace trace;
    for (int frame = 1; frame <= frames; ++frame) {
        const std::uint8_t luma = camera.draw();
        image.fill(luma);
        auto_alg::auto_params p{};
        p.frame_number = frame;
        p.time_ns = std::int64_t{frame} * 10'000'000;
        p.wb_gains[0] = p.wb_gains[1] = p.wb_gains[2] = 1.0f;
        camera.fill(p);
        auto_alg::auto_result result;
        auto_alg::auto_pass(result, *state, image.desc(), p);
        camera.serve();
        camera.post(result);
        trace.held.push_back(camera.held());
        trace.luma.push_back(luma);
    }
    return trace;
}

// Direction changes of the gain over the frames.
int gain_reversals(const std::vector<camera_values>& held)
{
    int count = 0;
    double last_move = 0;
    for (std::size_t i = 1; i < held.size(); ++i) {
        const double move = held[i].gain_db - held[i - 1].gain_db;
        if (move == 0)
            continue;
        count += last_move != 0 && (move > 0) != (last_move > 0) ? 1 : 0;
        last_move = move;
    }
    return count;
}

bool in_band(std::uint8_t luma)
{
    return std::abs(luma / 128.0 - 1.0) <= 0.04;
}

// The scene's brightness per microsecond that needs `db` at 10 ms.
double needing(double db)
{
    return 128.0 / 10000 / std::pow(10.0, db / 20.0);
}

class DelayedCameraBetweenSteps : public testing::TestWithParam<delayed_camera_case> {};

// A target between two whole-dB steps with the exposure at its limit: the
// gain settles on one step, however late the camera applies it.
TEST_P(DelayedCameraBetweenSteps, SettlesWithoutReversal)
{
    const run_trace trace = run_frames(GetParam(), 600);
    EXPECT_EQ(gain_reversals(trace.held), 0);
    const double gain = trace.held.back().gain_db;
    EXPECT_TRUE(gain == 5.0 || gain == 6.0) << gain;
}

const delayed_camera_case k_between_cases[] = {
    {"at_5_51dB_at_once", 0, needing(5.51), false, 10000, 10, 1, 0},
    {"at_5_51dB_1_late", 1, needing(5.51), false, 10000, 10, 1, 0},
    {"at_5_51dB_2_late", 2, needing(5.51), false, 10000, 10, 1, 0},
    {"at_5_51dB_3_late", 3, needing(5.51), false, 10000, 10, 1, 0},
    {"at_5_55dB_1_late", 1, needing(5.55), false, 10000, 10, 1, 0},
    {"at_5_55dB_2_late", 2, needing(5.55), false, 10000, 10, 1, 0},
    {"at_5_55dB_3_late", 3, needing(5.55), false, 10000, 10, 1, 0},
    {"at_5_65dB_1_late", 1, needing(5.65), false, 10000, 10, 1, 0},
    {"at_5_65dB_2_late", 2, needing(5.65), false, 10000, 10, 1, 0},
    {"at_5_65dB_3_late", 3, needing(5.65), false, 10000, 10, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, DelayedCameraBetweenSteps, testing::ValuesIn(k_between_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class DelayedCameraRoundedGain : public testing::TestWithParam<delayed_camera_case> {};

// A too bright image reaches the band and stays there where the gain
// rounds a small request back to where it was.
TEST_P(DelayedCameraRoundedGain, ImageReachesTheBandAndStays)
{
    const run_trace trace = run_frames(GetParam(), 600);
    ASSERT_FALSE(in_band(trace.luma.front()));
    const auto last = trace.held.back();
    const std::vector<std::uint8_t> settled(trace.luma.end() - 100, trace.luma.end());
    EXPECT_TRUE(std::all_of(settled.begin(), settled.end(), in_band))
        << "last luma " << int(trace.luma.back()) << ", exposure " << last.exposure << ", gain " << last.gain_db;
}

// Raw gain 6 (3.52 dB) at 1 ms reads 240; raw 3 at 1.1 ms reads 132.
const delayed_camera_case k_rounded_cases[] = {
    {"from_1000us_raw_6_at_once", 0, 0.16, true, 1000, 100, 100, 6},
    {"from_1000us_raw_6_1_late", 1, 0.16, true, 1000, 100, 100, 6},
    {"from_1000us_raw_6_2_late", 2, 0.16, true, 1000, 100, 100, 6},
    {"from_1000us_raw_6_3_late", 3, 0.16, true, 1000, 100, 100, 6},
};

INSTANTIATE_TEST_SUITE_P(Table, DelayedCameraRoundedGain, testing::ValuesIn(k_rounded_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
