// The one-push focus search over cameras that apply a written position
// late, lenses that take frames to get there, a service that takes a while
// to apply a request and a consumer that judges frames some frames after
// they were captured: the real auto pass, frame by frame, in process. Every
// search has to end within the scene's depth of focus of its sharpest
// position, also when a client wrote another position just before Once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/img/fourcc.h"

namespace focus_sweep {
namespace {

constexpr std::int64_t k_frame_ns = 33'333'333;
constexpr std::int32_t k_focus_min = 0;
constexpr std::int32_t k_focus_max = 1000;
constexpr std::int64_t k_settled_frames = 8; // the lens rests this long before the client acts
constexpr std::int64_t k_frame_limit = 4000;

enum class curve : std::uint8_t {
    peaked,   // the contrast falls as 1 / (1 + d / depth)
    flat_top, // as 1 / (1 + (d / depth)^2): hardly changes near the sharpest position
};

struct scene {
    const char* name;
    curve shape;
    double depth; // the distance from the sharpest position that halves the contrast
};

// Frames of a checkerboard of 16-pixel cells whose contrast falls with the
// lens's distance from the sharpest position. The contrast is drawn in
// 32nds of a grey level, dithered over every 8 x 4 pixels, as the noise of
// a camera would show it on average. The frames depend on the contrast
// alone: one frame per contrast, drawn when first needed and shared by
// every search.
class scene_frames {
public:
    scene_frames(const scene& s, std::int32_t sharp_at) : m_scene(s), m_sharp_at(sharp_at) {}

    const img::img_descriptor& frame(double lens) const
    {
        const double d = std::abs(lens - m_sharp_at) / m_scene.depth;
        const double contrast = m_scene.shape == curve::peaked ? 1.0 / (1.0 + d) : 1.0 / (1.0 + d * d);
        return checkerboard(static_cast<int>(std::lround(90.0 * 32.0 * contrast)));
    }

private:
    static const img::img_descriptor& checkerboard(int amplitude_32nds)
    {
        static std::map<int, std::unique_ptr<kernel_test::guarded_image>> drawn;
        auto& image = drawn[amplitude_32nds];
        if (!image) {
            image = std::make_unique<kernel_test::guarded_image>(img::fcc::Y800, 128, 128);
            for (int y = 0; y < 128; ++y)
                for (int x = 0; x < 128; ++x) {
                    // Every 8 x 4 pixels hold each of the 32 thresholds once.
                    const int threshold = x % 8 + 8 * (y % 4);
                    const int amplitude = amplitude_32nds / 32 + (amplitude_32nds % 32 > threshold ? 1 : 0);
                    image->line(0, y)[x] =
                        static_cast<std::uint8_t>(((x / 16 + y / 16) & 1) ? 120 + amplitude : 120 - amplitude);
                }
        }
        return image->desc();
    }

    scene m_scene;
    std::int32_t m_sharp_at;
};

struct lateness {
    int control_frames; // a written position acts from this many frames after the next frame on
    int lens_frames;    // frames the lens takes to travel to a position once it acts
    int service_frames; // frames between a request and the service applying it
    int lag_frames;     // frames between a frame's delivery and the pass that judges it
    int queued_frames;  // frames between a frame's capture and its delivery, which stamps it
    bool clock = true;  // the pass learns when frames were delivered and requests applied
};

// Where the lens stands in each frame: a written position acts from a later
// frame on, and the lens then moves there evenly over its travel frames.
class late_lens {
public:
    late_lens(double at, const lateness& late) : m_from(at), m_to(at), m_late(late) {}

    // A write between frame `next_frame` - 1 and `next_frame`.
    void write(std::int32_t position, std::int64_t next_frame)
    {
        m_pending.push_back({position, next_frame + m_late.control_frames});
    }

    // Asked for every frame in order.
    double position(std::int64_t frame)
    {
        while (!m_pending.empty() && m_pending.front().acts_from <= frame) {
            const double now = at(m_pending.front().acts_from - 1);
            m_from = now;
            m_to = m_pending.front().position;
            m_start = m_pending.front().acts_from;
            m_pending.pop_front();
        }
        return at(frame);
    }

private:
    struct written {
        std::int32_t position;
        std::int64_t acts_from;
    };

    double at(std::int64_t frame) const
    {
        const std::int64_t moved = frame - m_start + 1;
        if (moved > m_late.lens_frames)
            return m_to;
        return m_from + (m_to - m_from) * double(moved) / double(m_late.lens_frames + 1);
    }

    double m_from;
    double m_to;
    std::int64_t m_start = 0;
    lateness m_late;
    std::deque<written> m_pending;
};

struct start_case {
    const char* name;
    std::int32_t sharp_at;
    std::int32_t settled_at; // where the lens rests before
    std::int32_t written;    // the position a client writes just before Once
    std::uint8_t sweep = 0;
};

struct search_run {
    bool ended = false;
    std::int32_t end = 0;
    std::vector<std::int32_t> requests;
};

// The service, the camera and the producer's pass, frame by frame. In each
// frame interval: the camera captures the frame, the client acts (once),
// the pass judges the frame captured `queued_frames` + `lag_frames`
// before, and the service applies a request posted `service_frames`
// intervals before.
search_run run_search(const start_case& c, const scene& s, const lateness& late)
{
    const scene_frames frames(s, c.sharp_at);
    late_lens lens(c.settled_at, late);
    auto_alg::auto_state_ptr state(auto_alg::create_auto_state({2, 5, 100000}));
    struct captured {
        std::int64_t time_ns;
        double lens;
    };
    std::vector<captured> taken;
    std::int32_t block_focus = c.settled_at;
    std::int64_t block_applied_ns = 0;
    std::optional<std::pair<std::int32_t, std::int64_t>> request; // position, interval it was posted in
    bool once = false;
    bool started = false;
    search_run run;
    for (std::int64_t k = 0; k < k_frame_limit; ++k) {
        const std::int64_t t = k * k_frame_ns;
        taken.push_back({t + 1, lens.position(k)});
        // The client writes Focus and then Once: the block shows the
        // position at once, and the service records Once as an application.
        if (k == k_settled_frames) {
            block_focus = c.written;
            lens.write(c.written, k + 1);
            if (late.clock)
                block_applied_ns = t + k_frame_ns / 8;
            once = true;
        }
        const std::int64_t judged = k - late.lag_frames - late.queued_frames;
        if (once && judged >= 0) {
            auto_alg::auto_params p{};
            p.frame_number = judged;
            p.time_ns = t + k_frame_ns / 4;
            p.capture_time_ns =
                late.clock ? taken[std::size_t(judged)].time_ns + late.queued_frames * k_frame_ns : 0;
            p.focus_applied_ns = block_applied_ns;
            p.focus = block_focus;
            p.focus_speed = 500;
            p.focus_divisor = 4;
            if (!started) {
                p.focus_once = 1;
                p.focus_min = k_focus_min;
                p.focus_max = k_focus_max;
                p.focus_sweep = c.sweep;
                started = true;
            }
            auto_alg::auto_result result;
            auto_alg::auto_pass(result, *state, frames.frame(taken[std::size_t(judged)].lens), p);
            // The service takes the word whenever it comes round: a request
            // posted again before then replaces the value, not the time.
            if (result.focus_changed != 0)
                request = {result.focus, request ? request->second : k};
            if (result.focus_busy == 0) {
                run.ended = true;
                run.end = result.focus;
                return run;
            }
        }
        if (request && request->second <= k - late.service_frames) {
            block_focus = request->first;
            lens.write(request->first, k + 1);
            if (late.clock)
                block_applied_ns = t + k_frame_ns / 2;
            if (run.requests.empty() || run.requests.back() != request->first)
                run.requests.push_back(request->first);
            request.reset();
        }
    }
    return run;
}

std::string describe(const search_run& run)
{
    std::ostringstream out;
    for (const std::int32_t r : run.requests)
        out << r << ' ';
    if (run.ended)
        out << "ends at " << run.end;
    else
        out << "never ends";
    return out.str();
}

const scene k_scenes[] = {
    {"peaked_25", curve::peaked, 25.0},
    {"flat_top_40", curve::flat_top, 40.0},
};

const start_case k_starts[] = {
    {"written_away_from_the_sharpest", 200, 200, 300},
    {"written_far_from_the_sharpest", 650, 650, 50},
    {"resting_at_the_sharpest", 200, 200, 200},
    {"resting_below", 650, 100, 100},
    {"resting_at_the_upper_end", 200, 1000, 1000},
    {"sweep_written_away", 650, 650, 150, 1},
};

std::vector<lateness> lateness_table()
{
    std::vector<lateness> table;
    for (int control = 0; control <= 3; ++control)
        for (const int lens : {0, 3, 6})
            for (const auto& [service, lag, queued] : {std::tuple{0, 0, 0}, {20, 5, 10}})
                table.push_back({control, lens, service, lag, queued});
    // Without the clock only the block tells when a position was applied.
    for (const int control : {0, 3})
        for (const int lens : {0, 6})
            for (const int service : {0, 20})
                table.push_back({control, lens, service, 0, 0, false});
    return table;
}

TEST(FocusSearchSweep, EndsWithinTheDepthOfFocusOfTheSharpestPosition)
{
    int runs = 0;
    int told = 0;
    std::map<std::pair<int, int>, std::pair<int, int>> rows; // (control, lens) -> (outside, runs)
    for (const lateness& late : lateness_table()) {
        for (const scene& s : k_scenes) {
            for (const start_case& c : k_starts) {
                const search_run run = run_search(c, s, late);
                ++runs;
                auto& row = rows[{late.control_frames, late.lens_frames}];
                ++row.second;
                const bool within = run.ended && std::abs(run.end - c.sharp_at) <= s.depth;
                if (within)
                    continue;
                ++row.first;
                if (++told <= 20)
                    ADD_FAILURE() << c.name << " in " << s.name << ", sharpest at " << c.sharp_at << ", camera "
                              << late.control_frames << " frames late, lens " << late.lens_frames
                              << " frames slow, service " << late.service_frames << " frames, judged "
                              << late.lag_frames << " frames late, delivered " << late.queued_frames
                              << " frames late" << (late.clock ? "" : ", no clock") << ": "
                              << describe(run);
            }
        }
    }
    std::ostringstream figures;
    int outside = 0;
    for (const auto& [key, row] : rows) {
        figures << "camera " << key.first << " late, lens " << key.second << " slow: " << row.first << " of "
                << row.second << " outside\n";
        outside += row.first;
    }
    EXPECT_EQ(outside, 0) << outside << " of " << runs << " searches ended outside the depth of focus\n"
                          << figures.str();
}

} // namespace
} // namespace focus_sweep
