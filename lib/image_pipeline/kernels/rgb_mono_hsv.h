/*
 * Declares matching portable (c_) and SSE4.1 (sse41_) line converters with one signature,
 * destination first, so that either set can fill the same slots of a conversion_kernel_list. The
 * list functions at the end hand these kernels out by group. The two sets meet in rgb_detail: an
 * SSE4.1 kernel converts whole groups of pixels, then passes the index of the first unconverted
 * pixel to a portable line function. Luma and HSV kernels finish their lines themselves.
 */
#pragma once
// Mono to colour, "RGB6" to 8-bit colour, colour to luma, and HSV to "BGR4".
// Reached through the sets' conversion lists.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

// Members stand in the byte order of a "BGR3" pixel. The defaulted comparison is exact, without
// tolerance for rounding differences.
struct bgr8 {
    std::uint8_t b, g, r;
    bool operator==(const bgr8&) const = default;
};

// The portable per-pixel HSV conversion (hue 0-255 is one turn).
bgr8 hsv_to_bgr(std::uint8_t h, std::uint8_t s, std::uint8_t v) noexcept;

void c_y800_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void c_y800_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void c_y800_to_rgb6(img::img_descriptor dst, img::img_descriptor src);
void c_y16_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void c_y16_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void c_y16_to_rgb6(img::img_descriptor dst, img::img_descriptor src);
void c_rgb6_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void c_rgb6_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void c_bgr3_to_y800(img::img_descriptor dst, img::img_descriptor src);
void c_bgr4_to_y800(img::img_descriptor dst, img::img_descriptor src);
void c_rgb6_to_y800(img::img_descriptor dst, img::img_descriptor src);
void c_hsv4_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void c_hsv3_to_bgr4(img::img_descriptor dst, img::img_descriptor src);

void sse41_y800_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void sse41_y800_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void sse41_y800_to_rgb6(img::img_descriptor dst, img::img_descriptor src);
void sse41_y16_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void sse41_y16_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void sse41_y16_to_rgb6(img::img_descriptor dst, img::img_descriptor src);
void sse41_rgb6_to_bgr3(img::img_descriptor dst, img::img_descriptor src);
void sse41_rgb6_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
// Needs a width of at least 8 pixels, as do the two luma kernels below; a narrower line is left
// unwritten.
void sse41_bgr3_to_y800(img::img_descriptor dst, img::img_descriptor src);
void sse41_bgr4_to_y800(img::img_descriptor dst, img::img_descriptor src);
void sse41_rgb6_to_y800(img::img_descriptor dst, img::img_descriptor src);
// Reads hue, saturation and value from bytes 0, 1 and 2 of a pixel and ignores byte 3; output
// alpha is 255.
void sse41_hsv4_to_bgr4(img::img_descriptor dst, img::img_descriptor src);
void sse41_hsv3_to_bgr4(img::img_descriptor dst, img::img_descriptor src);

namespace rgb_detail {
// Portable line pieces for pixels [first, width), also finishing the
// SSE4.1 kernels' lines. src_bytes/dst_bytes select the format: 1 "Y800",
// 2 "Y16 ", 3 "BGR3", 4 "BGR4", 8 "RGB6".
void mono_line_to_colour(std::uint8_t* dst, int dst_bytes, const std::uint8_t* src, int src_bytes, int first,
                         int width) noexcept;
// dst_bytes is 3 or 4. The SSE4.1 kernels call this with first = 0 for lines of fewer than four
// pixels.
void rgb6_line_to_bgr(std::uint8_t* dst, int dst_bytes, const std::uint8_t* src, int first, int width) noexcept;
} // namespace rgb_detail

conversion_kernel_list c_rgb6_to_bgr_kernels();
conversion_kernel_list c_y800_to_rgb_kernels();
conversion_kernel_list c_y16_to_rgb_kernels();
conversion_kernel_list c_hsv_to_bgr4_kernels();
conversion_kernel_list c_rgb_to_y800_kernels();
conversion_kernel_list sse41_rgb6_to_bgr_kernels();
conversion_kernel_list sse41_y800_to_rgb_kernels();
conversion_kernel_list sse41_y16_to_rgb_kernels();
conversion_kernel_list sse41_rgb_to_y800_kernels();
conversion_kernel_list sse41_hsv_to_bgr4_kernels();

} // namespace img_filter
