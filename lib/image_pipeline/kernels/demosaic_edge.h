#pragma once
// Edge-directed demosaic of 8-bit Bayer images to "BGR3" or "BGR4": the
// missing green of a red or blue sample is interpolated along the direction
// of least change, red and blue from their nearest samples; optionally a
// 3x3 colour matrix and a conditional green equalisation ride along.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

// Built once per call: the colour matrix in units of 1/64, rows R', G', B',
// columns R, G, B, and the two switches of the parameters.
struct demosaic_edge_coeffs {
    std::int16_t c[9];
    std::uint8_t color_matrix;
    std::uint8_t green_fix;
};

// The source lines around one destination line.
struct demosaic_edge_lines {
    const std::uint8_t* prev;
    const std::uint8_t* cur;
    const std::uint8_t* next;
    std::uint8_t* dst;
};

// A matrix float in units of 1/64: -64 at or below -1, 255 at or above
// 3.98, 0 for NaN, else truncated.
std::int16_t demosaic_edge_coefficient(float f) noexcept;
demosaic_edge_coeffs make_demosaic_edge_coeffs(const transform::transform_params& params) noexcept;

// Null unless the source is an 8-bit Bayer format, the destination "BGR3"
// or "BGR4" of the same size, the width even and at least 4 (18 for
// SSE4.1) and the height even and at least 2.
transform_kernel c_find_demosaic_edge_kernel(img::img_type dst, img::img_type src);
transform_kernel sse41_find_demosaic_edge_kernel(img::img_type dst, img::img_type src);

void c_demosaic_edge_bgr3(const img::img_descriptor& dst, const img::img_descriptor& src,
                          const transform::transform_params& params);
void c_demosaic_edge_bgr4(const img::img_descriptor& dst, const img::img_descriptor& src,
                          const transform::transform_params& params);
void sse41_demosaic_edge_bgr3(const img::img_descriptor& dst, const img::img_descriptor& src,
                              const transform::transform_params& params);
void sse41_demosaic_edge_bgr4(const img::img_descriptor& dst, const img::img_descriptor& src,
                              const transform::transform_params& params);

// Row types: 0 B G, 1 G B, 2 G R, 3 R G (even, odd columns).
void c_demosaic_edge_line_bgr3(int row_type, const demosaic_edge_lines& lines, int width,
                               const demosaic_edge_coeffs& coeffs);
void c_demosaic_edge_line_bgr4(int row_type, const demosaic_edge_lines& lines, int width,
                               const demosaic_edge_coeffs& coeffs);
void sse41_demosaic_edge_line_bgr3(int row_type, const demosaic_edge_lines& lines, int width,
                                   const demosaic_edge_coeffs& coeffs);
void sse41_demosaic_edge_line_bgr4(int row_type, const demosaic_edge_lines& lines, int width,
                                   const demosaic_edge_coeffs& coeffs);

namespace demosaic_edge_detail {
using line_function = void (*)(int, const demosaic_edge_lines&, int, const demosaic_edge_coeffs&);
bool sizes_fit(img::img_type dst, img::img_type src, int min_width) noexcept;
// Calls line for every line of the descriptor pair in the kernel's order.
void run_lines(const img::img_descriptor& dst, const img::img_descriptor& src,
               const transform::transform_params& params, line_function line) noexcept;
} // namespace demosaic_edge_detail

} // namespace img_filter
