/*
 * Divides an image's height into stripes and describes each as an image of its own that points
 * into the same pixel memory, without copying. The count and height from calc_stripes() supply the
 * index range and stripe_height for make_stripe_descriptor().
 */
#include "image_pipeline/pipe/stripes.h"

#include <algorithm>

#include "image_pipeline/img/fcc_info.h"

namespace img_pipe {
namespace {

constexpr std::int32_t k_min_stripe_lines = 64;
constexpr std::int32_t k_min_split_lines = 128;

} // namespace

stripe_layout calc_stripes(std::int32_t lines, std::uint64_t concurrency) noexcept
{
    if (concurrency <= 1 || lines < k_min_split_lines)
        return {};
    const std::uint64_t lines_u = static_cast<std::uint64_t>(lines);
    // With 200 lines and concurrency 8, 25 lines each are too few, so n starts at 200 / 64 + 1 =
    // 4. The loop gets only 48 lines at 4 and settles on 3 stripes of 64, the last taking 72.
    std::uint64_t n = lines_u / concurrency < k_min_stripe_lines ? lines_u / k_min_stripe_lines + 1 : concurrency;
    n = std::min(n, concurrency);
    for (; n >= 2; --n) {
        const std::uint64_t height = (lines_u / n) & ~std::uint64_t{3};
        if (height >= k_min_stripe_lines)
            return {static_cast<std::int32_t>(n), static_cast<std::int32_t>(height)};
    }
    return {};
}

img::img_descriptor make_stripe_descriptor(const img::img_descriptor& image, std::int32_t index, std::int32_t stripe_height,
                                           bool is_last) noexcept
{
    const std::int64_t first_line = std::int64_t{index} * stripe_height;
    img::img_descriptor stripe = image;
    stripe.height = is_last ? static_cast<std::int32_t>(image.height - first_line) : stripe_height;
    if (index > 0)
        stripe.flags |= img::img_flag_lines_above;
    if (!is_last)
        stripe.flags |= img::img_flag_lines_below;

    const img::fcc_info info = img::get_fcc_info(image.fourcc);
    const int planes = std::clamp(info.plane_count, 1, 4);
    for (int p = 0; p < planes; ++p) {
        const std::int64_t subsampling = info.plane_count > 1 ? std::max(info.planes[p].subsampling_y, 1) : 1;
        if (stripe.planes[p].data != nullptr)
            stripe.planes[p].data += (first_line / subsampling) * stripe.planes[p].pitch;
    }
    stripe.buffer_size = img::calc_buffer_size(image.fourcc, image.width, stripe.height);
    return stripe;
}

} // namespace img_pipe
