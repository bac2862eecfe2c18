#pragma once
// The per-stream memory the steps keep from frame to frame, allocated by a
// transform state on first use: the tone-mapping state (first, because the
// tone-mapping kernels read the context pointer as one), the mono
// white-balance fix's samples, the gamma tables and the PWL tables.

#include <array>
#include <cstdint>

#include "image_pipeline/auto/sample_buffer.h"
#include "image_pipeline/kernels/gamma_tables.h"
#include "image_pipeline/kernels/pwl_float.h"
#include "image_pipeline/kernels/tone_mapping.h"

namespace img_pipe {

// The gamma tables and the pair table built from their 8-bit table, which
// the 8-bit images are corrected through.
struct lut_context {
    img_filter::gamma_lut_block tables;
    img_filter::gamma_pair_table pairs8;
};

inline constexpr std::size_t k_empia_sample_room = 1500;

// The samples of the last frame the mono white-balance fix measured. Not
// copyable: the buffer views the room next to it.
struct empia_samples {
    std::array<auto_alg::int_sample, k_empia_sample_room> room{};
    auto_alg::sample_buffer buffer{room, {}};

    empia_samples() = default;
    empia_samples(const empia_samples&) = delete;
    empia_samples& operator=(const empia_samples&) = delete;
};

struct work_context {
    img_filter::tonemapping_state tonemapping;
    empia_samples samples;
    float lut_gamma = -1.0f; // the gamma the tables hold; -1 builds on first use
    lut_context luts = {};
    img_filter::pwl_lut pwl;
};

static_assert(offsetof(work_context, tonemapping) == 0);

} // namespace img_pipe
