#pragma once
// Conversions between the packed 8-bit YUV formats, the planar working
// formats, 4:2:0 images and RGB/mono images. Reached through the sets'
// conversion lists. 4:2:0 destinations get V in plane 1 and U in plane 2.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

enum class yuv_packing : std::uint8_t { yuy2, uyvy, y411, y412 };

// Byte positions within one group of a packed format: its pixels' Y, then
// the U and V they share. Data only, so that both kernel sets can use it.
struct yuv_packing_layout {
    int pixels;
    int bytes;
    int y[4];
    int u;
    int v;
};

// Indexed by yuv_packing.
inline constexpr yuv_packing_layout yuv_packing_layouts[] = {
    {2, 4, {0, 2, 0, 0}, 1, 3}, // YUY2
    {2, 4, {1, 3, 0, 0}, 0, 2}, // UYVY
    {4, 6, {1, 2, 4, 5}, 0, 3}, // Y411
    {4, 6, {0, 1, 3, 4}, 2, 5}, // Y412
};

template <yuv_packing Packing>
void c_packed_yuv_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing>
void c_packed_yuv_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing>
void c_packed_yuv_to_y800(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing>
void c_packed_yuv_to_yu8p(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing>
void c_yu8p_to_packed_yuv(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing>
void sse41_packed_yuv_to_y800(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing>
void sse41_packed_yuv_to_yu8p(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing>
void sse41_yu8p_to_packed_yuv(img::img_descriptor dst, img::img_descriptor src);

void c_yu8p_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void c_yu8p_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void c_yu8p_to_y800(img::img_descriptor dst, img::img_descriptor src);
void c_yu8p_to_yv12(img::img_descriptor dst, img::img_descriptor src);
void c_yugp_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void c_yugp_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void c_yugp_to_rgb6(img::img_descriptor dst, img::img_descriptor src);
void c_y800_to_yuv420(img::img_descriptor dst, img::img_descriptor src);
void c_y800_to_yuv420_luma_only(img::img_descriptor dst, img::img_descriptor src);

void sse41_yu8p_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void sse41_yu8p_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void sse41_yu8p_to_yv12(img::img_descriptor dst, img::img_descriptor src);
void sse41_yugp_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void sse41_yugp_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void sse41_yugp_to_rgb6(img::img_descriptor dst, img::img_descriptor src);
void sse41_yufp_to_rgb6(img::img_descriptor dst, img::img_descriptor src);

// AVX2 kernels, each giving the bytes of the kernel its entry overrides:
// "YU8p" to BGR those of the SSE4.1 variant, 4:2:2 to BGR in one pass those
// of the portable one. At least 32 pixels per line (even for 4:2:2).
void avx2_yu8p_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void avx2_yu8p_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing> // yuy2 or uyvy
void avx2_packed_422_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
template <yuv_packing Packing>
void avx2_packed_422_to_bgr4(img::img_descriptor dst, img::img_descriptor src);

// The 2x2 chroma reduction: (width / 2) x (height / 2) samples from a
// width x height plane.
void c_downsample_2x2(std::uint8_t* dst, std::int32_t dst_pitch, const std::uint8_t* src, std::int32_t src_pitch,
                      int width, int height);
void sse41_downsample_2x2(std::uint8_t* dst, std::int32_t dst_pitch, const std::uint8_t* src, std::int32_t src_pitch,
                          int width, int height);

namespace yuv_detail {
// Portable line pieces for pixels [first, width) (first on a group
// boundary), also finishing the SSE4.1 kernels' lines.
void packed_line_to_yu8p(yuv_packing packing, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                         const std::uint8_t* src, int first, int width) noexcept;
void yu8p_line_to_packed(yuv_packing packing, std::uint8_t* dst, const std::uint8_t* y, const std::uint8_t* u,
                         const std::uint8_t* v, int first, int width) noexcept;
// dst_bytes 3 "BGR3", 4 "BGR4", 8 "RGB6".
void yugp_line_to_rgb(std::uint8_t* dst, int dst_bytes, const std::uint8_t* y, const std::uint8_t* u,
                      const std::uint8_t* v, int first, int width) noexcept;
} // namespace yuv_detail

conversion_kernel_list c_y800_to_yv12_grey_kernels();
conversion_kernel_list c_y800_to_yv12_luma_kernels();
conversion_kernel_list c_y41x_to_bgr_kernels();
conversion_kernel_list c_y41x_to_y800_kernels();
conversion_kernel_list c_y412_yu8p_kernels();
conversion_kernel_list c_y411_yu8p_kernels();
conversion_kernel_list c_yuy2_yu8p_kernels();
conversion_kernel_list c_yuy2_to_bgr_kernels();
conversion_kernel_list c_uyvy_to_bgr_kernels();
conversion_kernel_list c_yuv422_to_y800_kernels();
conversion_kernel_list c_yu8p_to_yv12_kernels();
conversion_kernel_list c_yu8p_to_bgr_kernels();
conversion_kernel_list c_yugp_to_rgb_kernels();
conversion_kernel_list c_yu8p_to_y800_kernels();
conversion_kernel_list sse41_y411_yu8p_kernels();
conversion_kernel_list sse41_yuy2_yu8p_kernels();
conversion_kernel_list sse41_yu8p_to_yv12_kernels();
conversion_kernel_list sse41_yu8p_to_bgr_kernels();
conversion_kernel_list sse41_yugp_to_rgb_kernels();
conversion_kernel_list sse41_y41x_to_y800_kernels();
conversion_kernel_list sse41_yuv422_to_y800_kernels();
conversion_kernel_list avx2_yu8p_to_bgr_kernels();
conversion_kernel_list avx2_yuv422_to_bgr_kernels();

} // namespace img_filter
