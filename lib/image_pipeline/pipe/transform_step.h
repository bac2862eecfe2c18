#pragma once
// What a table factory makes for one image type and a transform state
// caches: the function to run, its capability flags and the scratch bytes
// it takes from the state's arena per call.

#include <array>
#include <cstdint>

#include "image_pipeline/img/img_descriptor.h"

namespace img_pipe {

class transform_state;
struct pipe_params;
struct transform_result;

// True when the destination was written; false when the step could not run
// (no kernel for an image it takes, or no scratch memory).
using conversion_step_fn = bool (*)(transform_state& state, const img::img_descriptor& dst,
                                    const img::img_descriptor& src, const pipe_params& params,
                                    transform_result& result);
using inplace_step_fn = void (*)(transform_state& state, const img::img_descriptor& frame,
                                 const pipe_params& params, transform_result& result);

struct transform_step {
    conversion_step_fn conversion = nullptr;
    inplace_step_fn inplace = nullptr;
    std::array<std::uint8_t, 10> capabilities = {};
    std::uint64_t scratch_bytes = 0;
};

// Flags first..last (inclusive) set, the rest clear.
constexpr std::array<std::uint8_t, 10> capability_flags(int first, int last) noexcept
{
    std::array<std::uint8_t, 10> flags{};
    for (int i = first; i <= last; ++i)
        flags[static_cast<std::size_t>(i)] = 1;
    return flags;
}

// Buffer bytes of an image of this FourCC and size, as scratch estimates and
// scratch images count them.
img::img_type make_img_type(img::fourcc_t fourcc, std::int32_t width, std::int32_t height) noexcept;

} // namespace img_pipe
