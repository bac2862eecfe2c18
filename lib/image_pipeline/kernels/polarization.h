#pragma once
// Kernels for sensors with a 2x2 polarizer grid (90, 45 / 135, 0 degrees per
// cell): the split of a raw frame into half-size packed, ADI (angle, degree,
// intensity) or planar ADI images, three visualisations, and the
// interleaving of the colour results of a polarization Bayer sensor.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

// Process-wide tables of the 8-bit codes, built once on first use.
struct pol_tables {
    // (A8, M8) for x = I0 - I90 and y = I45 - I135 at [x + 256][y + 256].
    std::uint8_t angle_magnitude[512][512][2];
    // min(255, floor(255 m / s)), 0 in row 0.
    std::uint8_t degree_ratio[512][256];

    // The tables, built exactly once even when first asked for from several
    // threads at once.
    static const pol_tables& ensure() noexcept;
};

struct pol_codes {
    std::uint32_t angle, degree, intensity;
};

// The codes of one cell, from the formulas (not the tables).
pol_codes pol_codes8(int i90, int i45, int i135, int i0) noexcept;
pol_codes pol_codes16(int i90, int i45, int i135, int i0) noexcept;

conversion_kernel c_polarization_split_lookup(const img::img_type& dst, const img::img_type& src);
conversion_kernel sse41_polarization_split_lookup(const img::img_type& dst, const img::img_type& src);

void pol_split_packed8(img::img_descriptor dst, img::img_descriptor src);
void pol_split_packed16(img::img_descriptor dst, img::img_descriptor src);
void pol_split_adi8(img::img_descriptor dst, img::img_descriptor src);
void pol_split_adp8(img::img_descriptor dst, img::img_descriptor src);
void pol_split_adi16(img::img_descriptor dst, img::img_descriptor src);
void pol_split_adp16(img::img_descriptor dst, img::img_descriptor src);
void sse41_pol_split_packed8(img::img_descriptor dst, img::img_descriptor src);
void sse41_pol_split_packed16(img::img_descriptor dst, img::img_descriptor src);
void sse41_pol_split_adi8(img::img_descriptor dst, img::img_descriptor src);
void sse41_pol_split_adp8(img::img_descriptor dst, img::img_descriptor src);
void sse41_pol_split_adi16(img::img_descriptor dst, img::img_descriptor src);
void sse41_pol_split_adp16(img::img_descriptor dst, img::img_descriptor src);

// Slot pol_visualization: the mode is params.polarization_mode (2 hue,
// 3 minimum, 4 unpolarized); any other mode leaves the destination as it is.
transform_kernel c_pol_visualization_lookup(img::img_type dst, img::img_type src);
transform_kernel sse41_pol_visualization_lookup(img::img_type dst, img::img_type src);
void pol_visualization_kernel(const img::img_descriptor& dst, const img::img_descriptor& src,
                              const transform::transform_params& params);
void sse41_pol_visualization_kernel(const img::img_descriptor& dst, const img::img_descriptor& src,
                                    const transform::transform_params& params);
void pol_vis_hue8(const img::img_descriptor& dst, const img::img_descriptor& src);
void pol_vis_min8(const img::img_descriptor& dst, const img::img_descriptor& src);
void pol_vis_unpolarized8(const img::img_descriptor& dst, const img::img_descriptor& src);

// Slot pol_accu_adi_rgb: destination "ADC1" or "ADC2".
pol_accu_kernel c_pol_accu_adi_rgb_lookup(img::img_type dst);
pol_accu_kernel sse41_pol_accu_adi_rgb_lookup(img::img_type dst);
void pol_accu_adc8(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                   img::img_descriptor intensity);
void pol_accu_adc16(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                    img::img_descriptor intensity);
void sse41_pol_accu_adc8(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                         img::img_descriptor intensity);
void sse41_pol_accu_adc16(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                          img::img_descriptor intensity);

namespace polarization_detail {
enum class split_kind { packed, adi, adp };
// The descriptor checks of each kernel; false leaves the destination as is.
bool split_fits(const img::img_descriptor& dst, const img::img_descriptor& src, split_kind kind,
                int sample_bytes) noexcept;
bool min_fits(const img::img_descriptor& dst, const img::img_descriptor& src) noexcept;
bool unpolarized_fits(const img::img_descriptor& dst, const img::img_descriptor& src) noexcept;
bool accu_fits(const img::img_descriptor& dst, const img::img_descriptor& angle, const img::img_descriptor& degree,
               const img::img_descriptor& intensity, int sample_bytes) noexcept;
// Writes the four values of cell c of destination line r of a split;
// planar destinations hold plane_lines lines per plane.
void put_cell8(const img::img_descriptor& dst, split_kind kind, int plane_lines, int r, int c, std::uint8_t a, std::uint8_t b,
               std::uint8_t i, std::uint8_t z) noexcept;
void put_cell16(const img::img_descriptor& dst, split_kind kind, int plane_lines, int r, int c, std::uint16_t a, std::uint16_t b,
                std::uint16_t i, std::uint16_t z) noexcept;
} // namespace polarization_detail

} // namespace img_filter
