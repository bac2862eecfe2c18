#pragma once
// How an image is cut into horizontal stripes for the worker pool.

#include <cstdint>

#include "image_pipeline/img/img_descriptor.h"

namespace img_pipe {

struct stripe_layout {
    std::int32_t count = 0;  // 0: do not split
    std::int32_t height = 0; // lines of every stripe but the last
};

// Stripes of at least 64 lines, a multiple of 4 lines high (the last takes
// the rest), never more than `concurrency`; images under 128 lines, or a
// concurrency of 1 or less, are not split.
stripe_layout calc_stripes(std::int32_t lines, std::uint64_t concurrency) noexcept;

// Stripe `index` of `image`, `stripe_height` lines per stripe: flags gain
// lines-above unless first and lines-below unless last; planes start at the
// stripe's first line (divided by each plane's vertical subsampling).
img::img_descriptor make_stripe_descriptor(const img::img_descriptor& image, std::int32_t index, std::int32_t stripe_height,
                                           bool is_last) noexcept;

} // namespace img_pipe
