#pragma once
// Colour images written back into Bayer frames: each site takes, from the
// source pixel at its position, the channel its colour filter passes. The
// kernels are reached only through the sets' conversion lists; each serves
// one destination and source pair and reads neither FourCC.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/packed_layout.h"

namespace img_filter {

enum class bayer_order : std::uint8_t { bggr, gbrg, grbg, rggb };

// Channel (0 blue, 1 green, 2 red) that the order puts on line parity
// `odd_line` and column parity `odd_column`.
int bayer_channel(bayer_order order, bool odd_line, bool odd_column) noexcept;

// "BGR3" (SrcBytes 3) or "BGR4" (4) to an 8-bit Bayer format.
template <bayer_order Order, int SrcBytes>
void c_bgr_to_bayer8(img::img_descriptor dst, img::img_descriptor src);
template <bayer_order Order, int SrcBytes>
void sse41_bgr_to_bayer8(img::img_descriptor dst, img::img_descriptor src);
// The SSE4.1 kernel's bytes; even widths of at least 32.
template <bayer_order Order, int SrcBytes>
void avx2_bgr_to_bayer8(img::img_descriptor dst, img::img_descriptor src);

// "RGB6" to one 16-bit word per site, the word shifted right by Shift
// (0 for 16-bit, 4 for 12-bit, 6 for 10-bit formats).
template <bayer_order Order, int Shift>
void c_bgra64_to_bayer16(img::img_descriptor dst, img::img_descriptor src);

// "RGB6" to a packed 10- or 12-bit Bayer format; whole groups only.
template <bayer_order Order, packed_layout Layout>
void c_bgra64_to_bayer_packed(img::img_descriptor dst, img::img_descriptor src);
// 12-bit layouts only; even widths of at least 16.
template <bayer_order Order, packed_layout Layout>
void sse41_bgra64_to_bayer_packed(img::img_descriptor dst, img::img_descriptor src);

namespace remosaic_detail {
// Portable line pieces, also finishing the SSE4.1 kernels' lines.
void bgr_line_to_bayer8(std::uint8_t* dst, const std::uint8_t* src, int first, int width, int src_bytes,
                        int channel_even, int channel_odd) noexcept;
// Writes the whole groups from group `first_group` on.
void bgra64_line_to_packed(packed_layout layout, std::uint8_t* dst, const std::uint8_t* src, int first_group,
                           int width, int channel_even, int channel_odd) noexcept;
} // namespace remosaic_detail

// Conversion-list getters.
conversion_kernel_list c_bgr3_to_bayer8_kernels();
conversion_kernel_list c_bgr4_to_bayer8_kernels();
conversion_kernel_list c_rgb6_to_bayer16_kernels();
conversion_kernel_list c_rgb6_to_bayer10_kernels();
conversion_kernel_list c_rgb6_to_bayer12_kernels();
conversion_kernel_list c_rgb6_to_bayer10_packed_kernels();
conversion_kernel_list c_rgb6_to_bayer12_packed_kernels();
conversion_kernel_list sse41_rgb6_to_bayer12_packed_kernels();
conversion_kernel_list sse41_bgr4_to_bayer8_kernels();
conversion_kernel_list sse41_bgr3_to_bayer8_kernels();
conversion_kernel_list avx2_bgr4_to_bayer8_kernels();
conversion_kernel_list avx2_bgr3_to_bayer8_kernels();

} // namespace img_filter
