#pragma once
// Bayer green equalisation: copies a Bayer image into one of the same format
// and size and evens out the greens of red lines against those of blue lines
// by blending each inner green with its four diagonal neighbours. Not part of
// a kernel set: the pipeline calls the lookups directly before demosaicing,
// on the whole frame.

#include <cstdint>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/bayer_formats.h"

namespace img_filter {

using green_equalization_kernel = void (*)(const img::img_descriptor& dst, const img::img_descriptor& src);

// Null unless both images have the same size, at least 4 x 4, and the
// source is an 8-bit or 16-bit Bayer format; the destination FourCC is not
// examined.
green_equalization_kernel c_find_green_equalization_kernel(const img::img_type& dst, const img::img_type& src);
green_equalization_kernel sse41_find_green_equalization_kernel(const img::img_type& dst, const img::img_type& src);

// Width and height from the destination, FourCC from the source; source and
// destination must not overlap.
void c_green_equalization_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src);
void c_green_equalization_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src);
void sse41_green_equalization_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src);
void sse41_green_equalization_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src);

namespace green_equalization_detail {
// Column parity of the greens on even lines of this Bayer FourCC.
int even_line_green_parity(img::fourcc_t fourcc) noexcept;
bool sizes_fit(const img::img_type& dst, const img::img_type& src) noexcept;
// Filters the greens of columns first, first + 2, ... up to last (inclusive)
// of one line whose source lines above, at and below are u, s and d.
void filter_greens8(std::uint8_t* out, const std::uint8_t* u, const std::uint8_t* s, const std::uint8_t* d, int first,
                    int last) noexcept;
void filter_greens16(std::uint8_t* out, const std::uint8_t* u, const std::uint8_t* s, const std::uint8_t* d, int first,
                     int last) noexcept;
} // namespace green_equalization_detail

} // namespace img_filter
