/*
 * Filters planar images with a 5x5 window that blends flat areas towards the local mean and
 * sharpens along edges. A lookup picks a kernel by format and size; the kernel turns the two
 * levels into weights, and filter_plane then hands a window of sums and gradients to a per-sample
 * function. Chroma planes, where present, are copied or box-averaged but not sharpened. Source
 * rows are read after earlier output rows have been written, so source and destination must be
 * separate memory.
 */
#include "image_pipeline/kernels/sharpness_denoise.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {
namespace {

using portable::line_of;

using namespace img::fcc;

std::uint8_t* out_line(const img::img_plane& plane, int y)
{
    // Widening y first makes the product with the pitch 64-bit, so offsets in large planes do not
    // overflow an int.
    return plane.data + std::int64_t{y} * plane.pitch;
}

// The 5x5 window of the sample at column x of row y.
struct window {
    // At most 25 * 65535 = 1638375 for 16-bit samples, well within 32 bits.
    std::int32_t s;  // sum of the 25 samples
    std::int32_t gx; // right column minus left column of the 3x3 centre
    std::int32_t gy; // lower row minus upper row of the 3x3 centre
    std::int32_t d;  // the sample
};

using portable::load_sample;

// Gradients and centre of the sample at column x of row y; the window sum
// comes from the row's column sums.
template <typename Sample>
window window_at(const std::uint8_t* const* rows, int x, std::int32_t sum)
{
    // rows[2] is the centre row. Columns x - 1 and x + 1 are read, so x must not be the first or
    // last column.
    window w{sum, 0, 0, load_sample<Sample>(rows[2], x)};
    for (int j = 1; j <= 3; ++j)
        w.gx += load_sample<Sample>(rows[j], x + 1) - load_sample<Sample>(rows[j], x - 1);
    for (int i = -1; i <= 1; ++i)
        w.gy += load_sample<Sample>(rows[3], x + i) - load_sample<Sample>(rows[1], x + i);
    return w;
}

std::int32_t clamp(std::int32_t v, std::int32_t lo, std::int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Runs fn(window) for the filtered samples of one plane and copies the
// rest. The window sums of a row slide along its five-row column sums.
template <typename Sample, typename Fn>
void filter_plane(const img::img_plane& dst, const img::img_plane& src, int width, int height, std::uint32_t flags, Fn fn)
{
    // Only height and flags are set, as rows_to_filter reads nothing else.
    img::img_descriptor view;
    view.height = height;
    view.flags = flags;
    const auto rows = sharpness_detail::rows_to_filter(view);
    std::vector<std::int32_t> columns(width > 0 ? std::size_t(width) : 0);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* d = out_line(dst, y);
        // Requiring width >= 5 also guarantees the five column sums that start the sliding window
        // below.
        const bool filtered = y >= rows.first && y < rows.end && width >= 5;
        // A filtered row gets only its two outer samples on each side here; the loop below writes
        // the rest. Other rows are copied whole.
        sharpness_detail::copy_line(d, line_of(src, y), width, sizeof(Sample), filtered);
        if (!filtered)
            continue;
        const std::uint8_t* lines[5];
        // With the lines-above flag, row 0 reads rows -2 and -1, so the memory before the plane
        // must hold them. The lines-below flag demands the same for two rows past the end.
        for (int j = 0; j < 5; ++j)
            lines[j] = line_of(src, y + j - 2);
        for (int x = 0; x < width; ++x) {
            std::int32_t c = 0;
            for (int j = 0; j < 5; ++j)
                c += load_sample<Sample>(lines[j], x);
            columns[x] = c;
        }
        std::int32_t sum = columns[0] + columns[1] + columns[2] + columns[3] + columns[4];
        for (int x = 2; x < width - 2; ++x) {
            // Moves the window by one column: at x = 3 it adds column 5 and drops column 0, so the
            // cost per sample does not depend on the window width.
            if (x > 2)
                sum += columns[x + 2] - columns[x - 3];
            portable::store_sample<Sample>(d, x, fn(window_at<Sample>(lines, x, sum)));
        }
    }
}

bool is_8bit(img::fourcc_t f) { return f == Y800 || f == YU8p; }
bool is_16bit(img::fourcc_t f) { return f == Y16 || f == YUGp; }

template <typename Sample>
void denoise_chroma(const img::img_descriptor& dst, const img::img_descriptor& src,
                    void (*box_mean)(const img::img_descriptor&, const img::img_descriptor&))
{
    const img::fcc_info info = img::get_fcc_info(dst.fourcc);
    for (int plane = 1; plane <= 2; ++plane) {
        img::img_descriptor d, s;
        // Presents each chroma plane as a single-plane image, so the box mean can treat it like
        // any other plane 0.
        d.fourcc = s.fourcc = sizeof(Sample) == 1 ? RAW1 : RAW2;
        d.width = s.width = dst.width / info.planes[plane].subsampling_x;
        d.height = s.height = dst.height / info.planes[plane].subsampling_y;
        // Passing the flags on means chroma, like luma, reads neighbouring rows where they are
        // declared available.
        d.flags = s.flags = src.flags;
        d.planes[0] = dst.planes[plane];
        s.planes[0] = src.planes[plane];
        box_mean(d, s);
    }
}

} // namespace

namespace sharpness_detail {

filtered_rows rows_to_filter(const img::img_descriptor& src) noexcept
{
    // Without flags, height 10 filters rows 2 to 7. For heights of 4 or less the range is empty
    // and each row is copied.
    const int first = (src.flags & img::img_flag_lines_above) ? 0 : 2;
    const int end = (src.flags & img::img_flag_lines_below) ? src.height : src.height - 2;
    return {first, end};
}

void copy_line(std::uint8_t* dst, const std::uint8_t* src, int width, int sample_bytes, bool edges_only) noexcept
{
    if (!edges_only) {
        std::memcpy(dst, src, std::size_t(width) * sample_bytes);
        return;
    }
    // Needs width >= 2. At width 5 this copies samples 0, 1, 3 and 4 and leaves sample 2 to the
    // filter.
    const std::size_t two = 2 * std::size_t(sample_bytes);
    std::memcpy(dst, src, two);
    std::memcpy(dst + (width - 2) * std::size_t(sample_bytes), src + (width - 2) * std::size_t(sample_bytes), two);
}

std::int32_t effective_denoise(std::int32_t level) noexcept
{
    return level < 0 ? 0 : (level > 25 ? 25 : level);
}

} // namespace sharpness_detail

sharpness_entry sharpness_table(std::int32_t level) noexcept
{
    static constexpr sharpness_entry table[15] = {
        {0, 0, 0},     {125, 41, 12}, {100, 54, 12}, {83, 70, 12},  {71, 88, 12},
        {62, 109, 12}, {56, 134, 12}, {50, 164, 12}, {45, 200, 12}, {42, 245, 12},
        {38, 152, 11}, {36, 191, 11}, {33, 246, 11}, {31, 164, 10}, {29, 232, 10},
    };
    if (level < 0 || level > 14)
        return {0, 0, 0};
    return table[level];
}

weights_8bit sharpness_denoise_weights_8bit(std::int32_t denoise, std::int32_t sharpness) noexcept
{
    weights_8bit w{0, 0, 0, 0};
    const sharpness_entry e = sharpness_table(sharpness);
    // The kernel always shifts by 12, so entries made for a smaller shift n are scaled up: n = 10
    // multiplies by 4. No entry may have n above 12.
    w.a = e.m * e.k * (1 << (12 - e.n));
    w.b = e.k * (1 << (12 - e.n));
    if (sharpness < 0 || sharpness > 14)
        w.a = w.b = 0;
    // A negative level leaves the denoise weights at zero; the 16-bit function uses this to get
    // the sharpening weights alone.
    if (denoise < 0)
        return w;
    const float level = static_cast<float>(denoise < 25 ? denoise : 25);
    // Distance from level 20 in units of 1/64: level 10 gives -64, level 20 gives 0, level 25
    // gives 32.
    const float x = (level * 0.1f - 2.0f) * 64.0f;
    const std::int32_t c = static_cast<std::int32_t>(x);
    // The slope is halved below level 20. Level 0 gives g = 0 and o = 0, which switches denoising
    // off; level 10 gives 32 and -32; level 20 gives 64 and -64.
    if (c >= 0) {
        w.g = c + 64;
        w.o = 4 * (-(c / 2) - 16 + c / 8);
    } else {
        w.g = c / 2 + 64;
        w.o = 4 * (-(c / 4) - 16 + c / 8);
    }
    return w;
}

weights_16bit sharpness_denoise_weights_16bit(std::int32_t denoise, std::int32_t sharpness) noexcept
{
    const weights_8bit fixed = sharpness_denoise_weights_8bit(-1, sharpness);
    weights_16bit w{0, 0, static_cast<float>(fixed.a) / 4096.0f, static_cast<float>(fixed.b) / 4096.0f};
    if (denoise < 0)
        return w;
    const float d = static_cast<float>(denoise < 25 ? denoise : 25);
    const float x = d * 0.1f;
    const float t = x - 2.0f;
    const float h = -0.125f * t;
    // Floating-point form of the same two-part curve. Level 0 gives exactly 0 for both weights,
    // level 10 gives 0.5 and -0.125, and both branches meet at level 20 with 1 and -0.25.
    if (d < 20.0f) {
        w.c0 = 0.5f * t + 1.0f;
        w.c1 = -0.25f * (x - 1.0f) - h;
    } else {
        w.c0 = x - 1.0f;
        w.c1 = (-0.5f * t - 0.25f) - h;
    }
    return w;
}

sharpness_kernel c_sharpness_denoise_lookup(img::img_type dst, img::img_type src)
{
    // Filtering never converts or scales, so format and size must match; a null result means that
    // no kernel fits.
    if (dst.fourcc != src.fourcc || dst.width != src.width || dst.height != src.height)
        return nullptr;
    if (is_8bit(src.fourcc))
        return c_sharpness_denoise_8bit;
    if (is_16bit(src.fourcc))
        return c_sharpness_denoise_16bit;
    return nullptr;
}

sharpness_kernel sse41_sharpness_denoise_lookup(img::img_type dst, img::img_type src)
{
    if (dst.fourcc != src.fourcc || dst.width != src.width || dst.height != src.height)
        return nullptr;
    // Narrower images get null here although the portable lookup accepts them, so the caller needs
    // that one as a fallback.
    if (is_8bit(src.fourcc) && src.width >= 32)
        return sse41_sharpness_denoise_8bit;
    if (is_16bit(src.fourcc) && src.width >= 8)
        return sse41_sharpness_denoise_16bit;
    return nullptr;
}

void c_sharpness_denoise_8bit(const img::img_descriptor& dst, const img::img_descriptor& src, const inplace_params& params)
{
    const std::int32_t denoise = sharpness_detail::effective_denoise(params.denoise);
    const weights_8bit w = sharpness_denoise_weights_8bit(denoise, params.sharpness);
    filter_plane<std::uint8_t>(dst.planes[0], src.planes[0], src.width, src.height, src.flags,
                               [&](const window& win) {
        // Edge strength: 0 in flat areas, capped at 255 so that it can serve directly as a blend
        // weight.
        const std::int32_t e = std::min(2 * (std::abs(win.gx) + std::abs(win.gy)), 255);
        std::int32_t d = win.d;
        if (w.g != 0) {
            // The share of the mean shrinks as edge strength grows. At level 10 a flat sample gets
            // -32 + 255 * 32 / 64 = 95 of 255; at level 25 the sum is 270 and is clamped to the
            // full 255.
            const std::int32_t f = clamp(w.o + (255 - e) * w.g / 64, 0, 255);
            // Adding 12 rounds to nearest: a sum of 38 gives 2.
            const std::int32_t m = (win.s + 12) / 25;
            d = ((255 - f) * d + f * m) / 255;
        }
        if (w.a != 0) {
            // Sharpens the denoised sample against the sum of the original ones. The clamp must
            // come before the blend, which expects both inputs in 0 to 255.
            const std::int32_t q = clamp((w.a * d - w.b * win.s) >> 12, 0, 255);
            // Weighted the opposite way to denoising: flat samples stay as they are, and full edge
            // strength takes q entirely.
            d = ((255 - e) * d + e * q) / 255;
        }
        return static_cast<std::uint8_t>(d);
    });
    if (dst.fourcc == YU8p) {
        // Above zero, the denoise level has no effect on chroma strength: the full box mean is
        // applied.
        if (denoise == 0)
            img::copy_yuvp_planes(dst, src);
        else
            c_denoise_chroma_8bit(dst, src);
    }
}

void c_sharpness_denoise_16bit(const img::img_descriptor& dst, const img::img_descriptor& src, const inplace_params& params)
{
    const std::int32_t denoise = sharpness_detail::effective_denoise(params.denoise);
    const weights_16bit w = sharpness_denoise_weights_16bit(denoise, params.sharpness);
    const float r = 1.0f / 65535.0f;
    filter_plane<std::uint16_t>(dst.planes[0], src.planes[0], src.width, src.height, src.flags,
                                [&](const window& win) {
        const std::int32_t e = std::min(2 * (std::abs(win.gx) + std::abs(win.gy)), 65535);
        const float k = static_cast<float>(e) * r;
        const float l = static_cast<float>(win.s);
        float m = static_cast<float>(win.d);
        if (w.c0 != 0.0f) {
            float n = (1.0f - k) * w.c0 + w.c1;
            n = std::min(n, 1.0f);
            n = std::max(n, 0.0f);
            // 0.04 is 1/25 and turns the window sum into the mean.
            m = m * (1.0f - n) + (n * 0.04f) * l;
        }
        if (w.s0 != 0.0f) {
            float q = w.s0 * m - l * w.s1;
            q = std::min(q, 65535.0f);
            q = std::max(q, 0.0f);
            m = q * k + (1.0f - k) * m;
        }
        // Limits the result before the cast, since converting an out-of-range float to an integer
        // is undefined. The cast drops the fraction.
        const float t = m < 0.0f ? 0.0f : (m > 65535.0f ? 65535.0f : m);
        return static_cast<std::uint16_t>(t);
    });
    if (dst.fourcc == YUGp) {
        if (denoise == 0)
            img::copy_yuvp_planes(dst, src);
        else
            c_denoise_chroma_16bit(dst, src);
    }
}

void c_box_mean_5x5_8bit(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    // Truncates, unlike the rounded mean in the 8-bit sharpening kernel: a sum of 49 gives 1 here
    // and 2 there.
    filter_plane<std::uint8_t>(dst.planes[0], src.planes[0], src.width, src.height, src.flags,
                               [](const window& win) { return static_cast<std::uint8_t>(win.s / 25); });
}

void c_box_mean_5x5_16bit(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    filter_plane<std::uint16_t>(dst.planes[0], src.planes[0], src.width, src.height, src.flags,
                                [](const window& win) { return static_cast<std::uint16_t>(win.s / 25); });
}

void c_denoise_chroma_8bit(img::img_descriptor dst, img::img_descriptor src)
{
    // Tests the luma width; at 4 or less no line can hold a five-sample window, so chroma is
    // copied directly.
    if (dst.width <= 4) {
        img::copy_yuvp_planes(dst, src);
        return;
    }
    denoise_chroma<std::uint8_t>(dst, src, c_box_mean_5x5_8bit);
}

void c_denoise_chroma_16bit(img::img_descriptor dst, img::img_descriptor src)
{
    if (dst.width <= 4) {
        img::copy_yuvp_planes(dst, src);
        return;
    }
    denoise_chroma<std::uint16_t>(dst, src, c_box_mean_5x5_16bit);
}

void sse41_denoise_chroma_8bit(img::img_descriptor dst, img::img_descriptor src)
{
    // The box mean receives the subsampled size: a 32-pixel-wide image with a horizontal
    // subsampling of 2 passes planes 16 samples wide.
    denoise_chroma<std::uint8_t>(dst, src, sse41_box_mean_5x5_8bit);
}

void sse41_denoise_chroma_16bit(img::img_descriptor dst, img::img_descriptor src)
{
    denoise_chroma<std::uint16_t>(dst, src, sse41_box_mean_5x5_16bit);
}

} // namespace img_filter
