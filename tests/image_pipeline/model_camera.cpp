/*
 * Simulates a camera and the service that writes its settings, and closes the loop around
 * auto_pass to measure how well the regulator settles. At each step run_regulator renders a flat
 * image from values the camera held some frames earlier, passes it with the current settings to
 * auto_pass, posts the requested changes and lets the service apply those that are due. The
 * settings after each step are kept as records, from which the outcome is worked out at the end
 * and set against the best values the limits allow. Step numbers start at 1 and index the camera's
 * history, so the calls on the camera must keep their order and serve must run once per step.
 */
#include "model_camera.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/img/fourcc.h"
#include "support/value_reversals.h"

namespace sweep {
namespace {

constexpr std::int64_t k_frame_ns = 10'000'000; // 100 frames a second
// The capture clock at frame 0; frames before it exist when the image lags.
constexpr std::int64_t k_clock_start_ns = 7'000'000'000;
constexpr int k_reference = 128;
// Brightness here runs from 0 to 1, so the reference of 128 becomes about 0.502.
constexpr double k_target = k_reference / 255.0;
// The band applies to target divided by brightness, so a ratio above 1 means too dark. Ratios of
// 0.96 to 1.04 correspond to a brightness of about 0.523 down to 0.483.
constexpr double k_band_low = 0.96;
constexpr double k_band_high = 1.04;
constexpr double k_raw_feature_step = 0.1;
constexpr int k_image_side = 8;

// Equality compares the gain exactly. That works because held gains come out of
// gain_control::taken, which returns either the old value or one passed through shown().
struct camera_values {
    std::int32_t exposure = 0;
    double gain = 0; // dB, as the block shows it

    bool operator==(const camera_values&) const = default;
};

// The values a request for the gain can reach, and where each request
// lands: the service writes the feature's value nearest to the request (a
// request outside the feature's range fails to be written), and a raw
// camera then takes its raw value nearest to what the feature's converter
// makes of it.
class gain_control {
public:
    explicit gain_control(const model_camera_spec& spec) : m_spec(spec) {}

    double taken(double request, double from) const
    {
        // Written as a negated test so that a NaN request is refused as well; the camera then
        // keeps what it had.
        if (!(request >= m_spec.gain_min && request <= m_spec.gain_max))
            return from;
        const double step = m_spec.curve == gain_curve::raw_quarter ? k_raw_feature_step : m_spec.gain_step;
        // The grid is counted from gain_min, not from zero, and the clamp catches a last step that
        // would overshoot gain_max.
        const double written = std::clamp(m_spec.gain_min + std::round((request - m_spec.gain_min) / step) * step,
                                          m_spec.gain_min, m_spec.gain_max);
        if (m_spec.curve == gain_curve::decibel_grid)
            return shown(written);
        // Raw 4 stands for 0 dB. A written 6.0 dB gives 4 * 10^0.3 = 7.98, is taken as raw 8 and
        // reads back as 6.02 dB, so the value held differs from the value requested even on a
        // successful write.
        const double raw = std::clamp(std::round(4.0 * std::pow(10.0, written / 20.0)), 1.0, 255.0);
        return shown(raw_quarter_db(static_cast<int>(raw)));
    }

    std::vector<double> values() const
    {
        std::vector<double> out;
        const double step = m_spec.curve == gain_curve::raw_quarter ? k_raw_feature_step : m_spec.gain_step;
        // The small addition rescues a last step lost to floating point: 0.3 / 0.1 comes out just
        // below 3 and would be floored to 2.
        const auto steps = static_cast<int>(std::floor((m_spec.gain_max - m_spec.gain_min) / step + 1e-9));
        for (int k = 0; k <= steps; ++k) {
            const double v = taken(m_spec.gain_min + k * step, m_spec.gain_min);
            // Low raw values lie several dB apart, so many neighbouring requests land on the same
            // one. Results do not fall as the request rises within the limits, so comparing with
            // the last entry is enough to drop duplicates.
            if (out.empty() || out.back() != v)
                out.push_back(v);
        }
        return out;
    }

    // The float the block carries.
    static double shown(double db) { return static_cast<double>(static_cast<float>(db)); }

private:
    // A reference, so the spec must outlive this object. model_camera binds it to its own copy of
    // the spec.
    const model_camera_spec& m_spec;
};

// Takes the grid value nearest to the request, counted from the minimum. With a minimum of 20 and
// a grid of 50, a request of 96 is 1.52 steps up and gives 120, while 94 gives 70. A request
// outside the limits leaves the old value in place.
std::int32_t exposure_taken(const model_camera_spec& spec, std::int64_t request, std::int32_t from)
{
    if (request < spec.exposure_min || request > spec.exposure_max)
        return from;
    const double steps = std::round(double(request - spec.exposure_min) / spec.exposure_grid);
    return std::clamp(static_cast<std::int32_t>(spec.exposure_min + steps * spec.exposure_grid), spec.exposure_min,
                      spec.exposure_max);
}

// Exposure acts linearly and 20 dB of gain multiply by ten. The upper clamp models saturation: an
// overexposed image reads 1.0 however far it is over, so the ratio cannot fall below about 0.502.
double brightness_of(const model_camera_spec& spec, const camera_values& v)
{
    return std::clamp(spec.scene * v.exposure * std::pow(10.0, v.gain / 20.0), 0.0, 1.0);
}

double ratio_of(double brightness)
{
    // A black image gets a huge but finite ratio, which keeps the logarithms in reach_of usable.
    return brightness > 0.0 ? k_target / brightness : 1e9;
}

// What the best values within the limits give: the ratio nearest to 1, and
// whether the band is within reach with or without the noise.
struct reach {
    double best_ratio = 0;
    // True if some reachable value stays inside the band even when the noise is at its worst;
    // at_the_edge asks the same without a margin for noise.
    bool within = false;
    bool at_the_edge = false;
};

reach reach_of(const model_camera_spec& spec, const gain_control& gain, const camera_values& start)
{
    const std::vector<double> gains = spec.gain_auto ? gain.values() : std::vector<double>{start.gain};
    // The start values compete for the best ratio from the outset, but they do not set the two
    // flags.
    reach out{ratio_of(brightness_of(spec, start))};
    // Noise scales the measured brightness by up to 1 ± noise, so the band is narrowed by that
    // much. With 1 % noise it shrinks from 0.96..1.04 to about 0.9697..1.0295; the factor 1.0001
    // keeps values off the very edge.
    const double solid_low = k_band_low * (1.0 + spec.noise) * 1.0001;
    const double solid_high = k_band_high * (1.0 - spec.noise) / 1.0001;
    auto consider = [&](const camera_values& v) {
        const double r = ratio_of(brightness_of(spec, v));
        // Distances are compared as logarithms so that twice too bright and twice too dark count
        // as equally far from 1.
        if (std::abs(std::log(r)) < std::abs(std::log(out.best_ratio)))
            out.best_ratio = r;
        out.within = out.within || (r >= solid_low && r <= solid_high);
        out.at_the_edge = out.at_the_edge || (r >= k_band_low && r <= k_band_high);
    };
    for (const double g : gains) {
        if (!spec.exposure_auto) {
            consider({start.exposure, g});
            continue;
        }
        // Solves the brightness formula for the exposure that would hit the target at this gain.
        // Brightness rises with exposure, so the grid points just below and just above it are the
        // candidates worth trying.
        const double needed = k_target / (spec.scene * std::pow(10.0, g / 20.0));
        const double below = spec.exposure_min + std::floor((needed - spec.exposure_min) / spec.exposure_grid) * spec.exposure_grid;
        for (const double e : {below, below + spec.exposure_grid}) {
            // Clamped first because exposure_taken refuses values outside the limits and would
            // return the minimum, which is the wrong end when the needed exposure lies above the
            // maximum.
            const auto clamped = static_cast<std::int32_t>(std::clamp(e, double(spec.exposure_min), double(spec.exposure_max)));
            consider({exposure_taken(spec, clamped, spec.exposure_min), g});
        }
    }
    return out;
}

struct pending_request {
    bool active = false;
    double to = 0;
    int posted_step = 0;
    int apply_step = 0;
};

// What the service did with the requests due at a step.
struct service_turn {
    std::vector<int> kept_back_posted; // the steps that posted requests the camera kept back
    int repeated = 0;                  // of them, ones it had already shown it would keep back
};

// A request the camera left where it was: the next one as far the same way
// from the same value is one it had already shown it would keep back.
class kept_back_log {
public:
    // Checks and records in one go. After a request from 10 to 14 was kept back, one to 13 counts
    // as repeated, while one to 16 is new and extends the known reach from 4 to 6. A key not met
    // before starts at a reach of 0, so its first request does not count as repeated.
    bool seen_before(int function, double from, double to)
    {
        const int way = to > from ? 1 : -1;
        double& reach = m_reach[{function, way, from}];
        const double distance = std::abs(to - from);
        const bool repeated = reach > 0 && distance <= reach * (1.0 + 1e-9);
        reach = std::max(reach, distance);
        return repeated;
    }

private:
    std::map<std::tuple<int, int, double>, double> m_reach;
};

struct step_record {
    camera_values held;
    bool request = false;
    bool kept_back = false;
};

class model_camera {
public:
    // The gain control is built on the member copy of the spec and not on the argument, since it
    // keeps a reference. This needs m_spec to be declared before m_gain, and the camera should not
    // be copied, as the copy's gain control would still refer to the original's spec.
    explicit model_camera(const model_camera_spec& spec)
        : m_spec(spec), m_gain(m_spec), m_rng(spec.seed)
    {
        // The start values pass through the same snapping as requests, so a start off the grid
        // moves to the nearest value and one outside the limits falls back to the minimum.
        m_held = {exposure_taken(spec, spec.exposure_start, spec.exposure_min),
                  m_gain.taken(spec.gain_start, gain_control::shown(spec.gain_min))};
        // Held at the start of step 0 and of step 1.
        m_held_at.assign(2, m_held);
        m_pixels.resize(std::size_t{k_image_side} * k_image_side);
    }

    const camera_values& held() const { return m_held; }
    const camera_values& start() const { return m_held_at.front(); }
    const gain_control& gain() const { return m_gain; }

    // The step's frame: judged `lag` frames after its capture, showing what
    // the camera held `delay` frames before it.
    camera_values shown(int frame) const
    {
        // With a lag of 1 and a delay of 2, step 10 judges frame 9, which shows what was held at
        // step 7. Frames from before the run show the start values.
        const int index = frame - m_spec.delay;
        return index < 1 ? m_held_at.front() : m_held_at[static_cast<std::size_t>(index)];
    }

    img::img_descriptor image(int frame)
    {
        const double b = brightness_of(m_spec, shown(frame));
        // Draws one random number per call, so a repeated call would shift the noise of later
        // steps and break repeatability for a given seed. The value spans -1 to 1 and applies to
        // the whole frame, not to single pixels.
        const double u = double(m_rng()) / double(std::mt19937::max()) * 2.0 - 1.0;
        const auto measured = static_cast<float>(std::clamp(b * (1.0 + m_spec.noise * u), 0.0, 1.0));
        std::fill(m_pixels.begin(), m_pixels.end(), measured);
        // The descriptor points into m_pixels, so the image is valid until the next call
        // overwrites it.
        return img::make_img_descriptor(
            {img::fcc::RGf0, k_image_side, k_image_side, static_cast<std::int32_t>(m_pixels.size() * sizeof(float))},
            m_pixels.data());
    }

    auto_alg::auto_params params(int step, int frame) const
    {
        auto_alg::auto_params p{};
        p.frame_number = 1000 + frame;
        // Within a step the pass runs a quarter of a frame after the step's start and the service
        // writes at the half, so a change made in this step is stamped after the pass that asked
        // for it and before the next capture.
        p.time_ns = k_clock_start_ns + std::int64_t{step} * k_frame_ns + k_frame_ns / 4;
        if (m_spec.stamps) {
            p.capture_time_ns = k_clock_start_ns + std::int64_t{frame} * k_frame_ns;
            p.exposure_applied_ns = m_exposure_applied_ns;
            p.gain_applied_ns = m_gain_applied_ns;
        }
        p.gain_auto = m_spec.gain_auto ? 1 : 0;
        p.gain_min = static_cast<float>(m_spec.gain_min);
        p.gain_max = static_cast<float>(m_spec.gain_max);
        // The settings reported are those held now, while the image may still show older ones.
        // That gap is what the regulator has to cope with.
        p.gain = static_cast<float>(m_held.gain);
        p.gain_in_db = 1;
        p.gain_db_per_doubling = 6.0f;
        // For the raw curve the regulator is told the step of the dB feature, not the uneven
        // distances between raw values, so it can ask for a change that the camera does not
        // follow.
        p.gain_step = static_cast<float>(m_spec.curve == gain_curve::raw_quarter ? k_raw_feature_step : m_spec.gain_step);
        p.exposure_auto = m_spec.exposure_auto ? 1 : 0;
        p.exposure_min = m_spec.exposure_min;
        p.exposure_max = m_spec.exposure_max;
        p.exposure = m_held.exposure;
        p.exposure_granularity = 1;
        p.exposure_step = m_spec.exposure_grid;
        p.reference = k_reference;
        p.exposure_request_waiting = m_exposure_request.active ? 1 : 0;
        p.gain_request_waiting = m_gain_request.active ? 1 : 0;
        p.wb_gains[0] = p.wb_gains[1] = p.wb_gains[2] = 1.0f;
        return p;
    }

    // Whether a request leaves the limits.
    bool post(const auto_alg::auto_result& r, int step)
    {
        bool outside = false;
        if (r.exposure_changed != 0) {
            // There is one slot per value, so a new request replaces one still waiting. With
            // service_frames at 0 it is due in the same step, because serve follows post.
            m_exposure_request = {true, double(r.exposure), step, step + m_spec.service_frames};
            outside = outside || r.exposure < m_spec.exposure_min || r.exposure > m_spec.exposure_max;
        }
        if (r.gain_changed != 0) {
            m_gain_request = {true, double(r.gain), step, step + m_spec.service_frames};
            // The limits pass through float on their way to the regulator and back, so a gain
            // exactly at a limit may come back slightly beyond it.
            const double slack = 1e-4;
            outside = outside || !(r.gain >= m_spec.gain_min - slack && r.gain <= m_spec.gain_max + slack);
        }
        return outside;
    }

    // The service's turn after the step's pass: the requests due are written,
    // stamped half a frame before the next capture.
    service_turn serve(int step)
    {
        service_turn turn;
        const std::int64_t now = k_clock_start_ns + std::int64_t{step} * k_frame_ns + k_frame_ns / 2;
        if (m_exposure_request.active && m_exposure_request.apply_step <= step) {
            const std::int32_t from = m_held.exposure;
            m_held.exposure = exposure_taken(m_spec, std::llround(m_exposure_request.to), from);
            // Stamped even when the value does not move: the request was served, and the regulator
            // learns that from the time and the cleared waiting flag.
            m_exposure_applied_ns = now;
            m_exposure_request.active = false;
            // No movement means the request was refused or was rounded back to the old value. It
            // is reported under the step that posted it, which can lie earlier than the current
            // one.
            if (m_held.exposure == from) {
                turn.kept_back_posted.push_back(m_exposure_request.posted_step);
                turn.repeated += m_kept_back.seen_before(0, from, m_exposure_request.to) ? 1 : 0;
            }
        }
        if (m_gain_request.active && m_gain_request.apply_step <= step) {
            const double from = m_held.gain;
            m_held.gain = m_gain.taken(m_gain_request.to, from);
            m_gain_applied_ns = now;
            m_gain_request.active = false;
            if (m_held.gain == from) {
                turn.kept_back_posted.push_back(m_gain_request.posted_step);
                turn.repeated += m_kept_back.seen_before(1, from, m_gain_request.to) ? 1 : 0;
            }
        }
        // Appended whether or not something changed, so that entry i remains what was held at the
        // start of step i.
        m_held_at.push_back(m_held);
        return turn;
    }

private:
    model_camera_spec m_spec;
    gain_control m_gain;
    std::mt19937 m_rng;
    camera_values m_held;
    std::vector<camera_values> m_held_at; // what the camera holds at the start of each step
    pending_request m_exposure_request;
    pending_request m_gain_request;
    std::int64_t m_exposure_applied_ns = 0;
    std::int64_t m_gain_applied_ns = 0;
    kept_back_log m_kept_back;
    std::vector<float> m_pixels;
};

bool value_leaves_range(const model_camera_spec& spec, const camera_values& v)
{
    return v.exposure < spec.exposure_min || v.exposure > spec.exposure_max ||
           !(v.gain >= spec.gain_min - 1e-4 && v.gain <= spec.gain_max + 1e-4);
}

// Changes of direction of one value whose second move lies at or after
// record `from`: a move back inside the window after one before it counts.
template <class Get>
int reversals_from(const std::vector<step_record>& records, std::size_t from, Get get)
{
    // For 10, 12, 12, 11 the count is one, at record 3; the pause at 12 does not forget the upward
    // direction. Directions are followed from the first record on, but a turn counts once its
    // index reaches `from`.
    int count = 0;
    int last_way = 0;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const auto a = get(records[i - 1]);
        const auto b = get(records[i]);
        if (a == b)
            continue;
        const int way = b > a ? 1 : -1;
        count += last_way != 0 && way != last_way && i >= from ? 1 : 0;
        last_way = way;
    }
    return count;
}

} // namespace

// Four raw units are unity gain: 4 gives 0 dB, 8 gives 6.02 dB and 1 gives -12.04 dB. The raw
// value must be above zero for the logarithm.
double raw_quarter_db(int raw)
{
    return 20.0 * std::log10(raw / 4.0);
}

std::string describe(const model_camera_spec& spec)
{
    const std::string gain = spec.curve == gain_curve::raw_quarter
                                 ? std::string("raw gain 1..255")
                                 : fmt::format("gain {}..{} dB by {}", spec.gain_min, spec.gain_max, spec.gain_step);
    return fmt::format("exposure {}..{} us by {}{} from {}, {}{} from {:.2f} dB, scene {:.4g}, {} frames late, image "
                       "{} behind, service {} late, noise {:.2f} %{}, seed {}",
                       spec.exposure_min, spec.exposure_max, spec.exposure_grid, spec.exposure_auto ? " auto" : " fixed",
                       spec.exposure_start, gain, spec.gain_auto ? " auto" : " fixed", spec.gain_start, spec.scene,
                       spec.delay, spec.lag, spec.service_frames, spec.noise * 100, spec.stamps ? "" : ", no times",
                       spec.seed);
}

run_outcome run_regulator(const model_camera_spec& spec)
{
    model_camera camera(spec);
    auto_alg::auto_state_ptr state{auto_alg::create_auto_state({2, 5, 100000})};
    run_outcome out;
    std::vector<step_record> records;
    records.reserve(run_outcome::k_most_frames);
    int quiet = 0;
    int repeated = 0;
    // Ends once enough quiet steps follow one another, or at the frame limit if the regulator does
    // not settle.
    for (int step = 1; step <= run_outcome::k_most_frames && quiet < run_outcome::k_quiet_frames; ++step) {
        const int frame = step - spec.lag;
        const camera_values shown = camera.shown(frame);
        const img::img_descriptor image = camera.image(frame);
        const auto_alg::auto_params p = camera.params(step, frame);
        auto_alg::auto_result result;
        auto_alg::auto_pass(result, *state, image, p);
        const bool request = result.exposure_changed != 0 || result.gain_changed != 0;
        // Compared before post and serve, while held() is still what the camera had when the pass
        // ran. A request counts as stale if the judged image showed other settings than those.
        if (request && !(shown == camera.held()))
            ++out.stale_judgements;
        out.out_of_range = camera.post(result, step) || out.out_of_range;
        const camera_values before = camera.held();
        const service_turn turn = camera.serve(step);
        repeated += turn.repeated;
        out.out_of_range = out.out_of_range || value_leaves_range(spec, camera.held());
        // Pushed before kept-back requests are marked, because a request served in the step that
        // posted it marks this very record. Steps count from 1 and records from 0, hence the
        // posted - 1 below.
        records.push_back({camera.held(), request, false});
        // Counted at the step that posted it.
        for (const int posted : turn.kept_back_posted)
            records[static_cast<std::size_t>(posted - 1)].kept_back = true;
        // A delayed service can change a value in a step without a request, so a change restarts
        // the count just as a request does.
        quiet = request || !(before == camera.held()) ? 0 : quiet + 1;
    }
    out.frames = static_cast<int>(records.size());
    out.repeated_kept_back = repeated;
    const std::size_t window = std::min<std::size_t>(records.size(), run_outcome::k_quiet_frames);
    double sum = 0;
    for (std::size_t i = records.size() - window; i < records.size(); ++i) {
        const step_record& r = records[i];
        // The first record has no predecessor and is compared with itself, so it does not count as
        // a change.
        const camera_values& previous = i == 0 ? records[0].held : records[i - 1].held;
        out.late_changes += r.held == previous ? 0 : 1;
        out.late_kept_back += r.kept_back ? 1 : 0;
        sum += brightness_of(spec, r.held);
    }
    // Brought back to the 0..255 scale of the reference, so it can be compared with 128 directly.
    out.late_mean = 255.0 * sum / double(window);
    const std::size_t from = records.size() - window;
    out.late_reversals = reversals_from(records, from, [](const step_record& r) { return r.held.exposure; }) +
                         reversals_from(records, from, [](const step_record& r) { return r.held.gain; });
    const camera_values end = camera.held();
    out.end_exposure = end.exposure;
    out.end_gain = end.gain;
    out.end_ratio = ratio_of(brightness_of(spec, end));
    const reach best = reach_of(spec, camera.gain(), camera.start());
    out.best_ratio = best.best_ratio;
    out.band_within_reach = best.within;
    out.band_at_the_edge = best.at_the_edge;
    for (const step_record& r : records) {
        test_support::note_value(out.exposures, r.held.exposure);
        test_support::note_value(out.gains, r.held.gain);
    }
    // Covers the run from beginning to end, unlike late_reversals, which counts turns inside the
    // closing window.
    out.reversals = static_cast<int>(test_support::value_reversals(out.exposures) + test_support::value_reversals(out.gains));
    return out;
}

} // namespace sweep
