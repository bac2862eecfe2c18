/*
 * Measures how sharp a region of a single-plane image is and picks the region worth focusing on.
 * The measure sums pixels into small blocks and adds up the largest brightness steps between
 * neighbouring blocks, so it grows with contrast and does not depend on the direction of an edge's
 * step. The region choice keeps a usable requested rectangle; otherwise it runs the same measure
 * over a centred grid and weighs the results by neighbourhood and distance from the centre. No
 * state is kept between calls.
 */
#include "image_pipeline/auto/focus_sharpness.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "image_pipeline/img/fcc_info.h"

namespace auto_alg {
namespace {

constexpr std::int32_t k_block = 128;
constexpr std::int32_t k_min_focus_region = 64;

// The pixels of a region read as 8- or 16-bit values.
class pixel_reader {
public:
    // Coordinates given to the reader are relative to the region's corner. Nothing here checks
    // bounds, so the region must have passed inside() first.
    pixel_reader(const img::img_descriptor& image, const img::rect& r, bool wide) noexcept
        : m_origin(image.planes[0].data + std::ptrdiff_t(r.y0) * image.planes[0].pitch
                   + std::ptrdiff_t(r.x0) * (wide ? 2 : 1)),
          m_pitch(image.planes[0].pitch), m_wide(wide)
    {
    }

    std::int64_t at(std::int32_t x, std::int32_t y) const noexcept
    {
        const std::uint8_t* line = m_origin + std::ptrdiff_t(y) * m_pitch;
        if (!m_wide)
            return line[x];
        // Low byte first, assembled bytewise, so neither the host's byte order nor the line's
        // alignment matters.
        return line[2 * x] | (line[2 * x + 1] << 8);
    }

    // Sum of the block of w columns and h rows at (x, y).
    std::int64_t block_sum(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) const noexcept
    {
        std::int64_t sum = 0;
        for (std::int32_t row = y; row < y + h; ++row)
            for (std::int32_t col = x; col < x + w; ++col)
                sum += at(col, row);
        return sum;
    }

private:
    const std::uint8_t* m_origin;
    std::int32_t m_pitch;
    bool m_wide;
};

// Largest step between two neighbouring 8 x 4 blocks along bands of 4 rows
// (every h / 8 + 1 rows), plus the same across bands of 4 columns.
std::int64_t band_sharpness(const pixel_reader& px, std::int32_t w, std::int32_t h) noexcept
{
    std::int64_t sharpness = 0;
    // The step exceeds h / 8, so there are at most 8 bands whatever the height: h = 128 gives rows
    // 0, 17, ... 119.
    for (std::int32_t y = 0; y + 4 <= h; y += h / 8 + 1) {
        std::int64_t best = 0;
        // Both blocks must fit, hence 16 columns; a narrower region adds nothing. A block sums 32
        // pixels, so dividing by 16 leaves twice its mean.
        for (std::int32_t x = 0; x + 16 <= w; x += 4)
            best = std::max(best, std::abs(px.block_sum(x, y, 8, 4) / 16 - px.block_sum(x + 8, y, 8, 4) / 16));
        sharpness += best;
    }
    for (std::int32_t x = 0; x + 4 <= w; x += w / 8 + 1) {
        std::int64_t best = 0;
        for (std::int32_t y = 0; y + 16 <= h; y += 4)
            best = std::max(best, std::abs(px.block_sum(x, y, 4, 8) / 16 - px.block_sum(x, y + 8, 4, 8) / 16));
        sharpness += best;
    }
    return sharpness;
}

bool inside(const img::img_descriptor& image, const img::rect& r) noexcept
{
    // x1 and y1 are exclusive, so they may equal the image size; empty and inverted rectangles are
    // refused.
    return r.x0 >= 0 && r.y0 >= 0 && r.x0 < r.x1 && r.y0 < r.y1 && r.x1 <= image.width && r.y1 <= image.height;
}

std::int64_t isqrt(std::int64_t v) noexcept
{
    // Counting up is cheap enough here: the caller's argument is at most 50 * 50 * 2 = 5000, about
    // 70 rounds.
    std::int64_t r = 0;
    while ((r + 1) * (r + 1) <= v)
        ++r;
    return r;
}

} // namespace

bool has_focus_sharpness(img::fourcc_t fourcc) noexcept
{
    const img::fcc_info info = img::get_fcc_info(fourcc);
    return info.plane_count == 1 && !info.is_float && !info.is_yuv && !info.is_pwl
        && (info.bits_per_pixel == 8 || info.bits_per_pixel == 16);
}

std::int64_t focus_sharpness(const img::img_descriptor& image, const img::rect& region) noexcept
{
    // Zero also stands for "cannot be measured", so callers cannot tell it from a flat region.
    if (!has_focus_sharpness(image.fourcc) || !inside(image, region) || image.planes[0].data == nullptr)
        return 0;
    const bool wide = img::get_fcc_info(image.fourcc).bits_per_pixel == 16;
    return band_sharpness(pixel_reader(image, region, wide), region.x1 - region.x0, region.y1 - region.y0);
}

img::rect choose_focus_region(const img::img_descriptor& image, const img::point_pair& focus_region) noexcept
{
    const img::rect user{focus_region.first.x, focus_region.first.y, focus_region.second.x, focus_region.second.y};
    if (inside(image, user) && user.x1 - user.x0 >= k_min_focus_region && user.y1 - user.y0 >= k_min_focus_region)
        return user;
    const std::int32_t cols = std::max(image.width, 0) / k_block;
    const std::int32_t rows = std::max(image.height, 0) / k_block;
    if (cols == 0 || rows == 0)
        return {};
    // Pixels left over are split between both sides: 1000 columns hold 7 blocks (896) and start at
    // 52.
    const std::int32_t left = (image.width - cols * k_block) / 2;
    const std::int32_t top = (image.height - rows * k_block) / 2;
    auto block_rect = [&](std::int32_t col, std::int32_t row) {
        return img::rect{left + col * k_block, top + row * k_block, left + (col + 1) * k_block, top + (row + 1) * k_block};
    };
    // Measured once up front, since a block's value is also read for its neighbours.
    std::vector<std::int64_t> sharpness(std::size_t(cols) * std::size_t(rows));
    for (std::int32_t row = 0; row < rows; ++row)
        for (std::int32_t col = 0; col < cols; ++col)
            sharpness[std::size_t(row) * std::size_t(cols) + std::size_t(col)] = focus_sharpness(image, block_rect(col, row));
    auto at = [&](std::int32_t col, std::int32_t row) { return sharpness[std::size_t(row) * std::size_t(cols) + std::size_t(col)]; };

    img::rect best_rect{};
    // Below any possible score, so a grid without contrast still yields its first block; on a tie
    // the earlier block stays.
    std::int64_t best_score = -1;
    for (std::int32_t row = 0; row < rows; ++row) {
        for (std::int32_t col = 0; col < cols; ++col) {
            // All eight neighbours inside the grid count alike.
            std::int64_t neighbours = 0;
            for (std::int32_t r = std::max(row - 1, 0); r <= std::min(row + 1, rows - 1); ++r)
                for (std::int32_t c = std::max(col - 1, 0); c <= std::min(col + 1, cols - 1); ++c)
                    if (r != row || c != col)
                        neighbours += at(c, r);
            const img::rect rect = block_rect(col, row);
            // Twice the distance between the centres, scaled to 0..50.
            const std::int64_t dx = std::abs(std::int64_t{rect.x0 + rect.x1} - image.width) * 50 / image.width;
            const std::int64_t dy = std::abs(std::int64_t{rect.y0 + rect.y1} - image.height) * 50 / image.height;
            const std::int64_t d = isqrt(dx * dx + dy * dy);
            // Always divided by 8, so blocks at the border, with fewer neighbours, score lower. In
            // a 640 x 384 image the middle block has d = 0 and divisor 3600, the leftmost of its
            // row d = 40 and 10000: it must be about 2.8 times as sharp to win.
            const std::int64_t score = (at(col, row) + neighbours / 8) * 10000 / ((d + 60) * (d + 60));
            if (score > best_score) {
                best_score = score;
                best_rect = rect;
            }
        }
    }
    return best_rect;
}

} // namespace auto_alg
