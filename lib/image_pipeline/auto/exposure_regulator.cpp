#include "image_pipeline/auto/exposure_regulator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "image_pipeline/auto/brightness_band.h"

namespace auto_alg {
namespace {

std::int32_t clamp_to(std::int64_t v, std::int32_t lo, std::int32_t hi) noexcept
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, lo, std::max(lo, hi)));
}

// Truncation of a double that may be out of range or NaN (then `fallback`).
std::int64_t trunc_to_int(double v, std::int64_t fallback) noexcept
{
    if (!std::isfinite(v))
        return fallback;
    return static_cast<std::int64_t>(std::clamp(v, -9.0e18, 9.0e18));
}

// 5 % more, as integers.
std::int32_t raised(std::int32_t v, std::int32_t hi) noexcept
{
    return clamp_to(std::int64_t{v} * 105 / 100, std::numeric_limits<std::int32_t>::min(), hi);
}

float clamped_gain(const gain_block& g) noexcept
{
    if (!std::isfinite(g.value))
        return g.min;
    return std::clamp(g.value, g.min, std::max(g.min, g.max));
}

// How far the two moves that reach the band together (below) look for the
// gain's value: 12 dB either way, in at most this many of its steps.
constexpr int k_most_gain_steps = 120;
constexpr double k_together_db = 12.0;

// Above this brightness (0..1) part of the image may clip, and its mean no
// longer tells where a move lands: only proportional moves are made.
constexpr double k_most_predictable = 0.95;

// The brightness factor of going from one gain to another; 0 when unknown.
double gain_factor(float to, float from, const gain_block& g) noexcept
{
    return g.in_db ? std::exp2(double(to - from) / g.db_per_doubling) : (from > 0.0f ? double(to) / from : 0.0);
}

// Where a request lands by what the camera showed near `from`: back on
// `from` where a request as far the same way was kept back, on the
// neighbour where that decides; `to` otherwise.
double predicted_landing(const camera_knowledge& known, double from, double to) noexcept
{
    if (known.refused.blocks(from, to))
        return from;
    return known.neighbour.landing(from, to);
}

// Whether a landing from `from` can be planned: on a value the camera
// showed it has or one of its range's ends (`lo`, `hi`), or on its
// reported grid where it has not shown that its values lie farther apart.
// Not back where the last move came from: a landing inside the band there
// means the move away was one of a pair (or the noise's), and going back
// would alternate with it.
bool plannable(const camera_knowledge& known, double from, double landed, double lo, double hi) noexcept
{
    if (known.takes_back(from, landed))
        return false;
    return !known.coarser_than_reported || known.neighbour.landing(from, landed) == known.neighbour.previous ||
           landed == lo || landed == hi;
}

// The exposure outside the band: a change smaller than the camera's step,
// which the camera would round back to `from`, becomes one step in the
// wanted direction. A change that the granularity (the camera's line time)
// held back stays held back. When the step would leave the image no nearer
// to its target, the exposure cannot move and stays at `from`. The
// brightness is taken to follow the exposure.
std::int32_t exposure_moving(std::int32_t candidate, std::int32_t from, float r, const exposure_block& e) noexcept
{
    if (e.step <= 0 || from <= 0 || std::llabs(std::int64_t{candidate} - from) >= e.step)
        return candidate;
    if (candidate == from && e.granularity > 1)
        return candidate;
    const std::int32_t stepped = clamp_to(std::int64_t{from} + (r > 1.0f ? e.step : -e.step), e.min, e.max);
    if (stepped == from)
        return candidate;
    if (!nearer_target(r, double(stepped) / from))
        return from;
    return stepped;
}

// Whether the exposure is at its limit on the brighter or the darker side.
bool exposure_at_limit(const exposure_block& e, std::int32_t exposure, bool brighter) noexcept
{
    return brighter ? exposure >= e.max : exposure <= e.min;
}

// Where a landing of one function may end: inside the band only, or
// wherever it leaves the image nearest to its target.
enum class landing_in : std::uint8_t { band, anywhere };

// The exposure that brings the ratio `r` into the band from `from` on its
// own, on the camera's grid and within its range: of the two grid values
// around the one that would meet the target, the one that leaves the image
// nearer to it, not the one the exposure just left. `from` where neither
// lands inside the band (or, `anywhere`, where neither moves).
std::int32_t exposure_landing(const exposure_block& e, std::int32_t from, double r, const camera_knowledge& known,
                              landing_in where = landing_in::band) noexcept
{
    if (!e.automatic || from <= 0 || !std::isfinite(r))
        return from;
    const double grid = std::max({e.step, e.granularity, std::int32_t{1}});
    const double steps = (double(from) * r - from) / grid;
    std::int32_t best = from;
    double nearest = std::numeric_limits<double>::infinity();
    for (const double k : {std::floor(steps), std::ceil(steps)}) {
        const double to = std::clamp(from + k * grid, double(e.min), double(std::max(e.min, e.max)));
        const double landed = predicted_landing(known, from, to);
        const double after = r * from / landed;
        if (landed > 0.0 && landed != double(from) && plannable(known, from, landed, e.min, e.max) &&
            (where == landing_in::anywhere || inside_band(after)) && std::abs(std::log(after)) < nearest) {
            best = static_cast<std::int32_t>(landed);
            nearest = std::abs(std::log(after));
        }
    }
    return best;
}

// The gain that brings the ratio `r` into the band from `from` on its own:
// on the camera's steps where it has them, the one of the two around the
// gain that would meet the target that leaves the image nearer to it, not
// the one the gain just left. `from` where neither lands inside the band
// (or, `anywhere`, where neither moves).
float gain_landing(const gain_block& g, float from, double r, const camera_knowledge& known,
                   landing_in where = landing_in::band) noexcept
{
    if (!g.automatic || !(r > 0.0) || !std::isfinite(r))
        return from;
    const double ideal = g.in_db ? from + g.db_per_doubling * std::log2(r) : double(from) * r;
    const double steps = g.step > 0.0f ? (ideal - from) / g.step : 0.0;
    const double candidates[] = {g.step > 0.0f ? from + std::floor(steps) * g.step : ideal,
                                 g.step > 0.0f ? from + std::ceil(steps) * g.step : ideal};
    float best = from;
    double nearest = std::numeric_limits<double>::infinity();
    for (const double c : candidates) {
        const auto to = static_cast<float>(std::clamp(c, double(g.min), double(std::max(g.min, g.max))));
        const auto landed = static_cast<float>(predicted_landing(known, from, to));
        if (!std::isfinite(landed) || landed == from || !plannable(known, from, landed, g.min, g.max))
            continue;
        const double factor = gain_factor(landed, from, g);
        const double after = factor > 0.0 ? r / factor : 0.0;
        if (after > 0.0 && (where == landing_in::anywhere || inside_band(after)) && std::abs(std::log(after)) < nearest) {
            best = landed;
            nearest = std::abs(std::log(after));
        }
    }
    return best;
}

// One camera step of the gain from `from`, the brighter way or the darker,
// within the range, and the brightness factor it gives (0 or not a number
// when unknown); `valid` false where the step leads nowhere.
struct gain_step {
    bool valid = false;
    float to = 0;
    double factor = 0;
};

gain_step gain_step_from(float from, bool brighter, const gain_block& g) noexcept
{
    const float to = std::clamp(brighter ? from + g.step : from - g.step, g.min, std::max(g.min, g.max));
    if (!std::isfinite(to) || to == from)
        return {};
    return {true, to, gain_factor(to, from, g)};
}

// The same for the gain: one camera step in the wanted direction, or none.
// A step that passes the target, nearer by less than half the tolerance,
// is left to the exposure where it can land inside the band and where the
// image, from that place, could not come back by the exposure, which is at
// its limit: it may be the step back from one taken past the target,
// which the image's noise must not make look nearer.
float gain_moving(float candidate, float from, float r, const gain_block& g, const exposure_block& e,
                  std::int32_t exposure, const camera_knowledge& exposure_known) noexcept
{
    if (!(g.step > 0.0f) || std::abs(candidate - from) >= g.step)
        return candidate;
    const gain_step step = gain_step_from(from, r > 1.0f, g);
    if (!step.valid)
        return candidate;
    if (!(step.factor > 0.0) || !nearer_target(r, step.factor))
        return from;
    const double landed = double(r) / step.factor;
    if ((landed > 1.0) != (r > 1.0f) && !nearer_target(r, step.factor, k_passing_margin) &&
        exposure_at_limit(e, exposure, r < 1.0f) && exposure_landing(e, exposure, r, exposure_known) != exposure)
        return from;
    return step.to;
}

// How far from where a refused request came the camera's next value that
// way may first lie. A camera that takes its value nearest to a request
// has none within twice the refused reach; for a value in decibels
// (`per_doubling` of them to a doubling, 0 for a linear value) whose
// camera rounds the linear gain, a raise excludes less than that. The
// nearer of the two, so that no value is passed over.
double beyond_distance(const camera_refusal& refused, double per_doubling) noexcept
{
    const double twice = 2.0 * refused.reach;
    if (!(per_doubling > 0.0) || refused.direction <= 0)
        return twice;
    const double in_linear = per_doubling * std::log2(2.0 * std::exp2(refused.reach / per_doubling) - 1.0);
    return std::isfinite(in_linear) ? std::min(twice, in_linear) : twice;
}

// Whether a move lies the refused way and short of where the camera's next
// value may first lie, where the camera may well round it back too.
bool short_of_beyond(const camera_refusal& refused, double from, double to, double per_doubling) noexcept
{
    return refused.direction != 0 && (to > from ? 1 : -1) == refused.direction && to != from &&
           std::abs(to - from) < beyond_distance(refused, per_doubling) * (1.0 - 1e-9);
}

// A request the camera rounded back tells only that its next value that way
// lies farther than the refused one went: the request beyond a refusal
// goes to where that value may first lie (beyond_distance), within the
// range, also in place of a move shorter than that. The camera takes that
// next value there, or rounds it back too, but never passes it over. `to`
// where the refusal does not stand in the way; `from` where nothing lies
// beyond.
double beyond_refusal(double from, double to, const camera_refusal& refused, double lo, double hi,
                      double per_doubling = 0.0) noexcept
{
    if (!short_of_beyond(refused, from, to, per_doubling))
        return to;
    const double beyond =
        std::clamp(from + refused.direction * beyond_distance(refused, per_doubling), lo, std::max(lo, hi));
    if (!std::isfinite(beyond) || !(beyond != from) || refused.blocks(from, beyond))
        return from;
    return beyond;
}

// The decibels to a doubling of a gain in decibels, 0 for a linear one.
double decibels_per_doubling(const gain_block& g) noexcept
{
    return g.in_db && g.db_per_doubling > 0.0f ? double(g.db_per_doubling) : 0.0;
}

// A function's next value outside the band, and the brightness factor it is
// expected to give: known for a camera step, a value beyond a refused one,
// the neighbour or a gain on known steps; 0 for a move whose landing near
// the target the camera's rounding decides.
template <class T>
struct function_move {
    T to;
    double factor = 0;
};

// A move whose landing is known and that takes back the last move, which
// landed where it was asked, is made only where it brings the image nearer
// by half the tolerance: where it brings it nearer by less, the image's
// noise may have made it look so. A move that landed elsewhere than asked
// is taken back as any other. `landed` is where the move lands.
template <class T>
function_move<T> unless_taken_back(const function_move<T>& move, T from, double landed, float r,
                                   const camera_knowledge& known) noexcept
{
    if (move.factor > 0.0 && known.takes_back(from, landed) && known.last_move_as_asked &&
        !nearer_target(r, move.factor, k_passing_margin))
        return {from, 0.0};
    return move;
}

// A move towards the neighbour shorter than the way to it lands on one of
// the two: it becomes the move to the neighbour where that brings the image
// nearer to its target (as a move taking the last one back where it is
// that), and none where not. `factor_of(value)` gives the brightness factor
// of moving there.
template <class T, class Factor>
bool decided_by_neighbour(function_move<T>& move, T from, float r, const camera_knowledge& known,
                          Factor factor_of) noexcept
{
    const camera_neighbour& neighbour = known.neighbour;
    const double landed = neighbour.landing(from, move.to);
    if (landed == double(move.to))
        return false;
    const auto previous = static_cast<T>(neighbour.previous);
    const double factor = factor_of(previous);
    move = {from, 0.0};
    if (factor > 0.0 && nearer_target(r, factor))
        move = unless_taken_back(function_move<T>{previous, factor}, from, double(previous), r, known);
    return true;
}

// The gain's next value: its proportional change, one camera step where
// that change is smaller, the neighbour where it decides, and a request
// beyond a refused one where landing there brings the image nearer, or
// where the exposure can bring it into the band from there (else the
// direction counts as refused and the gain stays).
function_move<float> gain_next(float from, float r, const gain_block& g, const exposure_block& e,
                               std::int32_t exposure, const brightness_knowledge& known) noexcept
{
    const float m = r < 1.0f ? r : (r + 2.0f) / 3.0f;
    float candidate = g.in_db ? from + g.db_per_doubling * std::log2(m) : (from == 0 ? m : from * m);
    candidate = std::isfinite(candidate) ? std::clamp(candidate, g.min, std::max(g.min, g.max)) : from;
    function_move<float> move{candidate};
    auto factor_of = [&](float to) { return gain_factor(to, from, g); };
    if (decided_by_neighbour(move, from, r, known.gain, factor_of))
        return move;
    move.to = gain_moving(candidate, from, r, g, e, exposure, known.exposure);
    double landed = move.to;
    if (move.to != candidate && move.to != from)
        move.factor = factor_of(move.to);
    // With the camera's steps known, a proportional change lands on the
    // step nearest to it.
    if (move.to == candidate && move.to != from && g.step > 0.0f && !known.gain.coarser_than_reported) {
        landed = from + std::round((candidate - from) / g.step) * g.step;
        move.factor = factor_of(static_cast<float>(landed));
    }
    if (!short_of_beyond(known.gain.refused, from, move.to, decibels_per_doubling(g)))
        return unless_taken_back(move, from, landed, r, known.gain);
    const auto beyond =
        static_cast<float>(beyond_refusal(from, move.to, known.gain.refused, g.min, g.max, decibels_per_doubling(g)));
    const double factor = factor_of(beyond);
    if (beyond != from && factor > 0.0 &&
        (nearer_target(r, factor) || exposure_landing(e, exposure, r / factor, known.exposure) != exposure))
        return {beyond, factor};
    return {from, 0.0};
}

// The same for the exposure, on whole microseconds away from `from`.
function_move<std::int32_t> exposure_next(std::int32_t from, float r, const exposure_block& e,
                                          const camera_knowledge& known) noexcept
{
    std::int32_t candidate = from;
    const std::int64_t raw = trunc_to_int(from * ((double(r) + 2.0) / 3.0), from);
    if (std::llabs(raw - from) * 2 >= std::int64_t{e.granularity})
        candidate = clamp_to(raw, e.min, e.max);
    function_move<std::int32_t> move{candidate};
    auto factor_of = [from](std::int32_t to) { return from > 0 ? double(to) / from : 0.0; };
    if (decided_by_neighbour(move, from, r, known, factor_of))
        return move;
    move.to = exposure_moving(candidate, from, r, e);
    if (move.to != candidate && move.to != from)
        move.factor = factor_of(move.to);
    if (!short_of_beyond(known.refused, from, move.to, 0.0)) {
        // A proportional change lands on the camera's step nearest to it,
        // and may take the last move back as a step would.
        function_move<std::int32_t> judged = move;
        double landed = move.to;
        if (!(move.factor > 0.0) && e.step > 0) {
            landed = from + std::round(double(move.to - from) / e.step) * double(e.step);
            judged.factor = factor_of(static_cast<std::int32_t>(landed));
        }
        if (unless_taken_back(judged, from, landed, r, known).to == from)
            return {from, 0.0};
        return move;
    }
    const double raw_beyond = beyond_refusal(from, move.to, known.refused, e.min, e.max);
    const std::int32_t beyond =
        clamp_to(trunc_to_int(raw_beyond > from ? std::ceil(raw_beyond) : std::floor(raw_beyond), from), e.min, e.max);
    const double factor = factor_of(beyond);
    if (beyond != from && factor > 0.0 && nearer_target(r, factor))
        return {beyond, factor};
    return {from, 0.0};
}

struct working {
    float gain = 0;
    std::int32_t exposure = 0;
    std::int32_t iris = 0;
};

// The regulator's choice for one pass outside the band: the values, and the
// brightness factor the change is expected to give (0 where the camera's
// rounding decides its landing near the target, or where nothing moved).
struct one_move {
    working values;
    double factor = 0;
    bool moved = false;
};

// Darker first by the gain, then the iris, then the exposure; brighter
// first by the exposure, then the iris, then the gain. A function that
// cannot move (at its limit, or its step refused) hands the change to the
// next one; when none can, everything stays.
one_move in_order(const working& w, float r, const gain_block& g, const exposure_block& e, const iris_block& i,
                  const brightness_knowledge& known) noexcept
{
    const function_move<float> gain = gain_next(w.gain, r, g, e, w.exposure, known);

    const double iris_factor = (double(r) + 3.0) / 4.0;
    const std::int64_t iris_raw = w.iris == 0 ? trunc_to_int(iris_factor, 0) : trunc_to_int(w.iris * iris_factor, w.iris);
    std::int32_t iris = clamp_to(iris_raw, i.min, i.max);
    if (short_of_beyond(known.iris.refused, w.iris, iris, 0.0))
        iris = clamp_to(trunc_to_int(beyond_refusal(w.iris, iris, known.iris.refused, i.min, i.max), w.iris), i.min, i.max);

    const function_move<std::int32_t> exposure = exposure_next(w.exposure, r, e, known.exposure);

    one_move out{w};
    if (g.automatic && gain.to < w.gain)
        out = {{gain.to, w.exposure, w.iris}, gain.factor, true};
    else if (i.automatic && iris < w.iris)
        out = {{w.gain, w.exposure, iris}, 0.0, true};
    else if (e.automatic && exposure.to != w.exposure)
        out = {{w.gain, exposure.to, w.iris}, exposure.factor, true};
    else if (i.automatic && iris != w.iris)
        out = {{w.gain, w.exposure, iris}, 0.0, true};
    else if (g.automatic && gain.to != w.gain)
        out = {{gain.to, w.exposure, w.iris}, gain.factor, true};
    return out;
}

// Outside the band, a camera step whose landing is known and not well
// inside the band gives way to a move of the gain or the exposure that
// lands well inside it, in the same order, or else, where the step lands
// outside, to one that lands inside, or nearer to the target by half the
// tolerance: else the step could take back the move that made such a
// landing possible, and the two would alternate. A landing at the band's
// edge counts for less, as the image's noise may take it out again.
one_move landing_first(const one_move& chosen, const working& w, float r, const gain_block& g,
                       const exposure_block& e, const brightness_knowledge& known) noexcept
{
    if (!chosen.moved || !(chosen.factor > 0.0) || well_inside_band(double(r) / chosen.factor))
        return chosen;
    const bool darker = r < 1.0f;
    const float gain = gain_landing(g, w.gain, r, known.gain);
    const std::int32_t exposure = exposure_landing(e, w.exposure, r, known.exposure);
    const one_move by_gain{{gain, w.exposure, w.iris}, gain_factor(gain, w.gain, g), gain != w.gain};
    const one_move by_exposure{{w.gain, exposure, w.iris}, w.exposure > 0 ? double(exposure) / w.exposure : 0.0,
                               exposure != w.exposure};
    const one_move& first = darker ? by_gain : by_exposure;
    const one_move& second = darker ? by_exposure : by_gain;
    for (const one_move* landing : {&first, &second})
        if (landing->moved && well_inside_band(double(r) / landing->factor))
            return *landing;
    if (inside_band(double(r) / chosen.factor))
        return chosen;
    for (const one_move* landing : {&first, &second})
        if (landing->moved)
            return *landing;
    const float gain_nearest = gain_landing(g, w.gain, r, known.gain, landing_in::anywhere);
    const std::int32_t exposure_nearest = exposure_landing(e, w.exposure, r, known.exposure, landing_in::anywhere);
    one_move best = chosen;
    double nearest = std::abs(std::log(double(r) / chosen.factor)) - k_passing_margin;
    const one_move others[] = {
        {{gain_nearest, w.exposure, w.iris}, gain_factor(gain_nearest, w.gain, g), gain_nearest != w.gain},
        {{w.gain, exposure_nearest, w.iris}, w.exposure > 0 ? double(exposure_nearest) / w.exposure : 0.0,
         exposure_nearest != w.exposure}};
    for (const one_move& other : others) {
        if (!other.moved || !(other.factor > 0.0))
            continue;
        const double error = std::abs(std::log(double(r) / other.factor));
        if (error < nearest) {
            best = other;
            nearest = error;
        }
    }
    return best;
}

// Whether the brightness the ratio `r` stands for tells where a move lands.
bool predictable(double r, float target) noexcept
{
    return r > 0.0 && target / r <= k_most_predictable;
}

// One pass's move outside the band without the two moves together (below).
one_move single_move(const working& w, float r, float target, const gain_block& g, const exposure_block& e,
                     const iris_block& i, const brightness_knowledge& known) noexcept
{
    const one_move chosen = in_order(w, r, g, e, i, known);
    return predictable(r, target) ? landing_first(chosen, w, r, g, e, known) : chosen;
}

// The gain's value `steps` of its camera steps from `from`, within the
// range; `from` where there is none.
float gain_stepped(float from, int steps, const gain_block& g) noexcept
{
    const float to = std::clamp(from + float(steps) * g.step, g.min, std::max(g.min, g.max));
    return std::isfinite(to) ? to : from;
}

// The brightness factor a move from `before` to `after` gives once the
// camera has rounded it onto its grid, or onto the neighbour; 0 for a move
// of the iris, and for one whose landing is not known.
double grid_factor(const working& before, const working& after, const gain_block& g, const exposure_block& e,
                   const brightness_knowledge& known) noexcept
{
    if (after.iris != before.iris)
        return 0.0;
    if (after.exposure != before.exposure) {
        const double grid = std::max({e.step, e.granularity, std::int32_t{1}});
        const double to = predicted_landing(
            known.exposure, before.exposure,
            before.exposure + std::round(double(after.exposure - before.exposure) / grid) * grid);
        if (!plannable(known.exposure, before.exposure, to, e.min, e.max) || before.exposure <= 0)
            return 0.0;
        return to / before.exposure;
    }
    const double on_grid =
        g.step > 0.0f ? before.gain + std::round((after.gain - before.gain) / g.step) * g.step : double(after.gain);
    const double to = predicted_landing(known.gain, before.gain, on_grid);
    if (!plannable(known.gain, before.gain, to, g.min, g.max))
        return 0.0;
    return gain_factor(static_cast<float>(to), before.gain, g);
}

// Whether the regulator, from the image the first of two moves leaves (the
// values `after`, the ratio `r`), would move the other function next and
// bring the image nearer to its target, rather than take the first move
// back.
bool completed_by_the_other(const working& before, const working& after, double r, float target,
                            const gain_block& g, const exposure_block& e, const iris_block& i,
                            const brightness_knowledge& known) noexcept
{
    if (inside_band(r) || !predictable(r, target))
        return false;
    const bool gain_moved = after.gain != before.gain;
    gain_block g_after = g;
    g_after.value = after.gain;
    exposure_block e_after = e;
    e_after.value = after.exposure;
    // A move onto the camera's grid lands where it was asked: the function
    // knows no more of its values there than their grid, or, back on its
    // neighbour, the way between the two.
    brightness_knowledge known_after = known;
    camera_knowledge& moved = gain_moved ? known_after.gain : known_after.exposure;
    const double from = gain_moved ? double(before.gain) : double(before.exposure);
    const double to = gain_moved ? double(after.gain) : double(after.exposure);
    const bool back = moved.neighbour.known && moved.neighbour.at == from && moved.neighbour.previous == to;
    const camera_neighbour reached{true, to, from};
    moved = camera_knowledge{{}, back ? reached : camera_neighbour{}, reached, true, moved.coarser_than_reported};
    (gain_moved ? known_after.exposure : known_after.gain).last_move = {};
    const one_move next = single_move(after, static_cast<float>(r), target, g_after, e_after, i, known_after);
    const bool other = gain_moved ? next.values.exposure != after.exposure && next.values.gain == after.gain
                                  : next.values.gain != after.gain && next.values.exposure == after.exposure;
    if (!next.moved || !other)
        return false;
    const double factor = grid_factor(after, next.values, g_after, e_after, known_after);
    return factor > 0.0 && std::abs(std::log(r / factor)) < std::abs(std::log(r));
}

// Where neither the gain nor the exposure can bring the image nearer to its
// target on its own, the two together may reach the band: the gain takes
// some of its steps, past the target or away from it, and the exposure
// lands inside the band from there, or the exposure first and the gain
// after it. Of such pairs, the one with the fewest gain steps whose first
// move the regulator would go on from with the other function (above);
// where no pair reaches the band, the one that leaves the image nearest to
// its target, nearer than now by half the tolerance. The first move is
// made.
one_move together(const working& w, float r, float target, const gain_block& g, const exposure_block& e,
                  const iris_block& i, const brightness_knowledge& known) noexcept
{
    one_move none{w};
    if (!g.automatic || !e.automatic || !(g.step > 0.0f) || w.exposure <= 0)
        return none;
    const int most = std::min(k_most_gain_steps, static_cast<int>(std::ceil(k_together_db / g.step)));
    const camera_refusal& refused = known.gain.refused;
    float tried[2] = {w.gain, w.gain}; // the last gain tried up and down
    one_move nearer = none; // the best pair outside the band, nearer by half the tolerance
    double nearer_error = std::abs(std::log(double(r))) - k_passing_margin;
    for (int n = 1; n <= most; ++n) {
        for (const int way : {1, -1}) {
            const float stepped = gain_stepped(w.gain, way * n, g);
            // Past a refused step, where the next value may first lie.
            if (short_of_beyond(refused, w.gain, stepped, decibels_per_doubling(g)))
                continue;
            const auto gain = static_cast<float>(predicted_landing(known.gain, w.gain, stepped));
            const double factor = gain_factor(gain, w.gain, g);
            float& last = tried[way > 0 ? 0 : 1];
            if (gain == w.gain || gain == last || !(factor > 0.0) || !plannable(known.gain, w.gain, gain, g.min, g.max))
                continue;
            last = gain;
            const double after_gain = double(r) / factor;
            const std::int32_t exposure =
                exposure_landing(e, w.exposure, after_gain, known.exposure, landing_in::anywhere);
            if (exposure == w.exposure || known.exposure.refused.blocks(w.exposure, exposure))
                continue;
            const double exposure_factor = double(exposure) / w.exposure;
            const double landed = after_gain / exposure_factor;
            const bool in_band = inside_band(landed);
            if (!in_band && !(std::abs(std::log(landed)) < nearer_error))
                continue;
            one_move first = none;
            const working gain_first{gain, w.exposure, w.iris};
            const working exposure_first{w.gain, exposure, w.iris};
            if (completed_by_the_other(w, gain_first, after_gain, target, g, e, i, known))
                first = {gain_first, factor, true};
            else if (completed_by_the_other(w, exposure_first, double(r) / exposure_factor, target, g, e, i, known))
                first = {exposure_first, exposure_factor, true};
            if (!first.moved)
                continue;
            if (in_band)
                return first;
            nearer = first;
            nearer_error = std::abs(std::log(landed));
        }
    }
    return nearer;
}

// Whether, after a raise of the exposure that leaves the ratio `after`, the
// regulator's next move is the gain's, coming down with the image well
// inside the band, rather than the exposure's way back.
bool gain_follows_into_band(const working& w, std::int32_t raised, double after, float target, const gain_block& g,
                            const exposure_block& e, const iris_block& i, const brightness_knowledge& known) noexcept
{
    exposure_block e_after = e;
    e_after.value = raised;
    brightness_knowledge known_after = known;
    known_after.exposure = {{}, {}, {true, double(raised), double(w.exposure)}, true, known.exposure.coarser_than_reported};
    known_after.gain.last_move = {};
    const working at{w.gain, raised, w.iris};
    if (!predictable(after, target))
        return false;
    const one_move next = single_move(at, static_cast<float>(after), target, g, e_after, i, known_after);
    if (!next.moved || !(next.values.gain < w.gain) || next.values.exposure != raised || next.values.iris != w.iris)
        return false;
    const double factor = grid_factor(at, next.values, g, e_after, known_after);
    return factor > 0.0 && well_inside_band(after / factor);
}

// The exposure raised to take work from the gain, inside the band: by 5 %,
// or by the gain's step (or the way to the value it came from) where that
// brightens more, up onto the camera's grid and past a raise the camera
// rounded back. Taken only where the image stays well inside the band, or
// where the gain then comes down by what the raise brightens and leaves it
// there: else the gain would come down too far or not at all, and the next
// pass would take the raise back. `w.exposure` where there is no such
// raise, also where the limit leaves no room for it.
std::int32_t exposure_for_the_gain(const working& w, float r, float target, const gain_block& g, const exposure_block& e,
                                   const iris_block& i, const brightness_knowledge& known) noexcept
{
    const std::int32_t exposure = w.exposure;
    if (exposure <= 0)
        return exposure;
    double factor = 1.05;
    if (g.step > 0.0f)
        factor = std::max(factor, gain_factor(w.gain, std::max(w.gain - g.step, g.min), g));
    const camera_neighbour& below = known.gain.neighbour;
    if (below.known && double(w.gain) == below.at && below.previous < below.at)
        factor = std::max(factor, gain_factor(w.gain, static_cast<float>(below.previous), g));
    if (!std::isfinite(factor))
        return exposure;
    double wanted = std::ceil(double(exposure) * factor);
    if (e.step > 0)
        wanted = exposure + std::ceil((wanted - exposure) / e.step) * double(e.step);
    wanted = std::ceil(beyond_refusal(exposure, wanted, known.exposure.refused, exposure, e.max));
    if (!(wanted <= double(e.max)) || !(wanted > double(exposure)))
        return exposure;
    const auto raised_to = static_cast<std::int32_t>(wanted);
    const double after = double(r) * exposure / wanted;
    if (well_inside_band(after) || gain_follows_into_band(w, raised_to, after, target, g, e, i, known))
        return raised_to;
    return exposure;
}

// The iris opened to take work from the gain: by 5 %, or by the gain's
// step where that is more, so that the gain can come down by it
// afterwards. `iris` where the limit leaves no room for that, as the gain
// could not follow and the next pass would take the opening back.
std::int32_t iris_for_the_gain(std::int32_t iris, std::int32_t hi, const gain_block& g, float gain) noexcept
{
    if (!(g.step > 0.0f))
        return raised(iris, hi);
    const double factor = gain_factor(gain, std::max(gain - g.step, g.min), g);
    if (!std::isfinite(factor))
        return iris;
    const double wanted = std::ceil(double(iris) * std::max(1.05, factor));
    if (!(wanted <= double(hi)) || wanted < double(std::numeric_limits<std::int32_t>::min()))
        return iris;
    return static_cast<std::int32_t>(wanted);
}

// Inside the band only work is shifted towards a lower gain and an open iris.
void shift_in_band(working& w, float r, float target, const gain_block& g, const exposure_block& e,
                   const iris_block& i, const brightness_knowledge& known) noexcept
{
    // A gain whose last step down the camera kept back cannot come down.
    const bool gain_above_min = g.automatic && w.gain > g.min && known.gain.refused.direction >= 0;
    const std::int32_t exposure_for_gain =
        gain_above_min && w.exposure < e.max ? exposure_for_the_gain(w, r, target, g, e, i, known) : w.exposure;
    const std::int32_t iris_for_gain = gain_above_min && w.iris < i.max ? iris_for_the_gain(w.iris, i.max, g, w.gain) : w.iris;
    if (e.automatic) {
        if (exposure_for_gain != w.exposure)
            w.exposure = exposure_for_gain;
        else if (i.automatic && w.iris > i.min && w.exposure < e.max)
            w.exposure = raised(w.exposure, e.max);
        else if (iris_for_gain != w.iris)
            w.iris = iris_for_gain;
        return;
    }
    if (i.automatic)
        w.iris = iris_for_gain;
}

} // namespace

regulated_values regulate_brightness(const gain_block& g, const exposure_block& e, const iris_block& i, float brightness,
                                     float target, const brightness_knowledge& known) noexcept
{
    working w{g.value, e.value, i.value};
    if (g.automatic)
        w.gain = clamped_gain(g);
    if (e.automatic)
        w.exposure = clamp_to(e.value, e.min, e.max);
    if (i.automatic)
        w.iris = clamp_to(i.value, i.min, i.max);

    const float r = brightness_ratio(brightness, target);
    if (!std::isfinite(r))
        return {w.gain, w.exposure, w.iris};
    if (inside_band(r)) {
        shift_in_band(w, r, target, g, e, i, known);
        return {w.gain, w.exposure, w.iris};
    }
    one_move chosen = single_move(w, r, target, g, e, i, known);
    if (!chosen.moved && predictable(r, target))
        chosen = together(w, r, target, g, e, i, known);
    return {chosen.values.gain, chosen.values.exposure, chosen.values.iris};
}

std::int8_t wanted_direction(float brightness, float target) noexcept
{
    const float r = brightness_ratio(brightness, target);
    if (!std::isfinite(r) || inside_band(r))
        return 0;
    return r > 1.0f ? 1 : -1;
}

std::int32_t iris_controller::step(float error, double frame_rate, std::int32_t iris_min, std::int32_t iris_max) noexcept
{
    const std::int32_t centre = iris_min + static_cast<std::int32_t>((std::int64_t{iris_max} - iris_min) / 2);
    if (!std::isfinite(error))
        return clamp_to(centre, iris_min, iris_max);
    const double f = std::isfinite(frame_rate) && frame_rate > 0 ? std::min(frame_rate, 60.0) : 1.0;
    const double output = 0.4 * error + 2.0 * (double(m_sum) + error) / f;
    m_sum = std::clamp(m_sum + error, -4000.0f, 4000.0f);
    // Offset by the minimum, so that a range not starting at 0 is regulated
    // around its own centre rather than pinned at its minimum.
    return clamp_to(trunc_to_int(double(centre) - output, centre), iris_min, iris_max);
}

} // namespace auto_alg
