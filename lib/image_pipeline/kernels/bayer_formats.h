#pragma once
// The Bayer FourCCs the kernels handle by sample width.
#include "image_pipeline/img/fourcc.h"

namespace img_filter {

constexpr bool is_bayer8(img::fourcc_t f) noexcept
{
    using namespace img::fcc;
    return f == BA81 || f == GBRG || f == GRBG || f == RGGB;
}

constexpr bool is_bayer16(img::fourcc_t f) noexcept
{
    using namespace img::fcc;
    return f == BG16 || f == GB16 || f == BA16 || f == RG16;
}

} // namespace img_filter
