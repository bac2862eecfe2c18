#pragma once
// One auto pass over a delivered frame: measure it, decide new exposure,
// gain, iris and white-balance values.

#include "image_pipeline/auto/auto_params.h"
#include "image_pipeline/auto/auto_state.h"
#include "image_pipeline/img/img_descriptor.h"

namespace auto_alg {

void auto_pass(auto_result& result, auto_state& state, const img::img_descriptor& image, const auto_params& params) noexcept;

} // namespace auto_alg
