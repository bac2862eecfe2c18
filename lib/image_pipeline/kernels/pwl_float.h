#pragma once
// Piecewise-linear (PWL) companded HDR Bayer frames ("PWL1" MIPI-packed,
// "PWL2" code in the low 12 bits of a word, "PWL3" in the high 12 bits),
// all RGGB: expansion to linear float ("RGf0") or straight to 8-bit "RGGB"
// through per-channel tables, single-sample decoders, and the float-to-8-bit
// conversion of slot float_to_8bit.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

// The white-balance part of transform::transform_params: flag, then gains
// red, green on red rows, blue, green on blue rows.
struct pwl_white_balance {
    std::uint8_t enable = 0;
    float gains[4] = {1.0f, 1.0f, 1.0f, 1.0f};
};

// The 8-bit decoding tables of one stream, kept in the pipeline's work
// context. The initial gains make the first update build the tables.
struct pwl_lut {
    std::uint8_t white_balance_enable = 1;
    float gains[4] = {-1.0f, 1.0f, 1.0f, 1.0f};
    float gain_db = 0;
    std::uint8_t tables[4][4096] = {};

    // Rebuilds the tables only when the decibel gain, the flag or an
    // effective gain (clamped to [0, 4], 1.0 with the flag clear) changed.
    static void update(pwl_lut& lut, const float& gain_db, const pwl_white_balance& white_balance) noexcept;
};

// Linear value in [0, 1) of a 12-bit code (higher bits are ignored).
float pwl_decode(std::uint32_t code) noexcept;
// The process-wide table of pwl_decode for all 4096 codes, built once.
const float* pwl_float_table() noexcept;

// One sample of a line, through pwl_float_table.
float pwl_decode_u16(const std::uint8_t* line, std::int32_t index) noexcept;
float pwl_decode_12p(const std::uint8_t* line, std::int32_t index) noexcept;
float pwl_decode_u16_hi12(const std::uint8_t* line, std::int32_t index) noexcept;

transform_kernel c_pwl_to_float_lookup(const img::img_type& dst, const img::img_type& src);
transform_kernel c_pwl_to_bayer8_lookup(const img::img_type& dst, const img::img_type& src);

void pwl1_to_float_wb(const img::img_descriptor& dst, const img::img_descriptor& src,
                      const transform::transform_params& params);
void pwl2_to_float_wb(const img::img_descriptor& dst, const img::img_descriptor& src,
                      const transform::transform_params& params);
void pwl3_to_float_wb(const img::img_descriptor& dst, const img::img_descriptor& src,
                      const transform::transform_params& params);
// params.pwl_lut must point at tables brought up to date by pwl_lut::update;
// a null pointer leaves the destination unchanged.
void pwl1_to_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                    const transform::transform_params& params);
void pwl2_to_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                    const transform::transform_params& params);
void pwl3_to_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                    const transform::transform_params& params);

conversion_kernel_list c_pwl_float_kernels();
void pwl1_to_float(img::img_descriptor dst, img::img_descriptor src);
void pwl2_to_float(img::img_descriptor dst, img::img_descriptor src);
void pwl3_to_float(img::img_descriptor dst, img::img_descriptor src);

// Slot float_to_8bit: a float image to its 8-bit counterpart of the same
// size ("RGf0" -> "RGGB", "BGf0" -> "BA81", "GBf0" -> "GBRG", "BAf0" ->
// "GRBG", "MONf" -> "Y800", "RAWf" -> "RAW1") with a gain in dB.
transform_kernel c_float_to_8bit_lookup(img::img_type dst, img::img_type src);
transform_kernel sse41_float_to_8bit_lookup(img::img_type dst, img::img_type src);
void float_to_8bit(const img::img_descriptor& dst, const img::img_descriptor& src,
                   const transform::transform_params& params);
void sse41_float_to_8bit(const img::img_descriptor& dst, const img::img_descriptor& src,
                         const transform::transform_params& params);

namespace pwl_float_detail {
bool float_pair_fits(img::img_type dst, img::img_type src) noexcept;
// 255 x 10^(dB / 20) in single precision.
float float_to_8bit_factor(float gain_db) noexcept;
} // namespace pwl_float_detail

} // namespace img_filter
