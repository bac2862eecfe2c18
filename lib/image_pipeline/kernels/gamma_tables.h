#pragma once
// Gamma correction of the luma plane of mono and planar YUV images by table
// lookup. Not part of a kernel set: the pipeline builds the tables when the
// gamma changes and applies them per frame.

#include <cstddef>
#include <cstdint>

#include "image_pipeline/img/img_descriptor.h"

namespace img_filter {

struct gamma_lut_block {
    std::uint8_t lut8[256];
    std::uint16_t lut16[65536];
};

static_assert(sizeof(gamma_lut_block) == 131328);
static_assert(offsetof(gamma_lut_block, lut16) == 256);

// Fills both tables for `gamma`, the powers computed four at a time by the
// system's vector maths library.
void build_gamma_luts(gamma_lut_block& block, float gamma) noexcept;

// The 8-bit table applied to two neighbouring bytes with one look-up: entry
// (hi << 8 | lo) holds lut8[lo] in its low byte and lut8[hi] in its high
// byte. Built from a block's 8-bit table whenever that table changes.
struct gamma_pair_table {
    std::uint16_t pairs[65536];
};

void build_gamma_pair_table(gamma_pair_table& out, const std::uint8_t* lut8) noexcept;

// Applies the matching table to plane 0 in place: the 16-bit table to
// "Y16 " and "YUGp", the 8-bit table to "Y800" and "YU8p"; any other image
// is left untouched.
void apply_lut_kernel(const img::img_descriptor& image, const gamma_lut_block& block) noexcept;
// The same bytes, the 8-bit images through the pair table built from
// block.lut8.
void apply_lut_kernel(const img::img_descriptor& image, const gamma_lut_block& block,
                      const gamma_pair_table& pairs) noexcept;
void apply_lut8(const img::img_descriptor& image, const std::uint8_t* lut) noexcept;
// apply_lut8's bytes, two samples per look-up.
void apply_lut8_pairs(const img::img_descriptor& image, const gamma_pair_table& pairs) noexcept;
void apply_lut16(const img::img_descriptor& image, const std::uint16_t* lut) noexcept;

} // namespace img_filter
