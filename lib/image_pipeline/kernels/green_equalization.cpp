/*
 * Portable green equalisation, plus the helpers that the SSE4.1 kernels share. A lookup checks
 * sizes and FourCC and hands back a kernel; the kernel copies the whole image and then overwrites
 * the inner greens with filtered values read from the source. Since results never feed back into
 * the filter, the order of lines and columns does not matter.
 */
#include "image_pipeline/kernels/green_equalization.h"

#include <cstring>

#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {

using namespace img::fcc;

namespace green_equalization_detail {

int even_line_green_parity(img::fourcc_t fourcc) noexcept
{
    return fourcc == BA81 || fourcc == RGGB || fourcc == BG16 || fourcc == RG16 ? 1 : 0;
}

bool sizes_fit(const img::img_type& dst, const img::img_type& src) noexcept
{
    return dst.width == src.width && src.width >= 4 && src.height >= 4 && dst.height == src.height;
}

// The centre weighs 4/8 and each diagonal 1/8, rounded by the + 4: centre 100 with diagonals 110,
// 110, 108, 112 gives (440 + 400 + 4) >> 3 = 105. For 16-bit samples the sum is at most 8 * 65535
// + 4, which fits 32 bits and shifts back to 65535, so no clamp is needed.
template <typename Sample>
void filter_greens(std::uint8_t* out, const std::uint8_t* u, const std::uint8_t* s, const std::uint8_t* d, int first,
                   int last) noexcept
{
    using portable::load_sample;
    for (int x = first; x <= last; x += 2) {
        const std::uint32_t sum = std::uint32_t{load_sample<Sample>(u, x - 1)} + load_sample<Sample>(u, x + 1) +
                                  load_sample<Sample>(d, x - 1) + load_sample<Sample>(d, x + 1) +
                                  4 * std::uint32_t{load_sample<Sample>(s, x)} + 4;
        portable::store_sample(out, x, static_cast<Sample>(sum >> 3));
    }
}

void filter_greens8(std::uint8_t* out, const std::uint8_t* u, const std::uint8_t* s, const std::uint8_t* d, int first,
                    int last) noexcept
{
    filter_greens<std::uint8_t>(out, u, s, d, first, last);
}

void filter_greens16(std::uint8_t* out, const std::uint8_t* u, const std::uint8_t* s, const std::uint8_t* d, int first,
                     int last) noexcept
{
    filter_greens<std::uint16_t>(out, u, s, d, first, last);
}

} // namespace green_equalization_detail

namespace {

using namespace green_equalization_detail;

template <typename Sample>
void equalize(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    const int w = dst.width, h = dst.height;
    const auto& sp = src.planes[0];
    const auto& dp = dst.planes[0];
    auto src_line = [&](int y) { return sp.data + std::int64_t{y} * sp.pitch; };
    auto dst_line = [&](int y) { return dp.data + std::int64_t{y} * dp.pitch; };
    const std::size_t line_bytes = std::size_t(w) * sizeof(Sample);
    const int parity0 = even_line_green_parity(src.fourcc);
    // The full copy supplies all that the filter leaves alone: reds, blues, the first and last
    // line, and columns 0, w - 2 and w - 1.
    for (int y = 0; y < h; ++y)
        std::memcpy(dst_line(y), src_line(y), line_bytes);
    for (int y = 1; y + 1 < h; ++y) {
        // Greens lie in column parity0 on even lines and the other parity on
        // odd ones; column 0 is always copied.
        const int first = ((y & 1) ^ parity0) == 0 ? 2 : 1;
        // Ending at w - 3 keeps the right neighbour inside the line; at width 4 only column 1 can
        // be filtered.
        filter_greens<Sample>(dst_line(y), src_line(y - 1), src_line(y), src_line(y + 1), first, w - 3);
    }
}

} // namespace

green_equalization_kernel c_find_green_equalization_kernel(const img::img_type& dst, const img::img_type& src)
{
    if (!sizes_fit(dst, src))
        return nullptr;
    if (is_bayer8(src.fourcc))
        return c_green_equalization_bayer8;
    if (is_bayer16(src.fourcc))
        return c_green_equalization_bayer16;
    return nullptr;
}

// Sizes and format are not checked again here; the caller must have obtained the kernel through
// the lookup or ensured the same conditions.
void c_green_equalization_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    equalize<std::uint8_t>(dst, src);
}

void c_green_equalization_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    equalize<std::uint16_t>(dst, src);
}

} // namespace img_filter
