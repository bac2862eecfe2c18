#pragma once
// The chains of pipe operations the transform steps are built from, shared
// by the in-place steps and the conversion steps. Every chain takes its
// scratch images from the state's arena. Chains that write a destination
// return whether it was written in full; when they return false the
// destination holds nothing to pass on.

#include <cstdint>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/pwl_float.h"
#include "image_pipeline/pipe/pipe_params.h"

namespace img_pipe {

class transform_state;

// Demosaics an 8-bit Bayer source into `dst` ("BGR3", "BGR4", "YV12",
// "I420"), with white balance and tone mapping on the raw samples unless
// skipped.
bool transform_bayer8_to_bgr_helper(transform_state& state, const img::img_descriptor& dst,
                                    const img::img_descriptor& src, const pipe_params& params, transform_result& result,
                                    bool skip_white_balance, bool skip_tonemapping);
// Demosaics a 10, 12 or 16-bit (packed or word) Bayer source into `dst`.
bool transform_by10or12or16_to_bgra64(transform_state& state, const img::img_descriptor& dst,
                                      const img::img_descriptor& src, const pipe_params& params,
                                      transform_result& result);
// The full-parameter demosaic, then gamma on planar YUV destinations.
bool transform_by_to_out(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                         const pipe_params& params);
// The mono chain, in place: one of 2x2 smoothing, the mono white-balance
// fix or the pixel fix, then tone mapping, brightness/contrast and gamma.
void apply_yXX_mono_inplace_params(transform_state& state, const img::img_descriptor& image, const pipe_params& params,
                                   transform_result& result);
// Processes a "YU8p" image (changing it) and packs it into `dst`.
bool transform_YUV8p_to_YUVXX_helper(transform_state& state, const img::img_descriptor& dst,
                                     const img::img_descriptor& src, const pipe_params& params,
                                     transform_result& result);
void apply_tonemapping(transform_state& state, const img::img_descriptor& image, const pipe_params& params,
                       transform_result& result);
bool apply_sharpness_denoise(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                             const pipe_params& params);
void apply_img_yuvp_params(transform_state& state, const img::img_descriptor& image, const pipe_params& params);
void apply_brightness_contrast_gamma(transform_state& state, const img::img_descriptor& image,
                                     const pipe_params& params);
void apply_bayer_whitebalance(transform_state& state, const img::img_descriptor& image,
                              const img_filter::pwl_white_balance& white_balance);

// The 16-bit Bayer FourCC of a 10 or 12-bit (packed or word) one's pattern,
// 0 for others.
img::fourcc_t bayer16_of_pattern(img::fourcc_t fourcc) noexcept;
bool is_bayer16_word(img::fourcc_t fourcc) noexcept;

} // namespace img_pipe
