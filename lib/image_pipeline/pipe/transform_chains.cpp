/*
 * Builds the processing chains that carry a frame from raw samples to its destination. Bayer
 * sources are smoothed, white balanced and tone mapped as raw samples, then demosaiced, and pass
 * through a planar YUV image when gamma or filtering is wanted; mono and planar YUV images are
 * changed in place. Intermediate images come from the arena of the transform_state and are not
 * given back here, so they last until the caller resets it. A required image or demosaic that
 * fails ends a Bayer chain with false, while a failed sharpness/denoise pass only leaves the
 * picture unfiltered.
 */
#include "image_pipeline/pipe/transform_chains.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "image_pipeline/auto/grey_world_gains.h"
#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/img/packed_bayer_info.h"
#include "image_pipeline/kernels/colour_adjust.h"
#include "image_pipeline/kernels/pixel_fix.h"
#include "image_pipeline/kernels/tone_mapping_factors.h"
#include "image_pipeline/pipe/pipe_functions.h"
#include "image_pipeline/pipe/smooth_bayer_green.h"
#include "image_pipeline/profiler/transform_profiler.h"
#include "image_pipeline/pipe/transform_state.h"

namespace img_pipe {
namespace {

using namespace img::fcc;

// Allocates nothing: the buffer size is worked out for the new format at the size of `like`, and
// `memory` must already hold that many bytes. This lets one buffer carry Bayer words first and
// planar YUV later.
img::img_descriptor image_over(void* memory, img::fourcc_t fourcc, const img::img_descriptor& like) noexcept
{
    return img::make_img_descriptor(make_img_type(fourcc, like.width, like.height), memory);
}

// The colour parameters of the full-parameter demosaic: no white balance
// (the raw stage did it), the rest of the colour settings as given.
img_filter::transform::transform_params demosaic_params(const pipe_params& params) noexcept
{
    img_filter::transform::transform_params out = functions::neutral_transform_params();
    out.color_matrix_enable = params.color_matrix_enable;
    std::memcpy(out.color_matrix, params.color_matrix, sizeof(out.color_matrix));
    // Contrast and brightness arrive in steps of 1/256, so 384 becomes 1.5 and 64 becomes 0.25.
    // Saturation and hue are handed on unscaled.
    out.contrast = static_cast<float>(params.contrast) / 256.0f;
    out.brightness = static_cast<float>(params.brightness) / 256.0f;
    out.saturation = params.saturation;
    out.hue = params.hue;
    return out;
}

// Colour parameters for the edge demosaic, which the 8-bit chain picks only when no colour
// adjustment, gamma or filtering is requested. Contrast, brightness, saturation and hue can
// therefore stay neutral; just the colour matrix and the empia flag are carried over.
img_filter::transform::transform_params edge_params(const pipe_params& params) noexcept
{
    img_filter::transform::transform_params out = functions::neutral_transform_params();
    out.color_matrix_enable = params.color_matrix_enable;
    std::memcpy(out.color_matrix, params.color_matrix, sizeof(out.color_matrix));
    out.edge_demosaic_fix = params.empia_fix;
    return out;
}

bool run_white_balance(const pipe_params& params, bool skipped) noexcept
{
    return params.white_balance_enable != 0 && !skipped;
}

// A scratch image, or nullopt after the state's one warning.
std::optional<img::img_descriptor> scratch_image(transform_state& state, img::fourcc_t fourcc, const img::img_descriptor& like)
{
    auto image = state.make_scratch_image(fourcc, like.width, like.height);
    if (!image)
        state.report_scratch_shortage();
    return image;
}

// Gains that bring every Bayer position's sample mean to the largest one,
// for a mono frame read as a Bayer frame; unit gains with the flag clear
// where that cannot be done.
img_filter::pwl_white_balance empia_gains(transform_state& state, const img::img_descriptor& mono)
{
    const auto_alg::grey_world_gains gains =
        auto_alg::calc_bayer_grey_world_gains(mono, state.get_work_context().samples.buffer);
    if (!gains.valid)
        return {};
    img_filter::pwl_white_balance out;
    out.enable = 1;
    std::copy(std::begin(gains.gains), std::end(gains.gains), std::begin(out.gains));
    return out;
}

// Grey-world gains are measured for Y800 and Y16 only. Any other format is read as RG16 and passed
// on with default-constructed gains, without a measurement.
void apply_empia_fix(transform_state& state, const img::img_descriptor& image)
{
    profile_scope section("apply_empia_fix");
    if (image.fourcc != Y800 && image.fourcc != Y16) {
        functions::apply_whitebalance(state, read_as(image, RG16), {});
        return;
    }
    // The gains are measured on the mono descriptor but applied through a Bayer view, because
    // white balance is chosen by Bayer FourCC. The view must match the sample width: RGGB for
    // Y800, RG16 for Y16.
    const img::img_descriptor bayer = read_as(image, image.fourcc == Y800 ? RGGB : RG16);
    functions::apply_whitebalance(state, bayer, empia_gains(state, image));
}

// The kernel needs working memory whose size depends on the image type. When the arena cannot
// supply it, the image keeps its pixels as they are and the chain goes on.
void apply_pixel_fix(transform_state& state, const img::img_descriptor& image)
{
    const std::uint64_t bytes = img_filter::q518_pixelfix_state_size(image.type());
    const auto [scratch, rounded] = state.alloc_scratch_with_size(bytes);
    if (scratch == nullptr) {
        state.report_scratch_shortage();
        return;
    }
    functions::apply_q518_pixelfix(state, image, scratch, rounded);
}

} // namespace

img::fourcc_t bayer16_of_pattern(img::fourcc_t fourcc) noexcept
{
    const img::packed_bayer_info info = img::get_packed_bayer_info(fourcc);
    // Mono formats are turned away before the switch, since the pattern decides the result and a
    // mono format has none to offer.
    if (info.kind == img::packing_kind::other || info.mono)
        return 0;
    switch (info.pattern) {
    case img::bayer_pattern::bggr: return BG16;
    case img::bayer_pattern::gbrg: return GB16;
    case img::bayer_pattern::grbg: return BA16;
    case img::bayer_pattern::rggb: return RG16;
    }
    // Reached only by a pattern value outside the four named ones; 0 tells the caller there is no
    // 16-bit counterpart.
    return 0;
}

// Accepts exactly the non-zero results of bayer16_of_pattern, so the two lists must change
// together. The deep Bayer chain relies on this to tell whether a source still has to be unpacked.
bool is_bayer16_word(img::fourcc_t fourcc) noexcept
{
    return fourcc == BG16 || fourcc == GB16 || fourcc == BA16 || fourcc == RG16;
}

// Works on copies of both descriptors, since the destination may be relabelled and the source
// redirected to scratch memory. After the raw stage there are three ways out: the edge demosaic
// straight to the destination, the matrix demosaic straight to the destination, or the matrix
// demosaic into a planar image that is filtered and then packed.
bool transform_bayer8_to_bgr_helper(transform_state& state, const img::img_descriptor& dst_in,
                                    const img::img_descriptor& src_in, const pipe_params& params, transform_result& result,
                                    bool skip_white_balance, bool skip_tonemapping)
{
    profile_scope section("transform_bayer8_to_bgr_helper");
    img::img_descriptor dst = dst_in;
    img::img_descriptor src = src_in;
    // I420 and YV12 differ only in the order of their two chroma planes. Swapping the plane
    // entries lets everything below deal with YV12 alone, and the caller's descriptor stays
    // untouched.
    if (dst.fourcc == I420) {
        dst.fourcc = YV12;
        std::swap(dst.planes[1], dst.planes[2]);
    }
    const bool filtering = filtering_requested(params);
    const bool gamma = gamma_requested(params);
    // True as soon as something is wanted that the edge demosaic is not used for. A colour
    // adjustment alone sets this but not `detour`, so the matrix demosaic then writes straight to
    // the destination.
    const bool yuv_path = colour_adjustment_requested(params) || filtering || gamma || dst.fourcc == YV12
                       || params.use_matrix_demosaic != 0;
    // transform_by_to_out applies gamma to planar YUV only, and the filter reads a planar image,
    // so either wish needs the intermediate YU8p image. Without the detour, gamma on a BGR
    // destination would be dropped.
    const bool detour = filtering || gamma;
    const bool white_balance = run_white_balance(params, skip_white_balance);
    const bool tonemapping = params.tonemapping_enable != 0 && !skip_tonemapping;
    const img_filter::pwl_white_balance gains = clamped_white_balance(params);

    // Smoothing writes to a separate image, so afterwards the source is scratch memory and can be
    // changed in place. That is why the read-only test is needed only when smoothing is off.
    if (params.bayer_green_smooth != 0) {
        const auto smoothed = scratch_image(state, src.fourcc, src);
        if (!smoothed)
            return false;
        smooth_bayer_green(state.active_feature_mask(), *smoothed, src);
        src = *smoothed;
    } else if (is_read_only(src) && (white_balance || tonemapping)) {
        // White balance and tone mapping overwrite the samples, so a read-only source is copied
        // when one of them will run. With neither, the demosaic just reads the original and the
        // copy is saved.
        const auto copy = scratch_image(state, src.fourcc, src);
        if (!copy)
            return false;
        img::copy_image(*copy, src);
        src = *copy;
    }
    // White balance goes first so that the tone-mapping factors are measured on balanced samples.
    if (white_balance)
        apply_bayer_whitebalance(state, src, gains);
    if (tonemapping)
        apply_tonemapping(state, src, params, result);

    if (!yuv_path)
        return functions::transform_by_edge_to_dst(state, dst, src, edge_params(params));
    if (!detour)
        return transform_by_to_out(state, dst, src, params);
    // No planar image means nothing can reach the destination, so a failure here fails the whole
    // chain.
    auto planar = scratch_image(state, YU8p, dst);
    if (!planar || !transform_by_to_out(state, *planar, src, params))
        return false;
    // Filtering needs a second image to write to. If that image or the filter fails, `planar`
    // still names the unfiltered picture and the frame is delivered without sharpening or
    // denoising.
    if (filtering) {
        const auto filtered = scratch_image(state, YU8p, dst);
        if (filtered && apply_sharpness_denoise(state, *filtered, *planar, params))
            planar = filtered;
    }
    return functions::transform_image(state, dst, *planar);
}

bool transform_by_to_out(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                         const pipe_params& params)
{
    profile_scope section("transform_by_to_out");
    if (!functions::transform_by_matrix_to_dst(state, dst, src, demosaic_params(params)))
        return false;
    // The table is applied in place after the demosaic, and only to YUGp and YU8p. For other
    // destinations a gamma setting has no effect here, so callers wanting it must pass a planar
    // image and pack it themselves.
    if (gamma_requested(params) && (dst.fourcc == YUGp || dst.fourcc == YU8p))
        functions::apply_lut(state, dst, state.get_lut_context(params.gamma));
    return true;
}

// Runs the whole chain in two scratch buffers that swap roles: each may hold Bayer words first and
// a planar image later. `holder` records which one has the raw samples, so that the demosaic never
// writes over its own source.
bool transform_by10or12or16_to_bgra64(transform_state& state, const img::img_descriptor& dst,
                                      const img::img_descriptor& src_in, const pipe_params& params,
                                      transform_result& result)
{
    profile_scope section("transform_by10or12or16_to_bgra64");
    const bool filtering = filtering_requested(params);
    const bool detour = filtering || gamma_requested(params);
    // Both buffers are sized for YUGp, the format either may have to hold in the end, and are
    // taken up front, so a shortage shows before any work is done.
    void* buffers[2] = {state.alloc_image_buffer(YUGp, src_in.width, src_in.height),
                        state.alloc_image_buffer(YUGp, src_in.width, src_in.height)};
    if (buffers[0] == nullptr || buffers[1] == nullptr) {
        state.report_scratch_shortage();
        return false;
    }
    const img_filter::pwl_white_balance gains = clamped_white_balance(params);

    img::img_descriptor src = src_in;
    int holder = -1; // which buffer holds src; -1 for the frame itself
    // Packed and 10 or 12-bit sources are first turned into 16-bit words of the same pattern,
    // because the in-place white balance accepts no packed format. The result lies in buffer 0, so
    // the frame itself is not modified.
    if (!is_bayer16_word(src.fourcc)) {
        const img::img_descriptor unpacked = image_over(buffers[0], bayer16_of_pattern(src.fourcc), src);
        if (!functions::transform_image(state, unpacked, src))
            return false;
        src = unpacked;
        holder = 0;
        // Smoothing cannot write over its input here, so the smoothed words go to buffer 1, which
        // leaves buffer 0 free for the demosaic.
        if (params.bayer_green_smooth != 0) {
            const img::img_descriptor smoothed = image_over(buffers[1], src.fourcc, src);
            smooth_bayer_green(state.active_feature_mask(), smoothed, src);
            src = smoothed;
            holder = 1;
        }
    } else if (params.bayer_green_smooth != 0 || is_read_only(src)) {
        // A word source is used where it lies unless it is read-only or has to be smoothed.
        // Smoothing already produces a writable image, so a plain copy is made only without it. A
        // writable source that is not smoothed is changed by the stages below.
        const img::img_descriptor copy = image_over(buffers[0], src.fourcc, src);
        if (params.bayer_green_smooth != 0)
            smooth_bayer_green(state.active_feature_mask(), copy, src);
        else
            img::copy_image(copy, src);
        src = copy;
        holder = 0;
    }
    if (run_white_balance(params, false))
        apply_bayer_whitebalance(state, src, gains);
    apply_tonemapping(state, src, params, result);

    if (!detour)
        return transform_by_to_out(state, dst, src, params);
    // The demosaic takes the buffer that does not hold the raw samples. With holder 0 it writes to
    // buffer 1; with holder 1 or -1 it writes to buffer 0.
    const int first = holder == 0 ? 1 : 0;
    img::img_descriptor planar = image_over(buffers[first], YUGp, src);
    if (!transform_by_to_out(state, planar, src, params))
        return false;
    if (filtering) {
        // The other buffer may still hold the raw samples, but the demosaic has finished with
        // them. For an unsmoothed packed source the path is: unpack to 0, demosaic to 1, filter
        // back to 0.
        const img::img_descriptor filtered = image_over(buffers[1 - first], YUGp, src);
        if (apply_sharpness_denoise(state, filtered, planar, params))
            planar = filtered;
    }
    return functions::transform_image(state, dst, planar);
}

void apply_yXX_mono_inplace_params(transform_state& state, const img::img_descriptor& image, const pipe_params& params,
                                   transform_result& result)
{
    profile_scope section("apply_yXX_mono_inplace_params");
    // The flags are ranked and at most one fix runs. The flag alone picks the branch, so a Y16
    // image with smooth_2x2 set gets none of the three, whatever the other two flags say.
    if (params.smooth_2x2 != 0) {
        if (image.fourcc == Y800)
            functions::apply_2x2_smooth_y8(state, image);
    } else if (params.empia_fix != 0) {
        apply_empia_fix(state, image);
    } else if (params.q518_pixelfix != 0) {
        apply_pixel_fix(state, image);
    }
    apply_tonemapping(state, image, params, result);
    apply_brightness_contrast_gamma(state, image, params);
}

bool transform_YUV8p_to_YUVXX_helper(transform_state& state, const img::img_descriptor& dst,
                                     const img::img_descriptor& src, const pipe_params& params,
                                     transform_result& result)
{
    profile_scope section("transform_YUV8p_to_YUVXX_helper");
    if (params.tonemapping_enable != 0) {
        const img::fcc_info info = img::get_fcc_info(src.fourcc);
        // Tone mapping should touch brightness only, so it is given a Y800 view of plane 0 that
        // shares the source's memory. Its size is the frame size divided by the plane's
        // subsampling; the lower bound of 1 prevents a division by zero.
        img::img_descriptor luma{};
        luma.fourcc = Y800;
        luma.width = src.width / std::max(info.planes[0].subsampling_x, 1);
        luma.height = src.height / std::max(info.planes[0].subsampling_y, 1);
        luma.buffer_size = img::calc_buffer_size(Y800, luma.width, luma.height);
        luma.flags = src.flags;
        luma.planes[0] = src.planes[0];
        apply_tonemapping(state, luma, params, result);
    }
    // These steps write into `src` itself, so it must be writable. They come before the filter,
    // which then works on the final colours.
    apply_img_yuvp_params(state, src, params);
    apply_brightness_contrast_gamma(state, src, params);
    if (filtering_requested(params)) {
        const auto filtered = scratch_image(state, YU8p, src);
        // Only a successful filter pass returns here; otherwise control falls through and the
        // unfiltered source is packed.
        if (filtered && apply_sharpness_denoise(state, *filtered, src, params))
            return functions::transform_image(state, dst, *filtered);
    }
    return functions::transform_image(state, dst, src);
}

void apply_tonemapping(transform_state& state, const img::img_descriptor& image, const pipe_params& params,
                       transform_result& result)
{
    if (params.tonemapping_enable == 0)
        return;
    profile_scope section("apply_tonemapping");
    // A size of 0 means that the image needs no working memory, so a null pointer is then passed
    // on and is not treated as a shortage.
    const std::uint64_t bytes = img_filter::tonemapping_scratch_size(image);
    std::pair<void*, std::uint64_t> scratch{nullptr, 0};
    if (bytes != 0) {
        scratch = state.alloc_scratch_with_size(bytes);
        if (scratch.first == nullptr) {
            state.report_scratch_shortage();
            return;
        }
    }
    img_filter::tonemapping_factors factors;
    // Fixed factors skip the measurement and leave `result` untouched. The array entries keep the
    // slots in which the measuring branch reports mean, key, scale and offset.
    if (params.tonemapping_fixed_factors != 0) {
        factors = {params.tonemapping_intensity, params.tonemapping_global_brightness, params.tonemapping_factors[0],
                   params.tonemapping_factors[1], params.tonemapping_factors[2], params.tonemapping_factors[3]};
    } else {
        profile_scope calc_section("apply_tonemapping calc_tonemapping_factors");
        // The tonemapping member of the work context persists between frames, so the factors may
        // depend on earlier ones until reset_tonemapping is called.
        img_filter::calc_tonemapping_factors(factors, image, state.get_work_context().tonemapping,
                                             params.tonemapping_intensity, params.tonemapping_global_brightness);
        result.tonemapping_enable = params.tonemapping_enable;
        result.tonemapping_fixed_factors = params.tonemapping_fixed_factors;
        result.tonemapping_intensity = params.tonemapping_intensity;
        result.tonemapping_global_brightness = params.tonemapping_global_brightness;
        result.tonemapping_factors[0] = factors.mean;
        result.tonemapping_factors[1] = factors.key;
        result.tonemapping_factors[2] = factors.scale;
        result.tonemapping_factors[3] = factors.offset;
        result.valid = 1;
    }
    // Both comparisons are false for 0 and for a value that is not a number, while -0.5 passes. If
    // key or scale fails the test, the image is left as it is, though measured factors have
    // already been reported.
    const auto non_zero = [](float v) { return v > 0 || v < 0; };
    if (non_zero(factors.key) && non_zero(factors.scale))
        functions::apply_tonemapping(state, image, &factors, scratch.first, scratch.second);
}

// Writes to a separate image and leaves choosing between them to the caller: each chain here goes
// on with `src` when this returns false.
bool apply_sharpness_denoise(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                             const pipe_params& params)
{
    profile_scope section("apply_sharpness_denoise");
    return functions::transform_sharpness_denoise(state, dst, src, params.sharpness, params.denoise);
}

void apply_img_yuvp_params(transform_state& state, const img::img_descriptor& image, const pipe_params& params)
{
    // Saturation and hue act on separate chroma planes, so mono, packed and Bayer images are
    // passed over without an error.
    if (image.fourcc != YU8p && image.fourcc != YUGp)
        return;
    profile_scope section("apply_img_yuvp_params");
    functions::apply_saturation_hue_params(state, image, plane_saturation(params), plane_hue(params));
}

// Gamma comes last and so acts on values already adjusted for brightness and contrast. The Bayer
// chains do not call this, since their demosaic parameters include both adjustments.
void apply_brightness_contrast_gamma(transform_state& state, const img::img_descriptor& image, const pipe_params& params)
{
    functions::apply_brightness_contrast_params(state, image, plane_brightness(params), plane_contrast(params));
    if (gamma_requested(params))
        functions::apply_lut(state, image, state.get_lut_context(params.gamma));
}

void apply_bayer_whitebalance(transform_state& state, const img::img_descriptor& image,
                              const img_filter::pwl_white_balance& white_balance)
{
    // Formats not listed are left unbalanced without an error. Packed 10 and 12-bit Bayer is
    // absent, which is why the deep chain unpacks before calling this.
    switch (image.fourcc) {
    case BA81: case GBRG: case GRBG: case RGGB:
    case BG16: case GB16: case BA16: case RG16:
    case BAf0: case GBf0: case BGf0: case RGf0:
        functions::apply_whitebalance(state, image, white_balance);
        return;
    default:
        return;
    }
}

} // namespace img_pipe
