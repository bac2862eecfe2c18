#pragma once
// The source-to-destination entry of the pipeline and its preparation
// calls, beside the in-place entry of the transform state.

#include <cstdint>
#include <vector>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/pipe_params.h"
#include "image_pipeline/pipe/transform_state.h"

namespace img_pipe {

// Converts `src` into `dst` by the conversion table's step for the pair,
// with `params`; true when a step was found and wrote the destination, false
// when none serves the pair or it could not run (the destination then holds
// nothing to pass on). Without a step, and with allow_raw_copy, the
// destination gets the raw copy. Descriptors whose
// buffers are smaller than their format, size and pitch need are refused
// before anything runs.
bool transform_pipe(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                    const pipe_params& params, transform_result& result);
// The same with default parameters; `params` only chooses the kernel sets
// and the concurrency.
bool transform_pipe(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                    const pipe_params& params);

// Look the step up and cache it in the state ahead of the first frame; the
// second form of each starts the tone mapping afresh first.
bool prepare_transform(transform_state& state, const img::img_type& dst, const img::img_type& src);
bool prepare_transform(const transform_state_ptr& state, const img::img_type& dst, const img::img_type& src,
                       bool reset_tonemapping);
bool prepare_transform_inplace(transform_state& state, const img::img_type& type);
bool prepare_transform_inplace(const transform_state_ptr& state, const img::img_type& type, bool reset_tonemapping);

// The required-feature masks of the kernel sets this processor may use, in
// the order they are asked (outside libraries loaded first).
std::vector<std::uint64_t> list_function_set_masks();

} // namespace img_pipe
