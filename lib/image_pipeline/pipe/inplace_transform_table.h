#pragma once
// The in-place steps: the table that maps a frame's FourCC to the step that
// rewrites it in its own format, size and buffer, the factories that size
// each step's scratch memory, and the step functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/transform_step.h"

namespace img_pipe {

using inplace_factory = transform_step (*)(const img::img_type& type);

struct inplace_table_row {
    std::array<img::fourcc_t, 8> fourccs{};
    std::uint64_t count = 0;
    inplace_factory factory = nullptr;
    bool hidden = false;
};

std::span<const inplace_table_row> transform_inplace_table() noexcept;

// The step of the first row listing the FourCC, made for `type`; FourCC 0
// matches nothing.
std::optional<transform_step> find_inplace_step(const img::img_type& type);

transform_step make_inplace_bayer8_step(const img::img_type& type);
transform_step make_inplace_bayer16_step(const img::img_type& type);
transform_step make_inplace_mono_step(const img::img_type& type);
transform_step make_inplace_packed_mono_step(const img::img_type& type);
transform_step make_inplace_yuv_step(const img::img_type& type);

void inplace_bayer8_step(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                         transform_result& result);
void inplace_bayer16_step(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                          transform_result& result);
void transform_unary_mono8or16(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                               transform_result& result);
void transform_unary_MonoXX(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                            transform_result& result);
void inplace_yuv_step(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                      transform_result& result);

// Sum of the requests, each rounded up as the arena hands it out.
std::uint64_t scratch_estimate(std::initializer_list<std::uint64_t> requests) noexcept;

} // namespace img_pipe
