/*
 * Takes one frame through the camera's automatic functions and fills the result with the changes
 * to request. auto_pass first switches off functions with unusable ranges, steps the focus search
 * and feeds the settling tracker on every frame; the schedule then decides whether the frame is
 * measured at all. Colour frames are sampled into the buffer in auto_state, and the colour matrix
 * and white balance work on those samples before brightness is taken from them, so the order of
 * these steps shapes the measurement. Mono frames yield a brightness only. regulate turns the
 * brightness into exposure, gain and iris requests and records them in the state, which must
 * therefore persist from frame to frame.
 */
#include "image_pipeline/auto/auto_pass.h"

#include <algorithm>
#include <cmath>

#include "image_pipeline/auto/auto_sampling.h"
#include "image_pipeline/auto/pwl_gain.h"
#include "image_pipeline/auto/sampling_corrections.h"
#include "image_pipeline/auto/temperature_white_balance.h"
#include "image_pipeline/auto/white_balance.h"
#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/profiler/transform_profiler.h"

namespace auto_alg {
namespace {

using namespace img::fcc;

// Frames of these formats skip colour sampling altogether, so neither white balance nor the colour
// matrix runs on them.
bool is_mono_frame(img::fourcc_t fourcc) noexcept
{
    switch (fourcc) {
    case Y800: case Y16: case Y10: case Y12: case Y10P: case Y12P: case Y1DP: case MONf: case Y10p: case Y12p:
        return true;
    default:
        return false;
    }
}

bool brightness_autos(const auto_params& p) noexcept
{
    return p.exposure_auto != 0 || p.gain_auto != 0 || p.iris_auto != 0;
}

bool any_auto(const auto_params& p) noexcept
{
    return brightness_autos(p) || p.wb_auto != 0 || p.wb_once != 0;
}

// Kept apart from any_auto because this gain can need a pass while every other function is off,
// and it depends on the frame's format as well as on the parameters.
bool pwl_gain_wanted(const img::img_descriptor& image, const auto_params& p) noexcept
{
    return p.pwl_auto_gain != 0 && img::get_fcc_info(image.fourcc).is_pwl;
}

// Both values stay at -1 when nothing was measured; auto_pass and target_reference test for that,
// so 0 remains a valid reading.
struct measurement {
    float brightness = -1.0f;
    float clipped = -1.0f;
};

// Averages luma over the samples to about 0..1 and gives the share of samples that are nearly
// white. An empty buffer returns the unmeasured defaults, which also avoids dividing by zero.
measurement brightness_of(const sample_buffer& samples) noexcept
{
    if (samples.count() == 0)
        return {};
    double sum = 0;
    std::int64_t clipped = 0;
    for (const int_sample& s : samples.ints()) {
        // The weights add up to 255, so a grey sample of 241 gives 241 * 255 = 61455 and counts as
        // clipped, while 240 gives 61200 and does not. The two greens are averaged first.
        const int luma = 76 * s.r + 150 * ((s.g0 + s.g1) / 2) + 29 * s.b;
        clipped += luma > 61439 ? 1 : 0;
        sum += luma / 256.0 / 255.0;
    }
    for (const float_sample& s : samples.floats()) {
        const double luma = 0.299 * s.r + 0.587 * s.g + 0.114 * s.b;
        clipped += luma >= 0.94 ? 1 : 0;
        sum += luma;
    }
    const double n = samples.count();
    return {static_cast<float>(sum / n), static_cast<float>(double(clipped) / n)};
}

// The white-balance step on the state's samples; fills the result's
// white-balance fields.
void white_balance_step(auto_result& result, auto_state& state, const auto_params& p) noexcept
{
    const sample_buffer& samples = state.samples;
    const wb_gains current{p.wb_gains[0], p.wb_gains[1], p.wb_gains[2]};
    // Filled in before any return, because the caller applies these gains to the samples even when
    // the search is off or fails.
    result.wb_red = current.r;
    result.wb_green = current.g;
    result.wb_blue = current.b;
    if (p.wb_auto == 0 && p.wb_once == 0)
        return;
    wb_outcome outcome;
    // The order matters: float samples use their own search even when balance by temperature or in
    // software is requested.
    if (samples.is_float()) {
        outcome = float_white_balance_search(samples, current);
    } else if (p.wb_by_temperature != 0 && p.wb_temperature_table != nullptr) {
        const temperature_request request{p.wb_temperature_table, p.wb_temperature, p.wb_temperature_min,
                                          p.wb_temperature_max, p.wb_once != 0};
        const temperature_outcome found = temperature_white_balance(samples, request, state.wb_temperature_countdown);
        outcome = found.balance;
        result.wb_temperature = found.temperature;
    } else if (p.wb_software_applied != 0) {
        outcome = grey_world_search(samples, current);
    } else {
        outcome = grey_world_step(samples, current);
    }
    const bool finite = std::isfinite(outcome.gains.r) && std::isfinite(outcome.gains.g) && std::isfinite(outcome.gains.b);
    // Leaves the current gains in the result with the changed and busy flags at 0.
    if (!finite)
        return;
    result.wb_red = outcome.gains.r;
    result.wb_green = outcome.gains.g;
    result.wb_blue = outcome.gains.b;
    // Float and integer samples report alike: changed when the gains moved,
    // and in once mode also on convergence, which ends the one-push search.
    const bool moved = !(outcome.gains == current);
    result.wb_changed = moved || (p.wb_once != 0 && outcome.converged) ? 1 : 0;
    result.wb_once_busy = p.wb_once != 0 && !outcome.converged ? 1 : 0;
}

// Returns an unmeasured value both when sampling fails and when no brightness function is on;
// white balance and pwl results already written remain valid in the second case.
measurement white_balance_and_brightness(auto_result& result, auto_state& state, const img::img_descriptor& image,
                                         const auto_params& p) noexcept
{
    sample_buffer& samples = state.samples;
    if (!auto_sample_by_img(image, samples))
        return {};
    apply_software_clrmtx_to_sampling_data(samples, p.color_matrix, p.color_matrix_enable != 0);
    {
        img_pipe::profile_scope section("exec_auto_whitebalance_steps_on_pixels");
        white_balance_step(result, state, p);
    }
    // Uses the gains just chosen, not those the frame came with, so the pwl gain and the
    // brightness below are computed from samples with the new balance.
    if (p.wb_software_applied != 0)
        apply_software_wb_to_sampling_data(samples, result.wb_red, result.wb_green, result.wb_blue);
    if (pwl_gain_wanted(image, p)) {
        const pwl_gain_outcome gain = pwl_gain_step(samples, p.pwl_gain_db, p.pwl_reference);
        result.pwl_gain_changed = gain.changed ? 1 : 0;
        result.pwl_gain_db = gain.gain_db;
    }
    if (!brightness_autos(p))
        return {};
    return brightness_of(samples);
}

// The target brightness 0..255, lowered while highlights clip.
std::int32_t target_reference(auto_state& state, const auto_params& p, float clipped) noexcept
{
    // The negated comparison also catches a clipped share that is unmeasured or not a number.
    // working_reference is left alone, so a later lowering continues from its old value.
    if (p.highlight_reduction == 0 || !(clipped >= 0.0f) || !brightness_autos(p)) {
        state.applied_reference = p.reference;
        return p.reference;
    }
    std::int32_t w = state.working_reference;
    // Steps down by 2 to 8 depending on how much clips: a share of 0.2 gives 0.2 * 40 - 3.5 = 4.5,
    // cut to 4. Below 0.01 it climbs back by 2 to 5 a pass, and between 0.01 and 0.15 it holds, so
    // the target does not swing to and fro.
    if (clipped > 0.15f)
        w -= clipped < 0.2875f ? static_cast<std::int32_t>(clipped * 40.0f - 3.5f) : 8;
    else if (w < p.reference && clipped < 0.01f)
        w += static_cast<std::int32_t>(clipped * 400.0f + 2.0f);
    w = std::clamp(w, 0, 255);
    state.working_reference = w;
    // Small moves gather in working_reference and reach the target only once they add up to 9,
    // which keeps the regulation from chasing each step.
    if (std::abs(w - state.applied_reference) >= 9)
        state.applied_reference = w;
    return static_cast<std::int32_t>(std::int64_t{state.applied_reference} * p.reference / 128);
}

// Brightness b (0..1) as the camera would show it at the minimum exposure
// and unit gain, in 0..255.
double normalised_brightness(float b, const auto_params& p, const regulated_values& v) noexcept
{
    double out = double(b) * 255.0;
    if (p.gain_auto != 0) {
        // With 6 dB per doubling, a gain of 12 dB is exp2(2) = 4, so the brightness is divided by
        // 4. A linear gain counts relative to gain_min.
        const double linear = p.gain_in_db != 0 ? std::exp2(double(v.gain) / p.gain_db_per_doubling) : double(v.gain) / p.gain_min;
        out /= linear;
    }
    if (p.exposure_auto != 0 && v.exposure != 0)
        out *= double(p.exposure_min) / v.exposure;
    return out;
}

// Records what the pass asks for, so that the next pass waits until the
// camera had time to apply it.
void track_requests(auto_state& state, const auto_params& p, const auto_result& result) noexcept
{
    if (result.exposure_changed != 0)
        state.settling.requested(brightness_function::exposure, p.exposure, result.exposure);
    if (result.gain_changed != 0)
        state.settling.requested(brightness_function::gain, p.gain, result.gain);
    if (result.iris_changed != 0)
        state.settling.requested(brightness_function::iris, p.iris, result.iris);
}

// Computes new exposure, gain and iris values and flags those that differ from the current ones. A
// function that is off must come back with its current value, or it would be reported as a change.
void regulate(auto_result& result, auto_state& state, const auto_params& p, float brightness, std::int32_t target) noexcept
{
    const bool own_iris = p.iris_by_frame_rate != 0;
    const gain_block g{p.gain_auto != 0, p.gain_min, p.gain_max, p.gain, p.gain_in_db != 0,
                       p.gain_db_per_doubling, p.gain_step};
    const exposure_block e{p.exposure_auto != 0, p.exposure_min, p.exposure_max, p.exposure, p.exposure_granularity,
                           p.exposure_step};
    // An iris driven by the frame rate is withheld from the common regulation, since state.iris
    // moves it separately below.
    const iris_block i{p.iris_auto != 0 && !own_iris, p.iris_min, p.iris_max, p.iris};
    const float wanted_target = static_cast<float>(target) / 255.0f;
    state.settling.wanted(wanted_direction(brightness, wanted_target));
    const brightness_settling& settling = state.settling;
    const brightness_knowledge known{settling.knowledge(brightness_function::gain),
                                     settling.knowledge(brightness_function::exposure),
                                     settling.knowledge(brightness_function::iris)};
    regulated_values v = regulate_brightness(g, e, i, brightness, wanted_target, known);
    if (own_iris && p.iris_auto != 0) {
        // Measured against the plain reference, not the target lowered for highlights; a positive
        // error means the picture is too dark.
        const double error = p.reference - normalised_brightness(brightness, p, v);
        v.iris = state.iris.step(static_cast<float>(error), p.frame_rate, p.iris_min, p.iris_max);
    }
    if (v.exposure != p.exposure) {
        result.exposure_changed = 1;
        result.exposure = v.exposure;
    }
    // A value that is not a number is never requested.
    if (std::isfinite(v.gain) && v.gain != p.gain) {
        result.gain_changed = 1;
        result.gain = v.gain;
    }
    if (v.iris != p.iris) {
        result.iris_changed = 1;
        result.iris = v.iris;
    }
    track_requests(state, p, result);
}

// An automatic function whose range is empty or inverted is switched off for
// this pass and reported, so that no step computes with such limits.
auto_params with_usable_ranges(auto_result& result, const auto_params& p) noexcept
{
    auto_params checked = p;
    // Equal limits pass, as a range of one value is usable. Faults are or-ed together: exposure
    // and gain both inverted give 1 + 2 = 3.
    if (checked.exposure_auto != 0 && !(p.exposure_min <= p.exposure_max)) {
        checked.exposure_auto = 0;
        result.range_faults |= range_fault_exposure;
    }
    // Also false when either limit is not a number.
    if (checked.gain_auto != 0 && !(p.gain_min <= p.gain_max)) {
        checked.gain_auto = 0;
        result.range_faults |= range_fault_gain;
    }
    if (checked.iris_auto != 0 && !(p.iris_min <= p.iris_max)) {
        checked.iris_auto = 0;
        result.range_faults |= range_fault_iris;
    }
    // The temperature limits matter only when a table is there to use them; otherwise a bad range
    // must not stop white balance.
    const bool by_temperature = p.wb_by_temperature != 0 && p.wb_temperature_table != nullptr;
    if ((p.wb_auto != 0 || p.wb_once != 0) && by_temperature && !(p.wb_temperature_min <= p.wb_temperature_max)) {
        checked.wb_auto = 0;
        checked.wb_once = 0;
        result.range_faults |= range_fault_white_balance;
    }
    return checked;
}

// Runs before the schedule so that every frame can drive the search.
void focus_step(auto_result& result, auto_state& state, const img::img_descriptor& image, const auto_params& p) noexcept
{
    // A cancel goes through to the search too, so that a running one can react to it.
    if (p.focus_cancel == 0 && p.focus_once == 0 && !state.focus.running())
        return;
    result.focus = p.focus;
    const focus_search::outcome outcome = state.focus.step(image, p);
    result.focus = outcome.position;
    result.focus_busy = outcome.running ? 1 : 0;
    // Also set when the search has ended at the current position, so the end is reported even
    // without a move.
    result.focus_changed = !outcome.running || outcome.position != p.focus ? 1 : 0;
    if (outcome.failed)
        result.range_faults |= range_fault_focus;
}

} // namespace

void auto_pass(auto_result& result, auto_state& state, const img::img_descriptor& image,
               const auto_params& requested) noexcept
{
    // Must come first: the range check adds its fault bits to this result, and each early return
    // below hands out the defaults for whatever did not run.
    result = auto_result{};
    const auto_params p = with_usable_ranges(result, requested);
    focus_step(result, state, image, p);
    // Comes before the schedule check so that the tracker sees skipped frames as well.
    state.settling.observe(p);
    if (!state.schedule.admit(p.frame_number, p.time_ns))
        return;
    if (!any_auto(p) && !pwl_gain_wanted(image, p))
        return;
    img_pipe::profile_scope section("auto_alg::auto_pass running auto-stuff");

    img::img_descriptor view = image;
    const img::point_pair roi =
        img::map_roi_to_image(p.roi_corner_a, p.roi_corner_b, p.roi_offset, p.roi_scale, {image.width, image.height});
    // An all-zero region means the whole frame. The focus search above was given the full image,
    // not this view.
    if (!(roi == img::point_pair{}))
        view = img::make_sub_image(image, {roi.first.x, roi.first.y, roi.second.x, roi.second.y});

    measurement m;
    if (is_mono_frame(view.fourcc)) {
        if (!brightness_autos(p))
            return;
        const mono_brightness mono = measure_mono_brightness(view);
        m = {mono.mean, mono.clipped};
    } else if (is_sampleable(view.fourcc)) {
        m = white_balance_and_brightness(result, state, view, p);
    } else {
        return;
    }
    // Stops on -1 and on a value that is not a number alike.
    if (!(m.brightness >= 0.0f))
        return;
    result.brightness = m.brightness;
    // A frame drawn before the last request took effect would ask for the
    // same change again.
    if (!state.settling.settled())
        return;
    // target_reference changes its state on each call, so it is reached only once earlier requests
    // have settled; otherwise the reference would keep stepping on frames that do not show the
    // last change yet.
    regulate(result, state, p, m.brightness, target_reference(state, p, m.clipped));
}

} // namespace auto_alg
