#pragma once
// Brightness regulation by exposure time, gain and iris: one value changes
// per pass. Darker first by the gain, then the iris, then the exposure;
// brighter first by the exposure, then the iris, then the gain. Outside the
// band around the target the exposure and the gain move by at least the
// camera's step, which would round a smaller change back to where it came
// from, and only when that step brings the image nearer to its target by a
// margin (else a step back would follow, and the image would flicker
// between the two). A step the camera rounded back is tried once more
// beyond it, as a feature may report a finer step than its camera takes;
// a function that cannot move, at its limit or with its direction refused,
// leaves the change to the next one in that order.
//
// What the camera showed of its values (brightness_knowledge) tells where a
// request lands: a camera step that would land outside the band gives way
// to a move of the other function that lands inside it. Where neither can
// bring the image nearer on its own, the two together may: one moves past
// the target, or away from it, to where the regulator would go on with the
// other. A move that takes back the last one, which landed where it was
// asked, needs half the tolerance, so that the image's noise cannot make a
// value go back and forth. Inside the band, work goes from the gain to the
// exposure or the iris only where the gain can then come down by what the
// raise brightens and leave the image well inside the band.

#include <cstdint>

#include "image_pipeline/auto/camera_knowledge.h"

namespace auto_alg {

struct gain_block {
    bool automatic = false;
    float min = 0;
    float max = 0;
    float value = 0;
    bool in_db = false;
    float db_per_doubling = 6.0f;
    float step = 0; // the camera's step; 0 for none
};

struct exposure_block {
    bool automatic = false;
    std::int32_t min = 0;
    std::int32_t max = 0;
    std::int32_t value = 0;
    std::int32_t granularity = 0;
    std::int32_t step = 0; // the camera's step; 0 for none
};

struct iris_block {
    bool automatic = false;
    std::int32_t min = 0;
    std::int32_t max = 0;
    std::int32_t value = 0;
};

struct regulated_values {
    float gain = 0;
    std::int32_t exposure = 0;
    std::int32_t iris = 0;
};

// The same for each function.
struct brightness_knowledge {
    camera_knowledge gain;
    camera_knowledge exposure;
    camera_knowledge iris;
};

// Brightness and target in 0..1.
regulated_values regulate_brightness(const gain_block& gain, const exposure_block& exposure, const iris_block& iris,
                                     float brightness, float target, const brightness_knowledge& known = {}) noexcept;

// The way the image has to go: +1 brighter, -1 darker, 0 inside the band.
std::int8_t wanted_direction(float brightness, float target) noexcept;

// The iris regulator of its own: a PI controller over (reference -
// normalised brightness), centred in the iris range.
class iris_controller {
public:
    std::int32_t step(float error, double frame_rate, std::int32_t iris_min, std::int32_t iris_max) noexcept;
    float integral() const noexcept { return m_sum; }

private:
    float m_sum = 0;
};

} // namespace auto_alg
