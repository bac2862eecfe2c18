#pragma once
// Edge-adaptive sharpness and denoise (slot sharpness_denoise) of "Y800",
// "Y16 ", "YU8p" and "YUGp" images: the sample is blended towards its 5x5
// mean in flat areas and towards an unsharp-mask value on edges; chroma
// planes get a plain 5x5 mean when denoising. Kernels accept stripes.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

struct sharpness_entry {
    std::int32_t m, k, n;
};
// Level 0 to 14; any other level gives {0, 0, 0}.
sharpness_entry sharpness_table(std::int32_t level) noexcept;

struct weights_8bit {
    std::int32_t g, o; // denoise gain (1/64) and offset
    std::int32_t a, b; // sharpening centre and mean weights, 12 fractional bits
};
weights_8bit sharpness_denoise_weights_8bit(std::int32_t denoise, std::int32_t sharpness) noexcept;

struct weights_16bit {
    float c0, c1; // denoise slope and offset
    float s0, s1; // sharpening centre and mean weights
};
weights_16bit sharpness_denoise_weights_16bit(std::int32_t denoise, std::int32_t sharpness) noexcept;

sharpness_kernel c_sharpness_denoise_lookup(img::img_type dst, img::img_type src);
// Width at least 32 (8-bit) or 8 (16-bit); narrower images go to the portable set.
sharpness_kernel sse41_sharpness_denoise_lookup(img::img_type dst, img::img_type src);

void c_sharpness_denoise_8bit(const img::img_descriptor& dst, const img::img_descriptor& src, const inplace_params& params);
void c_sharpness_denoise_16bit(const img::img_descriptor& dst, const img::img_descriptor& src, const inplace_params& params);
void sse41_sharpness_denoise_8bit(const img::img_descriptor& dst, const img::img_descriptor& src, const inplace_params& params);
void sse41_sharpness_denoise_16bit(const img::img_descriptor& dst, const img::img_descriptor& src, const inplace_params& params);

// Planes 1 and 2 through the 5x5 mean.
void c_denoise_chroma_8bit(img::img_descriptor dst, img::img_descriptor src);
void c_denoise_chroma_16bit(img::img_descriptor dst, img::img_descriptor src);
void sse41_denoise_chroma_8bit(img::img_descriptor dst, img::img_descriptor src);
void sse41_denoise_chroma_16bit(img::img_descriptor dst, img::img_descriptor src);

// One plane, given as plane 0 of the pair.
void c_box_mean_5x5_8bit(const img::img_descriptor& dst, const img::img_descriptor& src);
void c_box_mean_5x5_16bit(const img::img_descriptor& dst, const img::img_descriptor& src);
void sse41_box_mean_5x5_8bit(const img::img_descriptor& dst, const img::img_descriptor& src);
void sse41_box_mean_5x5_16bit(const img::img_descriptor& dst, const img::img_descriptor& src);

namespace sharpness_detail {
// The rows a kernel filters: [first, end) of the descriptor's lines; the
// others are copied. Columns 0, 1, w - 2 and w - 1 are always copied.
struct filtered_rows {
    int first;
    int end;
};
filtered_rows rows_to_filter(const img::img_descriptor& src) noexcept;
// Copies the whole line (sample_bytes per sample) or only its edge columns.
void copy_line(std::uint8_t* dst, const std::uint8_t* src, int width, int sample_bytes, bool edges_only) noexcept;
// A denoise level clamped to 0..25: negative levels act as 0.
std::int32_t effective_denoise(std::int32_t level) noexcept;
} // namespace sharpness_detail

} // namespace img_filter
