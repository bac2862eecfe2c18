// The auto pass over a family of model cameras: exposure grids of 1 to
// 500 us, gain steps of 0.1 to 2 dB and a raw gain whose feature reports a
// finer step than the camera takes, controls applied 0 to 3 frames late, an
// image up to 5 frames behind the block, noise up to 0.5 %, start points
// across each range and scenes inside and beyond reach. In every case the
// image reaches the band and stays there, or, where no values within the
// limits put it there, rests at the nearest it can reach; no value goes
// back and forth, no request the camera keeps back is posted again and
// again, no value leaves its range and no request is made from a frame that
// does not show the values the block holds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_camera.h"

namespace {

using sweep::gain_curve;
using sweep::model_camera_spec;
using sweep::run_outcome;

constexpr double k_target = 128.0 / 255.0;
constexpr double k_band_low = 0.96;
constexpr double k_band_high = 1.04;
// Where no values reach the band, nearer by less than half the tolerance is
// no reason for two moves, or for taking the last one back: the regulator
// leaves such a change alone, so that the image's noise cannot start it.
const double k_rest_slack = 0.5 * std::log(k_band_high);

// The scene whose brightness at `exposure` and `db` is the target over `r`.
double scene_for(double exposure, double db, double r = 1.0)
{
    return k_target / r / (exposure * std::pow(10.0, db / 20.0));
}

// A share of the rows' cases, by its index: spreads delays, lags and noise.
template <class T, std::size_t N>
T pick(const T (&values)[N], std::size_t index)
{
    return values[index % N];
}

model_camera_spec uvc_camera(double gain_step)
{
    model_camera_spec c;
    c.exposure_grid = 100;
    c.exposure_min = 100;
    c.exposure_max = 10000;
    c.gain_step = gain_step;
    c.gain_min = 0;
    c.gain_max = 24;
    return c;
}

model_camera_spec camera_8207(bool exposure_auto)
{
    model_camera_spec c = uvc_camera(0.1);
    c.curve = gain_curve::raw_quarter;
    c.gain_min = sweep::raw_quarter_db(1);
    c.gain_max = sweep::raw_quarter_db(255);
    c.exposure_auto = exposure_auto;
    c.exposure_start = 1100;
    return c;
}

// Start points inside the band on a 100 us grid: 49 exposures x 15 whole
// decibels, each in a scene that puts it at 0.97, 1 or 1.03 of the target.
std::vector<model_camera_spec> in_band_starts(double gain_step)
{
    std::vector<model_camera_spec> out;
    for (int db = 0; db <= 14; ++db) {
        for (std::int32_t exposure = 200; exposure <= 5000; exposure += 100) {
            const std::size_t i = out.size();
            model_camera_spec c = uvc_camera(gain_step);
            c.exposure_start = exposure;
            c.gain_start = db;
            c.scene = scene_for(exposure, db, pick({0.97, 1.0, 1.03}, i));
            c.delay = static_cast<int>(i % 4);
            c.seed = static_cast<std::uint32_t>(i + 1);
            out.push_back(c);
        }
    }
    return out;
}

double uniform(std::mt19937& rng, double lo, double hi)
{
    return lo + (hi - lo) * (double(rng()) / double(std::mt19937::max()));
}

std::size_t below(std::mt19937& rng, std::size_t n)
{
    return static_cast<std::size_t>(rng() % n);
}

double log_uniform(std::mt19937& rng, double lo, double hi)
{
    return std::exp(uniform(rng, std::log(lo), std::log(hi)));
}

// Cameras that report their true steps, over scenes from far too dark to
// far too bright.
model_camera_spec random_camera(std::mt19937& rng, std::uint32_t seed)
{
    model_camera_spec c;
    c.seed = seed;
    c.exposure_grid = pick({1, 10, 100, 500}, below(rng, 4));
    c.exposure_min = c.exposure_grid * std::max(1, (10 + c.exposure_grid - 1) / c.exposure_grid);
    c.exposure_max = pick({10000, 33000, 100000}, below(rng, 3));
    c.gain_step = pick({0.1, 0.5, 1.0, 2.0}, below(rng, 4));
    c.gain_min = below(rng, 4) == 0 ? -12.0 : 0.0;
    c.gain_max = pick({12.0, 24.0, 36.0, 48.0}, below(rng, 4));
    const std::size_t functions = below(rng, 5);
    c.exposure_auto = functions != 4;
    c.gain_auto = functions != 3;
    c.delay = static_cast<int>(below(rng, 4));
    c.lag = static_cast<int>(below(rng, 6));
    c.service_frames = static_cast<int>(below(rng, 3));
    c.noise = uniform(rng, 0.0, 0.005);
    c.stamps = below(rng, 10) != 0;
    if (!c.stamps)
        c.lag = 0; // without the times nothing tells a lagging image
    c.exposure_start = static_cast<std::int32_t>(log_uniform(rng, c.exposure_min, c.exposure_max));
    c.gain_start = uniform(rng, c.gain_min, c.gain_max);
    const double exposure = c.exposure_auto ? log_uniform(rng, c.exposure_min / 30.0, c.exposure_max * 30.0)
                                            : double(c.exposure_start);
    const double db = c.gain_auto ? uniform(rng, c.gain_min - 6.0, c.gain_max + 6.0) : c.gain_start;
    c.scene = scene_for(exposure, db);
    return c;
}

std::vector<model_camera_spec> random_cameras(std::uint32_t first_seed, int count)
{
    std::vector<model_camera_spec> out;
    for (int i = 0; i < count; ++i) {
        const auto seed = first_seed + static_cast<std::uint32_t>(i);
        std::mt19937 rng(seed);
        out.push_back(random_camera(rng, seed));
    }
    return out;
}

// Product 8207 with its gain alone at 1.1 ms, and with the exposure too,
// in scenes from one that needs 28 dB to one too bright at -12 dB.
std::vector<model_camera_spec> cameras_8207()
{
    std::vector<model_camera_spec> out;
    const int starts[] = {1, 2, 3, 5, 16, 32, 64, 255};
    for (int s = 0; s < 40; ++s) {
        const double db = 28.0 - s * 46.0 / 39.0;
        for (const int raw : starts) {
            for (const bool exposure_auto : {false, true}) {
                const std::size_t i = out.size();
                model_camera_spec c = camera_8207(exposure_auto);
                c.gain_start = sweep::raw_quarter_db(raw);
                c.exposure_start = exposure_auto ? pick({100, 1100, 4000, 10000}, i / 2) : 1100;
                c.scene = scene_for(1100, db);
                c.delay = static_cast<int>(i % 4);
                c.lag = static_cast<int>(i / 4 % 6);
                c.noise = pick({0.0, 0.001, 0.003, 0.005}, i / 3);
                c.seed = static_cast<std::uint32_t>(i + 1);
                out.push_back(c);
            }
        }
    }
    return out;
}

// Scenes a little and far beyond what the limits reach, from starts across
// the range, for each grid.
std::vector<model_camera_spec> beyond_reach()
{
    std::vector<model_camera_spec> out;
    for (const std::int32_t grid : {1, 10, 100, 500}) {
        for (const double step : {0.0, 0.1, 0.5, 1.0, 2.0}) {
            for (const double beyond : {0.5, 0.1, 2.0, 10.0, 1000.0}) {
                for (const int start : {0, 1, 2}) {
                    const std::size_t i = out.size();
                    model_camera_spec c = step == 0.0 ? camera_8207(true) : uvc_camera(step);
                    c.exposure_grid = grid;
                    c.exposure_min = std::max(grid, 10 / grid * grid);
                    c.exposure_max = 10000;
                    c.exposure_start = pick({c.exposure_min, 1000, c.exposure_max}, std::size_t(start));
                    c.gain_start = pick({c.gain_min, (c.gain_min + c.gain_max) / 2, c.gain_max}, std::size_t(start) + i / 3);
                    // At its limits on the side the scene needs, the image is off by `beyond`.
                    c.scene = beyond < 1.0 ? scene_for(c.exposure_max, c.gain_max, 1.0 / beyond)
                                           : scene_for(c.exposure_min, c.gain_min, 1.0 / beyond);
                    c.delay = static_cast<int>(i % 4);
                    c.lag = static_cast<int>(i / 4 % 6);
                    c.noise = pick({0.0, 0.002, 0.005}, i / 5);
                    c.seed = static_cast<std::uint32_t>(i + 1);
                    out.push_back(c);
                }
            }
        }
    }
    return out;
}

// An image up to 5 frames behind the block, from a saturated and a dark
// start, at every delay.
std::vector<model_camera_spec> lagging_image()
{
    std::vector<model_camera_spec> out;
    for (int lag = 1; lag <= 5; ++lag) {
        for (int delay = 0; delay <= 3; ++delay) {
            for (const double step : {0.0, 0.1, 1.0}) {
                for (const bool bright : {true, false}) {
                    model_camera_spec c = step == 0.0 ? camera_8207(true) : uvc_camera(step);
                    c.exposure_start = bright ? 10000 : 100;
                    c.gain_start = bright ? 0.0 : 12.0;
                    c.scene = bright ? 160.0 / 255.0 / 1000.0 : scene_for(4000, 6.0);
                    c.lag = lag;
                    c.delay = delay;
                    c.seed = static_cast<std::uint32_t>(out.size() + 1);
                    out.push_back(c);
                }
            }
        }
    }
    return out;
}

// Exposures of a few hundred microseconds on a 100 us grid (steps of 5 to
// 20 %) with the gain near its minimum, in scenes whose band holds few
// pairs of values, with the image's noise: each step may look nearer than
// the last by a hair, unless a step must bring the image nearer by a
// margin.
std::vector<model_camera_spec> coarse_steps_with_noise()
{
    std::vector<model_camera_spec> out;
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        model_camera_spec c = uvc_camera(pick({0.1, 0.5}, std::size_t(i)));
        c.gain_max = 12.0;
        c.exposure_start = 1000;
        c.gain_start = uniform(rng, 0.0, 2.0);
        c.scene = scene_for(log_uniform(rng, 500.0, 2000.0), 0.0);
        c.noise = uniform(rng, 0.001, 0.005);
        c.delay = static_cast<int>(below(rng, 4));
        c.lag = static_cast<int>(below(rng, 6));
        c.seed = static_cast<std::uint32_t>(i + 1);
        out.push_back(c);
    }
    return out;
}

// Product 8207's gain alone, the target midway between two of its low raw
// values, whose steps (9 to 41 %) leave the image outside the band on
// either side, with noise below the step margin: each side may look nearer
// than the other by a hair, unless a step must bring the image nearer by a
// margin; the gain rests on one of the two without going back and forth
// (its moves land elsewhere than asked, so only the margin holds them).
std::vector<model_camera_spec> raw_gain_between_steps()
{
    std::vector<model_camera_spec> out;
    for (int raw = 2; raw <= 11; ++raw) {
        const double midway = 0.5 * (sweep::raw_quarter_db(raw) + sweep::raw_quarter_db(raw + 1));
        for (const double offset : {-0.03, -0.01, 0.0, 0.01, 0.03}) {
            for (const int start : {raw, raw + 1, 60}) {
                const std::size_t i = out.size();
                model_camera_spec c = camera_8207(false);
                c.scene = scene_for(1100, midway + offset);
                c.gain_start = sweep::raw_quarter_db(start);
                c.delay = static_cast<int>(i % 4);
                c.noise = pick({0.001, 0.002, 0.003, 0.0035, 0.0038}, i / 4);
                c.seed = static_cast<std::uint32_t>(i + 1);
                out.push_back(c);
            }
        }
    }
    return out;
}

// What went wrong in a case, if anything.
struct case_faults {
    bool hunting = false;     // a value changed direction at rest
    bool moving = false;      // a value still changed at rest, the same way
    bool reposting = false;   // a request the camera keeps back, posted again
    bool out_of_band = false; // not in the band where it could be, or not the nearest
    bool out_of_range = false;
    bool stale = false;       // a request from a frame older than the block's values

    bool any() const { return hunting || moving || reposting || out_of_band || out_of_range || stale; }
};

bool rests_in_band(const model_camera_spec& c, const run_outcome& o)
{
    return o.end_ratio >= k_band_low * (1.0 - c.noise) && o.end_ratio <= k_band_high * (1.0 + c.noise);
}

bool rests_nearest(const model_camera_spec& c, const run_outcome& o)
{
    return std::abs(std::log(o.end_ratio)) <= std::abs(std::log(o.best_ratio)) + k_rest_slack + 2.0 * c.noise;
}

case_faults faults_of(const model_camera_spec& c, const run_outcome& o)
{
    case_faults f;
    f.hunting = o.late_reversals > 0;
    f.moving = o.late_changes > 0 && !f.hunting;
    f.reposting = o.late_kept_back > 0 || o.repeated_kept_back > 0;
    if (o.band_within_reach)
        f.out_of_band = !rests_in_band(c, o);
    else if (o.band_at_the_edge)
        f.out_of_band = !rests_in_band(c, o) && !rests_nearest(c, o);
    else
        f.out_of_band = !rests_nearest(c, o);
    f.out_of_range = o.out_of_range;
    f.stale = o.stale_judgements > 0;
    return f;
}

template <class T>
std::string last_values(const std::vector<T>& values, std::size_t n)
{
    std::ostringstream os;
    const std::size_t first = values.size() > n ? values.size() - n : 0;
    if (first > 0)
        os << "... ";
    for (std::size_t i = first; i < values.size(); ++i)
        os << values[i] << (i + 1 < values.size() ? " " : "");
    return os.str();
}

std::string explain(const model_camera_spec& c, const run_outcome& o, const case_faults& f)
{
    std::ostringstream os;
    os << "  " << sweep::describe(c) << "\n    " << (f.hunting ? "hunting " : "") << (f.moving ? "moving " : "")
       << (f.reposting ? "re-posting " : "") << (f.out_of_band ? "out-of-band " : "")
       << (f.out_of_range ? "out-of-range " : "") << (f.stale ? "stale " : "") << "| " << o.frames
       << " frames, ends at " << o.end_exposure << " us " << o.end_gain << " dB, target/brightness " << o.end_ratio
       << " (nearest " << o.best_ratio << (o.band_within_reach ? ", band within reach" : "")
       << "), late: " << o.late_changes << " changes " << o.late_reversals << " reversals (" << o.reversals
       << " in all) " << o.late_kept_back
       << " kept back; repeated kept back " << o.repeated_kept_back << ", stale " << o.stale_judgements
       << "\n    exposure " << last_values(o.exposures, 10) << "\n    gain " << last_values(o.gains, 10) << "\n";
    return os.str();
}

struct sweep_row {
    const char* name;
    std::vector<model_camera_spec> (*cameras)();
    int most_reversals = -1; // over a whole run, of each case; -1 for no bound
};

void PrintTo(const sweep_row& row, std::ostream* os)
{
    *os << row.name;
}

class BrightnessSweep : public testing::TestWithParam<sweep_row> {};

TEST_P(BrightnessSweep, EveryCameraSettles)
{
    const std::vector<model_camera_spec> cameras = GetParam().cameras();
    int hunting = 0, moving = 0, reposting = 0, out_of_band = 0, out_of_range = 0, stale = 0, failed = 0;
    std::string examples;
    for (const model_camera_spec& c : cameras) {
        const run_outcome o = sweep::run_regulator(c);
        case_faults f = faults_of(c, o);
        f.hunting = f.hunting || (GetParam().most_reversals >= 0 && o.reversals > GetParam().most_reversals);
        hunting += f.hunting ? 1 : 0;
        moving += f.moving ? 1 : 0;
        reposting += f.reposting ? 1 : 0;
        out_of_band += f.out_of_band ? 1 : 0;
        out_of_range += f.out_of_range ? 1 : 0;
        stale += f.stale ? 1 : 0;
        if (f.any() && failed++ < 6)
            examples += explain(c, o, f);
    }
    EXPECT_EQ(failed, 0) << GetParam().name << ", " << cameras.size() << " cameras: hunting " << hunting
                         << ", still moving " << moving << ", re-posting " << reposting << ", out of band "
                         << out_of_band << ", out of range " << out_of_range << ", judged stale frames " << stale
                         << "\n"
                         << examples;
}

// One instantiation per row, so that the rows run side by side.
const auto k_row_name = [](const testing::TestParamInfo<sweep_row>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(InBand1dB, BrightnessSweep,
                         testing::Values(sweep_row{"in_band_100us_1dB", [] { return in_band_starts(1.0); }}), k_row_name);
INSTANTIATE_TEST_SUITE_P(InBand05dB, BrightnessSweep,
                         testing::Values(sweep_row{"in_band_100us_0_5dB", [] { return in_band_starts(0.5); }}), k_row_name);
INSTANTIATE_TEST_SUITE_P(InBand01dB, BrightnessSweep,
                         testing::Values(sweep_row{"in_band_100us_0_1dB", [] { return in_band_starts(0.1); }}), k_row_name);
INSTANTIATE_TEST_SUITE_P(RandomCameras1, BrightnessSweep,
                         testing::Values(sweep_row{"random_cameras_1", [] { return random_cameras(1, 500); }}), k_row_name);
INSTANTIATE_TEST_SUITE_P(RandomCameras2, BrightnessSweep,
                         testing::Values(sweep_row{"random_cameras_2", [] { return random_cameras(501, 500); }}), k_row_name);
INSTANTIATE_TEST_SUITE_P(RandomCameras3, BrightnessSweep,
                         testing::Values(sweep_row{"random_cameras_3", [] { return random_cameras(1001, 500); }}), k_row_name);
INSTANTIATE_TEST_SUITE_P(RawGain8207, BrightnessSweep, testing::Values(sweep_row{"raw_gain_8207", cameras_8207}),
                         k_row_name);
INSTANTIATE_TEST_SUITE_P(BeyondReach, BrightnessSweep, testing::Values(sweep_row{"beyond_reach", beyond_reach}),
                         k_row_name);
INSTANTIATE_TEST_SUITE_P(LaggingImage, BrightnessSweep, testing::Values(sweep_row{"lagging_image", lagging_image}),
                         k_row_name);
// At most one change of direction: a first move past the target may be
// taken back, but not again.
INSTANTIATE_TEST_SUITE_P(RawGainBetweenSteps, BrightnessSweep,
                         testing::Values(sweep_row{"raw_gain_between_steps", raw_gain_between_steps, 2}), k_row_name);
INSTANTIATE_TEST_SUITE_P(CoarseStepsWithNoise, BrightnessSweep,
                         testing::Values(sweep_row{"coarse_steps_with_noise", coarse_steps_with_noise}), k_row_name);

// Product 8207 with its gain alone at 1.1 ms: in a light that makes raw 3
// (-2.50 dB) read 132, where raw 2 (-6.02 dB) reads 88; and in a dim one
// where raw 32 (18.06 dB) reads 122.3 and raw 33 (18.33 dB) 125.8, the
// feature's 0.1 dB step rounding a request for less back to raw 32. The
// regulator rests on the raw value that puts the image in the band.
struct raw_gain_case {
    const char* name;
    double luma_at_1100us; // 0..255 at 0 dB
    int start_raw;
    int rest_raw;
    int delay;
    int lag;
};

void PrintTo(const raw_gain_case& c, std::ostream* os)
{
    *os << c.name;
}

class Product8207GainAlone : public testing::TestWithParam<raw_gain_case> {};

TEST_P(Product8207GainAlone, RestsOnTheRawValueInTheBand)
{
    const raw_gain_case& c = GetParam();
    model_camera_spec spec = camera_8207(false);
    spec.scene = c.luma_at_1100us / 255.0 / 1100.0;
    spec.gain_start = sweep::raw_quarter_db(c.start_raw);
    spec.delay = c.delay;
    spec.lag = c.lag;
    const run_outcome o = sweep::run_regulator(spec);
    EXPECT_NEAR(o.end_gain, sweep::raw_quarter_db(c.rest_raw), 1e-3)
        << "mean " << o.late_mean << "\n" << explain(spec, o, faults_of(spec, o));
    EXPECT_EQ(o.late_changes, 0);
    EXPECT_EQ(o.late_kept_back, 0);
    EXPECT_TRUE(rests_in_band(spec, o)) << "mean " << o.late_mean;
}

// 176 = 132 / 0.75 at 0 dB; 13.86 = 125.8 / 8.25.
const raw_gain_case k_raw_gain_cases[] = {
    {"from_minus_6_02dB", 176.0, 2, 3, 1, 0},    {"from_minus_6_02dB_2_late", 176.0, 2, 3, 2, 0},
    {"from_minus_6_02dB_behind", 176.0, 2, 3, 2, 5}, {"from_6_02dB", 176.0, 8, 3, 1, 0},
    {"from_6_02dB_2_late", 176.0, 8, 3, 2, 0},     {"from_6_02dB_behind", 176.0, 8, 3, 2, 5},
    {"dim_from_18_06dB", 125.8 / 8.25, 32, 33, 1, 0}, {"dim_from_18_06dB_3_late", 125.8 / 8.25, 32, 33, 3, 0},
    {"dim_from_0dB", 125.8 / 8.25, 4, 33, 2, 0},   {"dim_from_36dB_behind", 125.8 / 8.25, 255, 33, 2, 5},
};

INSTANTIATE_TEST_SUITE_P(Table, Product8207GainAlone, testing::ValuesIn(k_raw_gain_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
