#pragma once
// The steps of the conversion table: each converts a source image into a
// destination of another (or the same) format while applying the pipe
// parameters, from chains shared with the in-place steps. The factories
// size each step's scratch memory for the pair of types it was made for.

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/transform_step.h"

namespace img_pipe {

transform_step make_mono_to_mono_step(const img::img_type& dst, const img::img_type& src);
transform_step make_mono8_to_bgrx_step(const img::img_type& dst, const img::img_type& src);
transform_step make_mono8_to_yv12_step(const img::img_type& dst, const img::img_type& src);
transform_step make_monoxx_to_bgra32_step(const img::img_type& dst, const img::img_type& src);
transform_step make_monoxx_to_yv12_step(const img::img_type& dst, const img::img_type& src);
transform_step make_monoxx_to_mono_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayer8_to_bgr_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayerxx_to_bgra64_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayerxx_to_bgra32_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayer_repack_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayer8_to_raw8_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayer16_to_raw16_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayerxx_to_raw16_step(const img::img_type& dst, const img::img_type& src);
transform_step make_yuv_to_yuv_step(const img::img_type& dst, const img::img_type& src);
transform_step make_plain_conversion_step(const img::img_type& dst, const img::img_type& src);
transform_step make_copy_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayer8_to_mono8_step(const img::img_type& dst, const img::img_type& src);
transform_step make_bayerxx_to_mono8_step(const img::img_type& dst, const img::img_type& src);
transform_step make_pwl_to_float_step(const img::img_type& dst, const img::img_type& src);
transform_step make_pwl_to_bgr_step(const img::img_type& dst, const img::img_type& src);
transform_step make_polarization_step(const img::img_type& dst, const img::img_type& src);

// The 8-bit Bayer FourCC of a Bayer FourCC's colour pattern (10, 12, 16-bit,
// packed, float and PWL forms), 0 for others.
img::fourcc_t bayer8_of_pattern(img::fourcc_t fourcc) noexcept;

// Size of a scratch request for an image of `fourcc` the size of `like`.
std::uint64_t image_bytes(img::fourcc_t fourcc, std::int32_t width, std::int32_t height) noexcept;

// The polarisation step (its own source file).
bool transform_polarization_img_to_XX(transform_state& state, const img::img_descriptor& dst,
                                      const img::img_descriptor& src, const pipe_params& params,
                                      transform_result& result);

} // namespace img_pipe
