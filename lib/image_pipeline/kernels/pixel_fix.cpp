/*
 * Evens out position-dependent gains in mono images, and smooths 8-bit images with a 2x2 box, both
 * in place. For the gain fix, prepare validates the scratch memory, resets the state, gathers
 * block statistics and turns them into a gain table; only then does c_q518_pixelfix change pixels,
 * looking up each cell's gains through its block's brightness level. The order is fixed, as the
 * statistics must come from the unmodified image and building the gains consumes the collected
 * sums.
 */
#include "image_pipeline/kernels/pixel_fix.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {
namespace {

using portable::line_of;

using namespace img::fcc;

template <typename Sample>
Sample at(const img::img_plane& plane, int x, int y)
{
    Sample v;
    std::memcpy(&v, line_of(plane, y) + std::size_t(x) * sizeof(Sample), sizeof(Sample));
    return v;
}

// Each block is 4 columns by 8 lines, but only its upper left cell of 2 columns by 4 lines is
// sampled; q counts that cell row by row. The level stored in the map is the cell's mean scaled to
// 0..255 for both sample sizes. Even width and a height divisible by 4 keep the reads inside the
// image.
template <typename Sample>
void collect(q518_pixelfix_state& state, const img::img_descriptor& image, std::uint32_t bin_limit, int level_shift,
             int bin_shift)
{
    for (int by = 0; 8 * by < image.height; ++by) {
        for (int bx = 0; 4 * bx < image.width; ++bx) {
            std::uint32_t values[8];
            std::uint32_t sum = 0;
            for (int q = 0; q < 8; ++q) {
                values[q] = at<Sample>(image.planes[0], 4 * bx + (q & 1), 8 * by + q / 2);
                sum += values[q];
            }
            state.map[by * state.blocks_per_row + bx] = static_cast<std::int32_t>(sum >> level_shift);
            // Blocks brighter than the limit keep their map level but stay out of the statistics.
            // In 8-bit images, sums up to 1919 (mean just under 240) count, and sum >> 8 puts them
            // in bins 0 to 7, 32 mean levels apiece.
            if (sum > bin_limit)
                continue;
            q518_bin& bin = state.bins[sum >> bin_shift];
            for (int q = 0; q < 8; ++q)
                bin.sums[q] += values[q];
            ++bin.count;
        }
    }
}

bool size_ok(const img::img_descriptor& image, int width_multiple)
{
    return image.width > 0 && image.height > 0 && image.width % width_multiple == 0 && image.height % 4 == 0;
}

} // namespace

std::uint64_t q518_pixelfix_state_size(img::img_type image) noexcept
{
    const std::int64_t w = image.width < 0 ? 0 : image.width, h = image.height < 0 ? 0 : image.height;
    // The + 1 terms make room for partly filled blocks at the right and bottom. For 640 x 480: 161
    // * 61 * 4 + 8784 = 48068 bytes.
    return static_cast<std::uint64_t>((w / 4 + 1) * (h / 8 + 1) * 4 + 8784);
}

void q518_pixelfix_reset(q518_pixelfix_state& state, img::img_type image) noexcept
{
    for (auto& bin : state.bins) {
        std::memset(bin.sums, 0, sizeof bin.sums);
        bin.count = 0;
        bin.usable = 0;
    }
    state.blocks_per_row = image.width / 4 + 1;
    // The map sits right behind the struct in the caller's memory, so the state must not be copied
    // or moved. Neither map nor gains is cleared: collecting and building write the entries that
    // are used later.
    state.map = reinterpret_cast<std::int32_t*>(&state + 1);
}

void q518_pixelfix_collect_8bit(q518_pixelfix_state& state, img::img_descriptor image) noexcept
{
    collect<std::uint8_t>(state, image, 1919, 3, 8);
}

void q518_pixelfix_collect_16bit(q518_pixelfix_state& state, img::img_descriptor image) noexcept
{
    collect<std::uint16_t>(state, image, 491519, 11, 16);
}

void q518_pixelfix_build_gains(q518_pixelfix_state& state) noexcept
{
    // Totals are taken first, because the next loop replaces sums by means in place. For the same
    // reason this function can run only once per collection.
    std::uint64_t totals[8] = {};
    std::uint64_t blocks = 0;
    for (const auto& bin : state.bins) {
        for (int q = 0; q < 8; ++q)
            totals[q] += bin.sums[q];
        blocks += bin.count;
    }
    for (int b = 0; b < 7; ++b) {
        q518_bin& bin = state.bins[b];
        bin.usable = bin.count > 4096;
        if (bin.usable)
            for (auto& sum : bin.sums)
                sum /= bin.count;
    }
    // The two end bins take the mean over all counted blocks and are always usable, so
    // interpolation has a fallback on both sides. With no counted block, equal values of 255 yield
    // a gain of 1 everywhere.
    for (int b : {0, 7}) {
        for (int q = 0; q < 8; ++q)
            state.bins[b].sums[q] = blocks > 0 ? totals[q] / blocks : 255;
        state.bins[b].usable = 1;
    }

    float gain[8][8] = {};
    for (int b = 0; b < 8; ++b) {
        const q518_bin& bin = state.bins[b];
        if (!bin.usable)
            continue;
        std::uint64_t gmax = 0;
        for (auto mean : bin.sums)
            gmax = mean > gmax ? mean : gmax;
        // Lifts each position to the brightest one of its bin: means 100 and 80 give gains 1.0 and
        // 1.25. A mean of 0 gets gain 0 instead of a division by zero.
        for (int q = 0; q < 8; ++q)
            gain[b][q] = bin.sums[q] == 0 ? 0.0f : static_cast<float>(gmax) / static_cast<float>(bin.sums[q]);
    }
    // Bins with too few blocks are interpolated from the nearest usable bins on either side. If
    // there is none, the end bins serve, placed at -1 and 8: for bin 3 with no usable neighbour, d
    // = 9 and the weights are 5/9 and 4/9. Filled bins stay marked unusable, so they never act as
    // sources.
    for (int i = 1; i <= 6; ++i) {
        if (state.bins[i].usable)
            continue;
        int lo = -1, lo_bin = 0;
        for (int j = i - 1; j >= 1; --j)
            if (state.bins[j].usable) {
                lo = lo_bin = j;
                break;
            }
        int up = 8, up_bin = 7;
        for (int j = i + 1; j <= 6; ++j)
            if (state.bins[j].usable) {
                up = up_bin = j;
                break;
            }
        const float d = static_cast<float>(up - lo);
        const float w_lo = (d - static_cast<float>(i - lo)) / d;
        const float w_up = (d - static_cast<float>(up - i)) / d;
        for (int q = 0; q < 8; ++q)
            gain[i][q] = gain[lo_bin][q] * w_lo + gain[up_bin][q] * w_up;
    }
    // Spreads the 8 bins over 256 levels, 32 per bin: level 40 gives x = 1.25, thus 0.75 of bin 1
    // and 0.25 of bin 2. From level 224 on, c and next are both 7, which keeps the index in range.
    for (int n = 0; n < 256; ++n) {
        const float x = static_cast<float>(n) * 0.03125f;
        const int c = static_cast<int>(std::floor(x));
        const int next = c + 1 > 6 ? 7 : c + 1;
        const float f = x - static_cast<float>(c);
        for (int q = 0; q < 8; ++q)
            state.gains[n][q] = gain[c][q] * ((1.0f - x) + static_cast<float>(c)) + gain[next][q] * f;
    }
}

namespace pixel_fix_detail {

// Checks FourCC, scratch size and alignment before touching the scratch, and returns a state whose
// gains are ready. The image dimensions are not validated here; the caller has to do that first,
// since collecting relies on them.
q518_pixelfix_state* prepare(const img::img_descriptor& image, const inplace_params& params) noexcept
{
    if (image.fourcc != Y800 && image.fourcc != Y16)
        return nullptr;
    if (!params.scratch || params.scratch_bytes < q518_pixelfix_state_size(image.type()))
        return nullptr;
    if (reinterpret_cast<std::uintptr_t>(params.scratch) % alignof(q518_pixelfix_state) != 0)
        return nullptr;
    auto* state = static_cast<q518_pixelfix_state*>(params.scratch);
    q518_pixelfix_reset(*state, image.type());
    if (image.fourcc == Y800)
        q518_pixelfix_collect_8bit(*state, image);
    else
        q518_pixelfix_collect_16bit(*state, image);
    q518_pixelfix_build_gains(*state);
    return state;
}

// Works in place without a buffer: going down and to the right, each pixel reads only itself and
// neighbours not yet overwritten. The last line and last column stay as they are. Samples 10, 12,
// 14, 15 give (51 + 2) >> 2 = 13.
void smooth_rows(const img::img_descriptor& image, int first_col) noexcept
{
    for (int y = 0; y + 1 < image.height; ++y) {
        std::uint8_t* row = line_of(image.planes[0], y);
        const std::uint8_t* below = line_of(image.planes[0], y + 1);
        for (int x = first_col; x + 1 < image.width; ++x)
            row[x] = static_cast<std::uint8_t>((row[x] + row[x + 1] + below[x] + below[x + 1] + 2) >> 2);
    }
}

} // namespace pixel_fix_detail

void c_q518_pixelfix(const img::img_descriptor& image, const inplace_params& params)
{
    if (!size_ok(image, 2))
        return;
    q518_pixelfix_state* state = pixel_fix_detail::prepare(image, params);
    if (!state)
        return;
    const bool wide = image.fourcc == Y16;
    const float top = wide ? 65535.0f : 255.0f;
    for (int y0 = 0; y0 < image.height; y0 += 4) {
        for (int x = 0; x < image.width; x += 2) {
            // The 2x4 cells within a 4x8 block share one row of gains, chosen by the level stored
            // before any pixel changed.
            const float* g = state->gains[state->map[(y0 / 8) * state->blocks_per_row + x / 4]];
            for (int q = 0; q < 8; ++q) {
                std::uint8_t* p = line_of(image.planes[0], y0 + q / 2) + std::size_t(x + (q & 1)) * (wide ? 2 : 1);
                if (wide) {
                    std::uint16_t v;
                    std::memcpy(&v, p, 2);
                    // Limited before the cast, which drops the fraction: with gain 1.25 an 8-bit
                    // 200 becomes 250, while 220 would reach 275 and is held at 255.
                    const float r = std::fmin(static_cast<float>(v) * g[q], top);
                    v = static_cast<std::uint16_t>(r);
                    std::memcpy(p, &v, 2);
                } else {
                    *p = static_cast<std::uint8_t>(std::fmin(static_cast<float>(*p) * g[q], top));
                }
            }
        }
    }
}

// Neither the parameters nor the FourCC is looked at; plane 0 is taken as 8-bit samples.
void c_smooth_2x2_y8(const img::img_descriptor& image, const inplace_params&)
{
    pixel_fix_detail::smooth_rows(image, 0);
}

} // namespace img_filter
