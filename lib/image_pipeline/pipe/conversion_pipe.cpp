/*
 * Runs one source-to-destination conversion per call and lets a caller look up the step
 * beforehand. A transform checks both descriptors, asks the transform state for the step that fits
 * the two image types, runs it and then resets the state's scratch memory. The prepare calls do
 * only the lookup, in the conversion table or the in-place one, and hand the outcome to the same
 * state. That state is the link between preparing and running, so both have to be given the same
 * one.
 */
#include "image_pipeline/pipe/conversion_pipe.h"

#include <algorithm>
#include <cstring>

#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/pipe/conversion_table.h"
#include "image_pipeline/pipe/cpu_features.h"
#include "image_pipeline/pipe/filter_library_registry.h"
#include "image_pipeline/pipe/function_set_list.h"
#include "image_pipeline/pipe/inplace_transform_table.h"
#include "image_pipeline/profiler/transform_profiler.h"

namespace img_pipe {
namespace {

bool usable(const img::img_descriptor& image) noexcept
{
    // A negative size has to be refused on its own: with needed at -1, even a buffer_size of 0
    // would pass the comparison.
    const std::int64_t needed = required_buffer_bytes(image);
    return image.width > 0 && image.height > 0 && image.planes[0].data != nullptr && needed >= 0
        && image.buffer_size >= needed;
}

// Equal formats of known depth are copied as images. Otherwise plain bytes are moved, as many as
// the smaller buffer holds: a source of 1000 bytes and a destination of 800 gives 800. memmove
// allows the two ranges to overlap.
void raw_copy(const img::img_descriptor& dst, const img::img_descriptor& src) noexcept
{
    if (dst.fourcc == src.fourcc && img::get_fcc_info(src.fourcc).bits_per_pixel >= 1) {
        img::copy_image(dst, src);
        return;
    }
    const std::int32_t bytes = std::min(dst.buffer_size, src.buffer_size);
    if (bytes > 0)
        std::memmove(dst.planes[0].data, src.planes[0].data, static_cast<std::size_t>(bytes));
}

bool adopt(transform_state& state, const img::img_type& dst, const img::img_type& src,
           const std::optional<transform_step>& step)
{
    return state.adopt_step(step, make_img_type(dst.fourcc, dst.width, dst.height),
                            make_img_type(src.fourcc, src.width, src.height));
}

} // namespace

bool transform_pipe(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                    const pipe_params& params, transform_result& result)
{
    profile_scope section("transform_pipe");
    // A descriptor that promises more memory than it has would send the
    // kernels (and the raw copy) past the end of its buffer.
    if (!usable(dst) || !usable(src))
        return false;
    const conversion_step_fn step = state.prepare_step(dst.type(), src.type(), params);
    const bool ran = step != nullptr && step(state, dst, src, params, result);
    // Only a missing step leads here; a step that ran and failed does not. The return value stays
    // false even when the copy is made.
    if (step == nullptr && params.allow_raw_copy != 0)
        raw_copy(dst, src);
    // Reached after success and failure alike, so a descriptor of a scratch image must not be kept
    // beyond this call.
    state.reset_scratch();
    return ran;
}

bool transform_pipe(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                    const pipe_params& params)
{
    profile_scope section("transform_pipe");
    if (!usable(dst) || !usable(src))
        return false;
    const conversion_step_fn step = state.prepare_step(dst.type(), src.type(), params);
    // The caller's params end at prepare_step. The step and the raw copy decision see these
    // defaults, and the result is dropped.
    const pipe_params defaults;
    transform_result result;
    const bool ran = step != nullptr && step(state, dst, src, defaults, result);
    if (step == nullptr && defaults.allow_raw_copy != 0)
        raw_copy(dst, src);
    state.reset_scratch();
    return ran;
}

bool prepare_transform(transform_state& state, const img::img_type& dst, const img::img_type& src)
{
    // An empty lookup is passed on too, so adopt_step settles the return value in both cases.
    return adopt(state, dst, src,
                 find_conversion_step(make_img_type(dst.fourcc, dst.width, dst.height),
                                      make_img_type(src.fourcc, src.width, src.height)));
}

bool prepare_transform(const transform_state_ptr& state, const img::img_type& dst, const img::img_type& src,
                       bool reset_tonemapping)
{
    if (!state)
        return false;
    if (reset_tonemapping)
        state->reset_tonemapping();
    return prepare_transform(*state, dst, src);
}

bool prepare_transform_inplace(transform_state& state, const img::img_type& type)
{
    return adopt(state, type, type, find_inplace_step(make_img_type(type.fourcc, type.width, type.height)));
}

bool prepare_transform_inplace(const transform_state_ptr& state, const img::img_type& type, bool reset_tonemapping)
{
    if (!state)
        return false;
    if (reset_tonemapping)
        state->reset_tonemapping();
    return prepare_transform_inplace(*state, type);
}

std::vector<std::uint64_t> list_function_set_masks()
{
    const std::uint32_t features = get_cpu_features();
    load_filter_libraries(features);
    std::vector<std::uint64_t> masks;
    for (const img_filter::filter_function_set& set : build_function_set_list(features))
        masks.push_back(set.required_features);
    return masks;
}

} // namespace img_pipe
