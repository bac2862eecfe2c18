#pragma once
// Shared between SSE4.1 sources only: never include from portable code.
// The functions are defined in demosaic_matrix_sse41.cpp and
// bayer_remosaic_sse41.cpp, out of line, so that no portable copy exists.

#include <cstdint>

#include <emmintrin.h>

#include "image_pipeline/kernels/packed_layout.h"

namespace img_filter {

// Eight 12-bit values (16-bit lanes, pairs in order) to the 12 bytes of four
// groups of a 12-bit layout.
void sse41_store_packed12(packed_layout layout, std::uint8_t* dst, __m128i values);

// 16 pixels of three byte channels to 48 "BGR3" bytes / 64 "BGR4" bytes
// (alpha 255).
void sse41_store_bgr3(std::uint8_t* dst, __m128i b, __m128i g, __m128i r);
void sse41_store_bgr4(std::uint8_t* dst, __m128i b, __m128i g, __m128i r);
// 8 pixels of three 16-bit channels to 64 "RGB6" bytes (alpha 65535).
void sse41_store_rgb6(std::uint8_t* dst, __m128i b, __m128i g, __m128i r);

} // namespace img_filter
