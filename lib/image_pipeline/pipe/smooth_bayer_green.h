#pragma once
// Green equalisation of a whole Bayer frame into a same-size copy, with the
// kernel the feature mask allows.

#include <cstdint>

#include "image_pipeline/img/img_descriptor.h"

namespace img_pipe {

// dst <- src equalised, the SSE4.1 kernel first when `feature_mask` has
// SSE4.1. When no kernel serves the pair the source is copied unchanged, so
// dst always holds the frame afterwards; false then.
bool smooth_bayer_green(std::uint32_t feature_mask, const img::img_descriptor& dst, const img::img_descriptor& src);

} // namespace img_pipe
