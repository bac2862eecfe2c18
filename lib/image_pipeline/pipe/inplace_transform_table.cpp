/*
 * Rewrites a frame in its own buffer, mostly by way of scratch images. find_inplace_step() matches
 * the FourCC against the table and calls the row's factory, which pairs a step function with a
 * scratch estimate for that frame size. The step, run later with a transform_state, takes its
 * images from the state, lets a helper apply the parameters, and writes the outcome back into the
 * frame. A step and its factory belong together: an image added to the one has to be added to the
 * other's estimate.
 */
#include "image_pipeline/pipe/inplace_transform_table.h"

#include <algorithm>

#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/pixel_fix.h"
#include "image_pipeline/kernels/tone_mapping.h"
#include "image_pipeline/pipe/pipe_functions.h"
#include "image_pipeline/pipe/scratch_arena.h"
#include "image_pipeline/pipe/transform_chains.h"
#include "image_pipeline/profiler/transform_profiler.h"
#include "image_pipeline/pipe/transform_state.h"

namespace img_pipe {
namespace {

using namespace img::fcc;

// There is no bound test, so a row can list at most eight FourCCs. Unused places stay 0, and count
// keeps the search away from them.
constexpr inplace_table_row inplace_row(std::initializer_list<img::fourcc_t> fourccs, inplace_factory factory)
{
    inplace_table_row out;
    for (const img::fourcc_t fourcc : fourccs)
        out.fourccs[out.count++] = fourcc;
    out.factory = factory;
    return out;
}

// The first row that lists a FourCC wins. The array size is written out: with fewer than 13
// initializers the rest would be default rows, whose null factory makes the search pass over them.
const std::array<inplace_table_row, 13> k_inplace_table = {
    inplace_row({BA81, GBRG, GRBG, RGGB}, make_inplace_bayer8_step),
    inplace_row({BG16, GB16, BA16, RG16}, make_inplace_bayer16_step),
    inplace_row({BG10, GB10, BA10, RG10}, make_inplace_bayer16_step),
    inplace_row({BGAp, GBAp, GRAp, RGAp}, make_inplace_bayer16_step),
    inplace_row({BGAP, GBAP, GRAP, RGAP}, make_inplace_bayer16_step),
    inplace_row({BG12, GB12, BA12, RG12}, make_inplace_bayer16_step),
    inplace_row({BGCP, GBCP, GRCP, RGCP}, make_inplace_bayer16_step),
    inplace_row({BGCp, GBCp, GRCp, RGCp}, make_inplace_bayer16_step),
    inplace_row({BGDP, GBDP, GRDP, RGDP}, make_inplace_bayer16_step),
    inplace_row({Y800, Y16}, make_inplace_mono_step),
    inplace_row({Y10p, Y10P}, make_inplace_packed_mono_step),
    inplace_row({Y12P, Y12p, Y1DP}, make_inplace_packed_mono_step),
    inplace_row({YUY2, Y412, Y411}, make_inplace_yuv_step),
};

// A size of zero or less becomes 0. Cast directly, a negative value such as -1 would turn into
// 2^64 - 1 and spoil the sum in scratch_estimate().
std::uint64_t bytes_of(img::fourcc_t fourcc, const img::img_type& like) noexcept
{
    const std::int32_t bytes = make_img_type(fourcc, like.width, like.height).buffer_size;
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

std::uint64_t own_bytes(const img::img_type& type) noexcept
{
    return bytes_of(type.fourcc, type);
}

// The larger size, not the sum: one block is budgeted for both uses, on the premise that they do
// not hold it together. Needs of 3000 and 5000 bytes give 5000.
std::uint64_t mono_state_bytes(const img::img_type& type) noexcept
{
    return std::max(img_filter::q518_pixelfix_state_size(type), img_filter::tonemapping_scratch_size(type));
}

transform_step inplace(inplace_step_fn function, int first_flag, std::uint64_t scratch_bytes) noexcept
{
    transform_step step;
    step.inplace = function;
    step.capabilities = capability_flags(first_flag, 6);
    step.scratch_bytes = scratch_bytes;
    return step;
}

} // namespace

std::span<const inplace_table_row> transform_inplace_table() noexcept
{
    return k_inplace_table;
}

// Each request is rounded before adding, because rounding only the total can come out too small.
// If the arena rounded to 64, requests of 10 and 70 would take 64 + 128 = 192 bytes, while their
// sum of 80 rounds to just 128.
std::uint64_t scratch_estimate(std::initializer_list<std::uint64_t> requests) noexcept
{
    std::uint64_t total = 0;
    for (const std::uint64_t bytes : requests)
        total += scratch_arena::round_up(bytes);
    return total;
}

std::optional<transform_step> find_inplace_step(const img::img_type& type)
{
    if (type.fourcc == 0)
        return std::nullopt;
    for (const inplace_table_row& entry : k_inplace_table) {
        // The search ends after the filled places, not at the end of the array.
        const auto end = entry.fourccs.begin() + static_cast<std::ptrdiff_t>(entry.count);
        if (entry.factory != nullptr && std::find(entry.fourccs.begin(), end, type.fourcc) != end)
            return entry.factory(type);
    }
    return std::nullopt;
}

// The BGR3 request is the colour image inplace_bayer8_step() takes itself; the other four are room
// for the work done beneath it.
transform_step make_inplace_bayer8_step(const img::img_type& type)
{
    const std::uint64_t planar = bytes_of(YU8p, type);
    return inplace(inplace_bayer8_step, 0,
                   scratch_estimate({bytes_of(BGR3, type), own_bytes(type), img_filter::tonemapping_scratch_size(type),
                                     planar, planar}));
}

transform_step make_inplace_bayer16_step(const img::img_type& type)
{
    const std::uint64_t planar = bytes_of(YUGp, type);
    // Sized as BG16 whatever the frame's own FourCC, so packed and unpacked frames of the same
    // width and height get the same estimate.
    const img::img_type words = make_img_type(BG16, type.width, type.height);
    return inplace(inplace_bayer16_step, 0,
                   scratch_estimate({own_bytes(words), planar, planar, img_filter::tonemapping_scratch_size(words),
                                     bytes_of(RGB6, type)}));
}

// The frame-sized request is for the copy made when filtering is requested. It is counted in every
// case, since the factory sees only the type and not the parameters.
transform_step make_inplace_mono_step(const img::img_type& type)
{
    return inplace(transform_unary_mono8or16, 3, scratch_estimate({mono_state_bytes(type), own_bytes(type)}));
}

// The two Y16 requests match the unpacked image and the filtered image of
// transform_unary_MonoXX().
transform_step make_inplace_packed_mono_step(const img::img_type& type)
{
    const img::img_type words = make_img_type(Y16, type.width, type.height);
    return inplace(transform_unary_MonoXX, 3,
                   scratch_estimate({mono_state_bytes(words), own_bytes(words), own_bytes(words)}));
}

transform_step make_inplace_yuv_step(const img::img_type& type)
{
    const std::uint64_t planar = bytes_of(YU8p, type);
    return inplace(inplace_yuv_step, 2,
                   scratch_estimate({img_filter::tonemapping_scratch_size(type), planar, planar}));
}

void inplace_bayer8_step(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                         transform_result& result)
{
    const auto colour = state.make_scratch_image(BGR3, frame.width, frame.height);
    if (!colour) {
        state.report_scratch_shortage();
        return;
    }
    // Re-mosaicing a colour image that was never written would hand the
    // consumer scratch memory instead of its frame.
    if (transform_bayer8_to_bgr_helper(state, *colour, frame, params, result, false, false))
        functions::transform_image(state, frame, *colour);
}

void inplace_bayer16_step(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                          transform_result& result)
{
    const auto colour = state.make_scratch_image(RGB6, frame.width, frame.height);
    if (!colour) {
        state.report_scratch_shortage();
        return;
    }
    // The frame is written only after the helper reports success; on false this step leaves it as
    // it was.
    if (transform_by10or12or16_to_bgra64(state, *colour, frame, params, result))
        functions::transform_image(state, frame, *colour);
}

void transform_unary_mono8or16(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                               transform_result& result)
{
    profile_scope section("transform_unary_mono8or16");
    // Without filtering no second image is needed, and the parameters are applied directly in the
    // frame's buffer.
    if (!filtering_requested(params)) {
        apply_yXX_mono_inplace_params(state, frame, params, result);
        return;
    }
    const auto copy = state.make_scratch_image(frame.fourcc, frame.width, frame.height);
    if (!copy) {
        state.report_scratch_shortage();
        return;
    }
    // The filter reads one image and writes another, so the other adjustments are made on the copy
    // and the frame becomes the filter's destination.
    img::copy_image(*copy, frame);
    apply_yXX_mono_inplace_params(state, *copy, params, result);
    // When the filter did not run, the adjusted pixels exist only in the copy; without this copy
    // back the frame would keep its old content.
    if (!apply_sharpness_denoise(state, frame, *copy, params))
        img::copy_image(frame, *copy);
}

void transform_unary_MonoXX(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                            transform_result& result)
{
    profile_scope section("transform_unary_MonoXX");
    const auto words = state.make_scratch_image(Y16, frame.width, frame.height);
    if (!words) {
        state.report_scratch_shortage();
        return;
    }
    // With no conversion from this format to Y16 the step ends here, before anything is written to
    // the frame.
    if (!functions::transform_image(state, *words, frame))
        return;
    apply_yXX_mono_inplace_params(state, *words, params, result);
    if (filtering_requested(params)) {
        const auto filtered = state.make_scratch_image(Y16, frame.width, frame.height);
        // If the second image cannot be had or the filter does not run, control falls through to
        // the last line and the frame still receives the adjusted, unfiltered words.
        if (filtered && apply_sharpness_denoise(state, *filtered, *words, params)) {
            functions::transform_image(state, frame, *filtered);
            return;
        }
    }
    functions::transform_image(state, frame, *words);
}

void inplace_yuv_step(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                      transform_result& result)
{
    const auto planar = state.make_scratch_image(YU8p, frame.width, frame.height);
    if (!planar) {
        state.report_scratch_shortage();
        return;
    }
    // The helper gets the parameters together with the planar image and has the frame as its
    // destination, so no separate conversion back follows.
    if (functions::transform_image(state, *planar, frame))
        transform_YUV8p_to_YUVXX_helper(state, frame, *planar, params, result);
}

} // namespace img_pipe
