#pragma once
// The pipe operations: each finds its kernel in the transform state's
// kernel sets, fills the parameter record the kernel expects and runs it,
// in stripes on the worker pool where the operation allows. Every operation
// returns whether a kernel was found and ran; one that finds none leaves its
// images untouched.

#include <cstdint>

#include "image_pipeline/img/colour_params.h"
#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/pwl_float.h"
#include "image_pipeline/pipe/work_context.h"

namespace img_pipe {

class transform_state;

namespace functions {

// The neutral forms of the two kernel records.
img_filter::transform::transform_params neutral_transform_params() noexcept;
img_filter::inplace_params neutral_inplace_params() noexcept;

bool transform_by_matrix_to_dst(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                                const img_filter::transform::transform_params& params);
bool transform_by_matrix_to_dst(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src);
bool transform_by_edge_to_dst(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                              const img_filter::transform::transform_params& params);
bool transform_sharpness_denoise(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                                 std::int32_t sharpness, std::int32_t denoise);
bool apply_tonemapping(transform_state& state, const img::img_descriptor& image,
                       const img_filter::tonemapping_factors* factors, void* scratch, std::uint64_t scratch_bytes);
bool apply_whitebalance(transform_state& state, const img::img_descriptor& image,
                        const img_filter::pwl_white_balance& white_balance);
bool apply_brightness_contrast_params(transform_state& state, const img::img_descriptor& image, float brightness,
                                      float contrast);
bool apply_saturation_hue_params(transform_state& state, const img::img_descriptor& image, float saturation, float hue);
bool apply_q518_pixelfix(transform_state& state, const img::img_descriptor& image, void* scratch,
                         std::uint64_t scratch_bytes);
bool apply_2x2_smooth_y8(transform_state& state, const img::img_descriptor& image);
// Plane 0 of "Y800", "YU8p", "Y16 " and "YUGp" images; false for others.
bool apply_lut(transform_state& state, const img::img_descriptor& image, const lut_context& luts);
bool transform_pol_fmt_to_visualization(transform_state& state, const img::img_descriptor& dst,
                                        const img::img_descriptor& src, std::int32_t mode);
bool transform_pol_accu_adi_rgb(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& angle,
                                const img::img_descriptor& degree, const img::img_descriptor& intensity);
bool transform_pwl_fccfloat_to_fcc8(transform_state& state, const img::img_descriptor& dst,
                                    const img::img_descriptor& src, const float* gain_db);
// A plain conversion from the sets' conversion lists or unpack lookups.
bool transform_image(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src);
// A parameterised conversion from the sets' PWL lookups.
bool transform_image(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                     const img_filter::transform::transform_params& params);

} // namespace functions
} // namespace img_pipe
