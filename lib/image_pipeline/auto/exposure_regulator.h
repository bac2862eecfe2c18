#pragma once
// Brightness regulation by exposure time, gain and iris: one value changes
// per pass. Darker first by the gain, then the iris, then the exposure;
// brighter first by the exposure, then the iris, then the gain. Outside the
// band around the target the exposure and the gain move by at least the
// camera's step, which would round a smaller change back to where it came
// from, and only when that step brings the image nearer to its target by a
// margin (else a step back would follow, and the image would flicker
// between the two). A function that cannot move, at its limit or with its
// step refused, leaves the change to the next one in that order. With the
// exposure at its limit and the target between two steps of the gain, each
// step leaves the image outside the band, on one side of the target or the
// other, and none is nearer: the gain then takes the step past the target
// where the exposure can bring the image back into the band from there, so
// that the two reach the band together. The step back is left to the
// exposure, else the image's noise could make it look nearer and the gain
// would go back and forth. Inside the band, work goes from the gain to the
// exposure or the iris only where the gain can then come down by its step.

#include <cstdint>

#include "image_pipeline/auto/camera_refusal.h"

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

// Requests the camera kept back, each function's own.
struct brightness_refusals {
    camera_refusal gain;
    camera_refusal exposure;
    camera_refusal iris;
};

// Brightness and target in 0..1.
regulated_values regulate_brightness(const gain_block& gain, const exposure_block& exposure, const iris_block& iris,
                                     float brightness, float target, const brightness_refusals& refused = {}) noexcept;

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
