#pragma once
// Bayer demosaicing with the stream's whole colour transform folded into a
// 5x5 linear filter per Bayer site (slot demosaic_matrix of both sets).
// Kernels accept whole images or stripes starting on an even image line.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

transform_kernel c_find_demosaic_matrix_kernel(img::img_type dst, img::img_type src);
// Answers null below 20 pixels per line (8-bit sources) or 12 (16-bit), so
// that the portable set serves narrow images: its kernels work on groups of
// 16 or 8 pixels that must fit between columns 2 and width - 3.
transform_kernel sse41_find_demosaic_matrix_kernel(img::img_type dst, img::img_type src);
// 8-bit sources only, from 20 pixels per line as the SSE4.1 lookup; 16-bit
// sources are left to the SSE4.1 set.
transform_kernel avx2_find_demosaic_matrix_kernel(img::img_type dst, img::img_type src);

// "BGR3", "BGR4", "YU8p" from 8-bit Bayer.
void c_demosaic_matrix_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                              const transform::transform_params& params);
// "YV12" from 8-bit Bayer (for "I420" pass a "YV12" view with planes 1 and 2 swapped).
void c_demosaic_matrix_yv12(const img::img_descriptor& dst, const img::img_descriptor& src,
                            const transform::transform_params& params);
// "RGB6", "YUGp", "BGR4" from 16-bit Bayer.
void c_demosaic_matrix_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src,
                               const transform::transform_params& params);

void sse41_demosaic_matrix_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                                  const transform::transform_params& params);
void sse41_demosaic_matrix_yv12(const img::img_descriptor& dst, const img::img_descriptor& src,
                                const transform::transform_params& params);
// "RGB6", "YUGp" only.
void sse41_demosaic_matrix_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src,
                                   const transform::transform_params& params);

// The SSE4.1 8-bit kernels' operations in the same order, eight lanes at a
// time: the same bytes.
void avx2_demosaic_matrix_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                                 const transform::transform_params& params);
void avx2_demosaic_matrix_yv12(const img::img_descriptor& dst, const img::img_descriptor& src,
                               const transform::transform_params& params);

namespace demosaic_detail {

// The five source lines around one destination line, with the missing ones
// substituted at the edges of the image.
struct source_lines {
    const std::uint8_t* u2;
    const std::uint8_t* u1;
    const std::uint8_t* s;
    const std::uint8_t* d1;
    const std::uint8_t* d2;
};

source_lines select_source_lines(const img::img_descriptor& src, int y) noexcept;

// Row type (0 B G, 1 G B, 2 G R, 3 R G) of the even or odd lines of a Bayer
// FourCC; its odd-column partner is row_type ^ 1.
int bayer_row_type(img::fourcc_t src, bool odd_line) noexcept;

// Per-call scratch of the "YV12" kernels: the U and V pair sums of the even
// line of each line pair, width / 2 entries each, zeroed. Defined in a
// portable source so that no SSE4.1 copy of its code exists.
class chroma_sums {
public:
    explicit chroma_sums(int half_width);
    ~chroma_sums();
    chroma_sums(const chroma_sums&) = delete;
    chroma_sums& operator=(const chroma_sums&) = delete;

    std::uint16_t* u;
    std::uint16_t* v;
};

// The chroma edge rule of the "YV12" kernels on one chroma line of
// half_width samples: columns 0 and 1 take column 2, then the last two
// columns take column half_width - 3 (for half_width 3, every column takes
// column 1, the only one computed).
void fill_chroma_edges(std::uint8_t* line, int half_width) noexcept;

// Columns 0 and 1 take pixel 2 and the last two take pixel width - 3.
void fill_line_edges(std::uint8_t* line, int width, int pixel_bytes) noexcept;

} // namespace demosaic_detail

} // namespace img_filter
