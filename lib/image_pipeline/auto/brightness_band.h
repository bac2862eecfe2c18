#pragma once
// The band around the brightness target inside which the regulator leaves
// the values alone, and the measures by which it judges a ratio `r`, the
// target over the brightness (1 on the target): every rule of the
// regulator that asks where the image lies against the band asks here.

namespace auto_alg {

// A camera step is taken only when it brings the image nearer to its target
// by a tenth of the tolerance at least: with a target between two steps,
// each of them may look nearer than the other by a hair, and the value
// would go back and forth between them.
extern const double k_step_margin;

// A step back from one taken past the target brings the image nearer by no
// more than the noise; a step after work moved from the gain to the
// exposure, by about the gain's step less the band. Half the tolerance
// tells the two apart.
extern const double k_passing_margin;

// The target over the brightness, the brightness held within 1/250 .. 1 (a
// value that is not a number counts as saturated).
float brightness_ratio(float brightness, float target) noexcept;

bool inside_band(double r) noexcept;

// How far the ratio lies from the band's middle, against the band's half
// width, in log units: inside the band up to 0.
double beyond_band(double r) noexcept;

// Whether the ratio lies inside the band by a quarter of the tolerance on
// either side: nearer to the band's edge, the image's noise may take it
// out again.
bool well_inside_band(double r) noexcept;

// Whether scaling the brightness by `factor` brings the ratio `r` nearer to
// 1 than it is, by the margin.
bool nearer_target(float r, double factor, double margin = k_step_margin) noexcept;

} // namespace auto_alg
