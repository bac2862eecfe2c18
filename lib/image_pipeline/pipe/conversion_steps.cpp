/*
 * Implements the conversion steps and the make_ functions that wrap them as a transform_step with
 * capability flags and a scratch estimate. A step takes its intermediate images from the transform
 * state, applies the requested adjustments at the stage whose format suits them, and leaves most
 * pixel conversion to functions::transform_image. Bayer to colour ends in shared helpers, after a
 * reduction to 8 bits where one is needed. The estimates follow the images a step asks for, so a
 * step and its make_ function have to change together.
 */
#include "image_pipeline/pipe/conversion_steps.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/pixel_fix.h"
#include "image_pipeline/kernels/tone_mapping.h"
#include "image_pipeline/pipe/inplace_transform_table.h"
#include "image_pipeline/pipe/pipe_functions.h"
#include "image_pipeline/pipe/smooth_bayer_green.h"
#include "image_pipeline/pipe/transform_chains.h"
#include "image_pipeline/profiler/transform_profiler.h"
#include "image_pipeline/pipe/transform_state.h"

namespace img_pipe {
namespace {

using namespace img::fcc;

std::uint64_t bytes_like(img::fourcc_t fourcc, const img::img_type& like) noexcept
{
    return image_bytes(fourcc, like.width, like.height);
}

// Takes the larger of the two needs, not their sum: needs of 3000 and 5000 bytes enter the
// estimate as 5000.
std::uint64_t mono_state_bytes_like(img::fourcc_t fourcc, const img::img_type& like) noexcept
{
    const img::img_type type = make_img_type(fourcc, like.width, like.height);
    return std::max(img_filter::q518_pixelfix_state_size(type), img_filter::tonemapping_scratch_size(type));
}

// Fills in only the conversion function, the flags and the estimate; the other members of
// transform_step keep their defaults.
transform_step conversion(conversion_step_fn function, std::array<std::uint8_t, 10> flags,
                          std::initializer_list<std::uint64_t> scratch) noexcept
{
    transform_step step;
    step.conversion = function;
    step.capabilities = flags;
    step.scratch_bytes = scratch_estimate(scratch);
    return step;
}

constexpr std::array<std::uint8_t, 10> k_no_flags{};

// Gives an image of the size of `like` in another format. A failure is reported to the state here,
// so callers need only test for nullopt and must not report it again. The image belongs to the
// state's scratch memory and is valid until that is reset.
std::optional<img::img_descriptor> scratch_like(transform_state& state, img::fourcc_t fourcc,
                                                const img::img_descriptor& like)
{
    auto image = state.make_scratch_image(fourcc, like.width, like.height);
    if (!image)
        state.report_scratch_shortage();
    return image;
}

// An "I420" image is a "YV12" one with its chroma planes the other way round.
img::img_descriptor as_yv12(const img::img_descriptor& image) noexcept
{
    // Only the descriptor is copied and its plane entries exchanged; the pixels stay put. Planes
    // in the order Y, U, V become Y, V, U, so kernels that write "YV12" still put each chroma
    // plane where an "I420" reader expects it.
    img::img_descriptor out = image;
    if (out.fourcc == I420) {
        out.fourcc = YV12;
        std::swap(out.planes[1], out.planes[2]);
    }
    return out;
}

// The image the mono chain may change: the source itself, or a scratch copy
// of a read-only one; the chain runs only when it has something to do.
std::optional<img::img_descriptor> adjusted_mono(transform_state& state, const img::img_descriptor& src,
                                                 const pipe_params& params, transform_result& result)
{
    // With nothing to adjust, even a read-only source is passed through without a copy, so callers
    // must treat the returned image as possibly the source itself.
    if (!params.has_mono_adjustments())
        return src;
    img::img_descriptor work = src;
    // The chain writes in place, so a read-only source must be copied first. A writable one is
    // changed directly, and the caller's pixels differ afterwards.
    if (is_read_only(src)) {
        const auto copy = scratch_like(state, src.fourcc, src);
        if (!copy)
            return std::nullopt;
        img::copy_image(*copy, src);
        work = *copy;
    }
    apply_yXX_mono_inplace_params(state, work, params, result);
    return work;
}

// Mono chain, then (with filtering) sharpness into a scratch image, then the
// plain conversion into the destination.
bool mono8_to_x(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                const pipe_params& params, transform_result& result)
{
    auto processed = adjusted_mono(state, src, params, result);
    if (!processed)
        return false;
    // Filtering is optional here: when the scratch image is missing or the filter declines,
    // `processed` still names the unfiltered image and the conversion goes on with it. It is
    // replaced only after the filter has succeeded, because a half-written image must not reach
    // the destination.
    if (filtering_requested(params)) {
        const auto filtered = scratch_like(state, processed->fourcc, *processed);
        if (filtered && apply_sharpness_denoise(state, *filtered, *processed, params))
            processed = filtered;
    }
    return functions::transform_image(state, as_yv12(dst), *processed);
}

bool transform_MONO8_to_BGRx(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                             const pipe_params& params, transform_result& result)
{
    profile_scope section("transform_MONO8_to_BGRx");
    return mono8_to_x(state, dst, src, params, result);
}

bool transform_MONO8_to_YV12(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                             const pipe_params& params, transform_result& result)
{
    profile_scope section("transform_MONO8_to_YV12");
    return mono8_to_x(state, dst, src, params, result);
}

bool transform_Mono8or16_to_Mono8or16(transform_state& state, const img::img_descriptor& dst,
                                      const img::img_descriptor& src, const pipe_params& params,
                                      transform_result& result)
{
    profile_scope section("transform_Mono8or16_to_Mono8or16");
    // Without filtering the destination doubles as the work image: the pixels are copied there and
    // adjusted in place, which takes no scratch image from this step and leaves the source
    // untouched.
    if (!filtering_requested(params)) {
        img::copy_image(dst, src);
        apply_yXX_mono_inplace_params(state, dst, params, result);
        return true;
    }
    // The filter reads one image and writes another, so the adjustments must be finished in a
    // separate image before it fills the destination.
    const auto processed = adjusted_mono(state, src, params, result);
    if (!processed)
        return false;
    // When the filter does not run, the adjusted image still has to reach the destination, hence
    // the copy.
    if (!apply_sharpness_denoise(state, dst, *processed, params))
        img::copy_image(dst, *processed);
    return true;
}

// Into a scratch "Y800" image (a "Y800" source is taken as it is).
std::optional<img::img_descriptor> as_mono8(transform_state& state, const img::img_descriptor& src)
{
    if (src.fourcc == Y800)
        return src;
    const auto mono = scratch_like(state, Y800, src);
    if (!mono || !functions::transform_image(state, *mono, src))
        return std::nullopt;
    return mono;
}

bool transform_MonoXX_to_BGRA32(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                                const pipe_params& params, transform_result& result)
{
    profile_scope section("transform_MonoXX_to_BGRA32");
    // Reduced to 8 bits first, so that the mono adjustments and the filter work on "Y800" samples
    // in the same way as for a source that was 8-bit from the start.
    const auto mono = as_mono8(state, src);
    return mono && transform_MONO8_to_BGRx(state, dst, *mono, params, result);
}

bool transform_MONOXX_to_YV12(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                              const pipe_params& params, transform_result& result)
{
    profile_scope section("transform_MONOXX_to_YV12");
    // Unlike as_mono8, this converts without looking for a source that is "Y800" already. The &&
    // chain stops at the first failure, so the destination is not touched unless the 8-bit image
    // is complete.
    const auto mono = scratch_like(state, Y800, src);
    return mono && functions::transform_image(state, *mono, src)
        && transform_MONO8_to_YV12(state, dst, *mono, params, result);
}

bool transform_MonoXX_to_Mono8or16(transform_state& state, const img::img_descriptor& dst,
                                   const img::img_descriptor& src, const pipe_params& params,
                                   transform_result& result)
{
    profile_scope section("transform_MonoXX_to_Mono8or16");
    // The unfiltered path converts straight into the destination and adjusts it there.
    if (!filtering_requested(params)) {
        if (!functions::transform_image(state, dst, src))
            return false;
        apply_yXX_mono_inplace_params(state, dst, params, result);
        return true;
    }
    // The scratch image has the destination's format, not the source's. The adjustments therefore
    // see the final sample depth, and the plain copy below can stand in for the filter without
    // another conversion.
    const auto converted = scratch_like(state, dst.fourcc, src);
    if (!converted || !functions::transform_image(state, *converted, src))
        return false;
    apply_yXX_mono_inplace_params(state, *converted, params, result);
    if (!apply_sharpness_denoise(state, dst, *converted, params))
        img::copy_image(dst, *converted);
    return true;
}

bool bayer8_to_bgr(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                   const pipe_params& params, transform_result& result)
{
    // The first flag tells the helper whether the white balance is already in the samples. Here
    // the source comes in unprocessed, so it is false; compare transform_by10or12or16_to_bgra32,
    // which passes what reduce_to_bayer8 reported.
    return transform_bayer8_to_bgr_helper(state, dst, src, params, result, false, false);
}

bool bayerxx_to_bgra64(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                       const pipe_params& params, transform_result& result)
{
    return transform_by10or12or16_to_bgra64(state, dst, src, params, result);
}

// The source as 8-bit Bayer of its pattern in a scratch image; `balanced`
// tells whether the white balance went into that conversion.
std::optional<img::img_descriptor> reduce_to_bayer8(transform_state& state, const img::img_descriptor& src,
                                                    const pipe_params& params, bool& balanced)
{
    // Set before any return, so the caller never reads a leftover value, not even after a scratch
    // shortage.
    balanced = false;
    const auto bayer = scratch_like(state, bayer8_of_pattern(src.fourcc), src);
    if (!bayer)
        return std::nullopt;
    // Tries to fold the gains into the bit reduction, which saves a separate pass over the image.
    // Starting from neutral parameters ensures that nothing but the white balance is added to the
    // conversion.
    if (params.white_balance_enable != 0) {
        img_filter::transform::transform_params colour = functions::neutral_transform_params();
        const img_filter::pwl_white_balance gains = clamped_white_balance(params);
        colour.white_balance_enable = gains.enable;
        std::memcpy(colour.white_balance_gains, gains.gains, sizeof(colour.white_balance_gains));
        balanced = functions::transform_image(state, *bayer, src, colour);
    }
    // Reached with `balanced` false when no balance was asked for or the combined conversion
    // failed. The plain conversion then rewrites the whole image, and the flag stays false so that
    // the caller knows the gains are still to be applied.
    if (!balanced && !functions::transform_image(state, *bayer, src))
        return std::nullopt;
    return bayer;
}

bool transform_by10or12or16_to_bgra32(transform_state& state, const img::img_descriptor& dst,
                                      const img::img_descriptor& src, const pipe_params& params,
                                      transform_result& result)
{
    profile_scope section("transform_by10or12or16_to_bgra32");
    bool balanced = false;
    const auto bayer = reduce_to_bayer8(state, src, params, balanced);
    // Handing `balanced` on keeps the gains from being applied twice: once in the reduction and
    // again in the helper.
    return bayer && transform_bayer8_to_bgr_helper(state, dst, *bayer, params, result, balanced, false);
}

// Covers 8-bit Bayer and Bayer in 16-bit words. Formats outside these two groups give false, and
// transform_by1x_repack then leaves the white balance out.
bool is_bayer_fourcc(img::fourcc_t fourcc) noexcept
{
    return fourcc == BA81 || fourcc == GBRG || fourcc == GRBG || fourcc == RGGB || is_bayer16_word(fourcc);
}

bool transform_by1x_repack(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                           const pipe_params& params, transform_result&)
{
    profile_scope section("transform_by1x_repack");
    if (!functions::transform_image(state, dst, src))
        return false;
    // The balance is applied to the destination after repacking, so what counts is the
    // destination's format and not the source's.
    if (params.white_balance_enable != 0 && is_bayer_fourcc(dst.fourcc))
        functions::apply_whitebalance(state, dst, clamped_white_balance(params));
    return true;
}

// The destination's memory read as a Bayer image of `fourcc` and its own
// size; nullopt when its buffer cannot hold the source's samples.
std::optional<img::img_descriptor> dst_as_bayer(const img::img_descriptor& dst, const img::img_descriptor& src,
                                                img::fourcc_t fourcc) noexcept
{
    // The size must match exactly, since no scaling or cropping takes place on this path.
    if (dst.width != src.width || dst.height != src.height)
        return std::nullopt;
    img::img_descriptor view = dst;
    // Only the format of the view changes; planes, size and buffer_size remain those of the
    // destination. The check made on entry was for the destination's own format, so the space has
    // to be worked out again for the new one. A negative requirement is refused as well.
    view.fourcc = fourcc;
    const std::int64_t needed = required_buffer_bytes(view);
    if (needed < 0 || view.buffer_size < needed)
        return std::nullopt;
    return view;
}

// Serves the 8-bit and 16-bit steps alike, because the view takes its format from the source.
// Smoothing or copying moves the samples over first, then the white balance works in place on the
// destination, so the source is only read. Green smoothing therefore sees samples without gains.
bool raw_copy_balanced(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                       const pipe_params& params)
{
    const auto bayer = dst_as_bayer(dst, src, src.fourcc);
    if (!bayer)
        return false;
    if (params.bayer_green_smooth != 0)
        smooth_bayer_green(state.active_feature_mask(), *bayer, src);
    else
        img::copy_image(*bayer, src);
    if (params.white_balance_enable != 0)
        apply_bayer_whitebalance(state, *bayer, clamped_white_balance(params));
    return true;
}

bool transform_by8_to_raw8(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                           const pipe_params& params, transform_result&)
{
    profile_scope section("transform_by8_to_raw8");
    return raw_copy_balanced(state, dst, src, params);
}

bool transform_by16_to_raw16(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                             const pipe_params& params, transform_result&)
{
    profile_scope section("transform_by16_to_raw16");
    return raw_copy_balanced(state, dst, src, params);
}

bool transform_by1x_to_raw16(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                             const pipe_params& params, transform_result&)
{
    profile_scope section("transform_by1x_to_raw16");
    const img::fourcc_t words = bayer16_of_pattern(src.fourcc);
    const auto bayer = dst_as_bayer(dst, src, words);
    if (!bayer)
        return false;
    // Smoothing needs unpacked 16-bit words as its input and writes to a second image, so the
    // source is unpacked to scratch first. Without smoothing, the unpacking goes directly into the
    // destination and needs no scratch image.
    if (params.bayer_green_smooth != 0) {
        const auto unpacked = scratch_like(state, words, src);
        if (!unpacked || !functions::transform_image(state, *unpacked, src))
            return false;
        smooth_bayer_green(state.active_feature_mask(), *bayer, *unpacked);
    } else if (!functions::transform_image(state, *bayer, src)) {
        return false;
    }
    // Comes last on both paths, as in raw_copy_balanced, so packed and unpacked sources get
    // smoothing and gains in the same order.
    if (params.white_balance_enable != 0)
        apply_bayer_whitebalance(state, *bayer, clamped_white_balance(params));
    return true;
}

// Decides whether the detour through a planar image is needed. Zero is the neutral value of
// brightness and contrast, so negative settings count as a request too. An adjustment added to the
// step below must be added here, or it is skipped whenever it is the only one set.
bool yuv_adjustments(const pipe_params& params) noexcept
{
    return params.brightness != 0 || params.contrast != 0 || filtering_requested(params)
        || colour_adjustment_requested(params) || gamma_requested(params);
}

bool transform_yuv_to_yuv_via_yuv8p(transform_state& state, const img::img_descriptor& dst,
                                    const img::img_descriptor& src, const pipe_params& params, transform_result&)
{
    profile_scope section("transform_yuv_to_yuv_via_yuv8p");
    // With nothing to adjust, one copy replaces two format conversions.
    if (!yuv_adjustments(params)) {
        img::copy_image(dst, src);
        return true;
    }
    // The adjustments are made on an 8-bit planar scratch image, so the source is never altered,
    // writable or not. Colour comes first, then brightness, contrast and gamma, and the filter
    // works on the adjusted picture.
    auto planar = scratch_like(state, YU8p, src);
    if (!planar || !functions::transform_image(state, *planar, src))
        return false;
    apply_img_yuvp_params(state, *planar, params);
    apply_brightness_contrast_gamma(state, *planar, params);
    if (filtering_requested(params)) {
        const auto filtered = scratch_like(state, YU8p, src);
        // As in mono8_to_x, a filter that cannot run is left out and the unfiltered image is
        // converted.
        if (filtered && apply_sharpness_denoise(state, *filtered, *planar, params))
            planar = filtered;
    }
    return functions::transform_image(state, dst, *planar);
}

// Ignores the parameters: a step built on this function performs no adjustments, which agrees with
// its empty capability flags.
bool transform_plain(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                     const pipe_params&, transform_result&)
{
    return functions::transform_image(state, dst, src);
}

bool transform_bgr_to_bgr(transform_state&, const img::img_descriptor& dst, const img::img_descriptor& src,
                          const pipe_params&, transform_result&)
{
    profile_scope section("transform_bgr_to_bgr");
    img::copy_image(dst, src);
    return true;
}

// Goes by way of a "BGR3" colour image, as each Bayer sample carries one colour and grey needs all
// three. The neutral parameters mean that white balance and other settings do not influence the
// grey values.
bool bayer8_to_mono8(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src)
{
    const auto colour = scratch_like(state, BGR3, src);
    return colour && functions::transform_by_edge_to_dst(state, *colour, src, functions::neutral_transform_params())
        && functions::transform_image(state, dst, *colour);
}

bool transform_Bayer8_to_MONO8(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                               const pipe_params&, transform_result&)
{
    profile_scope section("transform_Bayer8_to_MONO8");
    return bayer8_to_mono8(state, dst, src);
}

bool transform_BayerXX_to_MONO8(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                                const pipe_params&, transform_result&)
{
    profile_scope section("transform_BayerXX_to_MONO8");
    // Two scratch images are in use at once here: this 8-bit Bayer one and the colour one taken
    // inside bayer8_to_mono8. The estimate in make_bayerxx_to_mono8_step counts both.
    const auto bayer = scratch_like(state, bayer8_of_pattern(src.fourcc), src);
    return bayer && functions::transform_image(state, *bayer, src) && bayer8_to_mono8(state, dst, *bayer);
}

// Neutral conversion parameters plus the white balance. The gains are filled in even when the
// balance is off; the enable flag is carried over from the request.
img_filter::transform::transform_params balance_params(const pipe_params& params) noexcept
{
    img_filter::transform::transform_params colour = functions::neutral_transform_params();
    const img_filter::pwl_white_balance gains = clamped_white_balance(params);
    colour.white_balance_enable = params.white_balance_enable;
    std::memcpy(colour.white_balance_gains, gains.gains, sizeof(colour.white_balance_gains));
    return colour;
}

bool transform_pwl_to_float_image(transform_state& state, const img::img_descriptor& dst,
                                  const img::img_descriptor& src, const pipe_params& params, transform_result&)
{
    profile_scope section("transform_pwl_to_float_image");
    return functions::transform_image(state, dst, src, balance_params(params));
}

// NaN goes to the lower bound, like the white-balance gains.
float clamped_pwl_gain(float gain_db) noexcept
{
    // 130 becomes 120 and -5 becomes 0. With NaN both comparisons are false, so the last line
    // yields 0; writing it as a test for less than zero would let NaN through.
    if (gain_db > 120.0f)
        return 120.0f;
    return gain_db >= 0.0f ? gain_db : 0.0f;
}

bool transform_pwl_bayer_to_x(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                              const pipe_params& params, transform_result& result)
{
    profile_scope section("transform_pwl_bayer_to_x");
    const float gain = clamped_pwl_gain(params.pwl_gain_db);
    // "RGGB" is also what bayer8_of_pattern returns for the PWL formats. Both branches below must
    // fill this image, since the common ending reads it.
    const auto bayer = scratch_like(state, RGGB, src);
    if (!bayer)
        return false;
    // Tone mapping needs linear samples, so the source is expanded to floating point, with the
    // white balance applied on the way, then mapped and reduced to 8 bits.
    if (params.tonemapping_enable != 0) {
        const auto linear = scratch_like(state, RGf0, src);
        if (!linear || !functions::transform_image(state, *linear, src, balance_params(params)))
            return false;
        apply_tonemapping(state, *linear, params, result);
        // The requested gain goes only into the lookup table of the other branch; after tone
        // mapping the reduction is done at 0 dB.
        const float no_gain = 0.0f;
        if (!functions::transform_pwl_fccfloat_to_fcc8(state, *bayer, *linear, &no_gain))
            return false;
    } else {
        img_filter::transform::transform_params colour = functions::neutral_transform_params();
        // The table already combines the gain and the white balance, so one lookup per sample
        // covers both. It is held by the state and only pointed to from here, so it has to stay
        // unchanged until the conversion returns.
        colour.pwl_lut = &state.get_pwl_lut(gain, clamped_white_balance(params));
        if (!functions::transform_image(state, *bayer, src, colour))
            return false;
    }
    // Both branches have dealt with the white balance by now, so the helper is told not to apply
    // it again.
    return transform_bayer8_to_bgr_helper(state, dst, *bayer, params, result, true, true);
}

} // namespace

// Maps a Bayer format of another depth to the 8-bit format with the same colour order.
// Floating-point and PWL formats are matched directly; the rest are first brought to their 16-bit
// form, so one list of four patterns serves packed and unpacked kinds. "BG16", for example, is a
// word format already and gives "BA81". Anything without a pattern gives 0, which callers must not
// take for a format.
img::fourcc_t bayer8_of_pattern(img::fourcc_t fourcc) noexcept
{
    switch (fourcc) {
    case BGf0: return BA81;
    case RGf0: case PWL1: case PWL2: case PWL3: return RGGB;
    case BAf0: return GRBG;
    case GBf0: return GBRG;
    default: break;
    }
    switch (is_bayer16_word(fourcc) ? fourcc : bayer16_of_pattern(fourcc)) {
    case BG16: return BA81;
    case RG16: return RGGB;
    case BA16: return GRBG;
    case GB16: return GBRG;
    default: return 0;
    }
}

std::uint64_t image_bytes(img::fourcc_t fourcc, std::int32_t width, std::int32_t height) noexcept
{
    const std::int32_t bytes = img::calc_buffer_size(fourcc, width, height);
    // Zero and negative sizes become 0 before the change to unsigned. Cast directly, -1 would turn
    // into 18446744073709551615 and ruin the sum of the estimate.
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

transform_step make_mono_to_mono_step(const img::img_type&, const img::img_type& src)
{
    // One image in the source's format is enough, for the copy of a read-only source; the filter
    // writes directly to the destination.
    return conversion(transform_Mono8or16_to_Mono8or16, capability_flags(3, 6),
                      {bytes_like(src.fourcc, src), mono_state_bytes_like(src.fourcc, src)});
}

transform_step make_mono8_to_bgrx_step(const img::img_type&, const img::img_type& src)
{
    // The two "Y800" images are the copy of a read-only source and the filter's output, which can
    // both be needed in one run.
    return conversion(transform_MONO8_to_BGRx, capability_flags(3, 6),
                      {bytes_like(Y800, src), bytes_like(Y800, src), mono_state_bytes_like(Y800, src)});
}

transform_step make_mono8_to_yv12_step(const img::img_type&, const img::img_type& src)
{
    return conversion(transform_MONO8_to_YV12, capability_flags(3, 6),
                      {bytes_like(Y800, src), bytes_like(Y800, src), mono_state_bytes_like(Y800, src)});
}

transform_step make_monoxx_to_bgra32_step(const img::img_type&, const img::img_type& src)
{
    // Here the first "Y800" image holds the reduced source and the second the filter's output.
    return conversion(transform_MonoXX_to_BGRA32, capability_flags(3, 6),
                      {bytes_like(Y800, src), bytes_like(Y800, src), mono_state_bytes_like(Y800, src)});
}

transform_step make_monoxx_to_yv12_step(const img::img_type&, const img::img_type& src)
{
    return conversion(transform_MONOXX_to_YV12, capability_flags(3, 6),
                      {bytes_like(Y800, src), bytes_like(Y800, src), mono_state_bytes_like(Y800, src)});
}

transform_step make_monoxx_to_mono_step(const img::img_type& dst, const img::img_type& src)
{
    // Uses the destination's format at the source's size, exactly as the step requests its scratch
    // image.
    return conversion(transform_MonoXX_to_Mono8or16, capability_flags(3, 6),
                      {bytes_like(dst.fourcc, src), mono_state_bytes_like(dst.fourcc, src)});
}

transform_step make_bayer8_to_bgr_step(const img::img_type& dst, const img::img_type& src)
{
    // The Bayer and tone mapping parts are sized by the source, the two planar ones by the
    // destination, so both types matter to this estimate.
    return conversion(bayer8_to_bgr, capability_flags(0, 6),
                      {bytes_like(src.fourcc, src), img_filter::tonemapping_scratch_size(src), bytes_like(YU8p, dst),
                       bytes_like(YU8p, dst)});
}

transform_step make_bayerxx_to_bgra64_step(const img::img_type&, const img::img_type& src)
{
    // Tone mapping is sized for 16-bit words whatever the packing of the source; "BG16" stands for
    // all four patterns here.
    const img::img_type words = make_img_type(BG16, src.width, src.height);
    return conversion(bayerxx_to_bgra64, capability_flags(0, 6),
                      {bytes_like(YUGp, src), bytes_like(YUGp, src), img_filter::tonemapping_scratch_size(words)});
}

transform_step make_bayerxx_to_bgra32_step(const img::img_type& dst, const img::img_type& src)
{
    // Tone mapping is sized for 8-bit samples, since the helper receives the image from
    // reduce_to_bayer8 and not the deeper source.
    const img::img_type bytes = make_img_type(RGGB, src.width, src.height);
    return conversion(transform_by10or12or16_to_bgra32, capability_flags(0, 6),
                      {bytes_like(RGGB, src), bytes_like(RGGB, src), img_filter::tonemapping_scratch_size(bytes),
                       bytes_like(YU8p, dst), bytes_like(YU8p, dst)});
}

transform_step make_bayer_repack_step(const img::img_type&, const img::img_type&)
{
    // An empty list is right for this step and the two raw copies after it: they write from source
    // to destination and ask for no intermediate image.
    return conversion(transform_by1x_repack, capability_flags(1, 1), {});
}

transform_step make_bayer8_to_raw8_step(const img::img_type&, const img::img_type&)
{
    return conversion(transform_by8_to_raw8, capability_flags(1, 1), {});
}

transform_step make_bayer16_to_raw16_step(const img::img_type&, const img::img_type&)
{
    return conversion(transform_by16_to_raw16, capability_flags(1, 1), {});
}

transform_step make_bayerxx_to_raw16_step(const img::img_type&, const img::img_type& src)
{
    // Counts the unpacked image that is needed for green smoothing. The estimate is made without
    // the parameters, so it has to allow for smoothing even if a run leaves it off.
    return conversion(transform_by1x_to_raw16, capability_flags(1, 1), {bytes_like(BG16, src)});
}

transform_step make_yuv_to_yuv_step(const img::img_type&, const img::img_type& src)
{
    // One planar image for the adjustments and one for the filter's output, both at the source's
    // size.
    return conversion(transform_yuv_to_yuv_via_yuv8p, capability_flags(2, 4),
                      {bytes_like(YU8p, src), bytes_like(YU8p, src)});
}

transform_step make_plain_conversion_step(const img::img_type&, const img::img_type&)
{
    return conversion(transform_plain, k_no_flags, {});
}

transform_step make_copy_step(const img::img_type&, const img::img_type&)
{
    return conversion(transform_bgr_to_bgr, k_no_flags, {});
}

transform_step make_bayer8_to_mono8_step(const img::img_type&, const img::img_type& src)
{
    return conversion(transform_Bayer8_to_MONO8, k_no_flags, {bytes_like(BGR3, src)});
}

transform_step make_bayerxx_to_mono8_step(const img::img_type&, const img::img_type& src)
{
    return conversion(transform_BayerXX_to_MONO8, k_no_flags, {bytes_like(RGGB, src), bytes_like(BGR3, src)});
}

transform_step make_pwl_to_float_step(const img::img_type&, const img::img_type&)
{
    return conversion(transform_pwl_to_float_image, capability_flags(1, 1), {});
}

transform_step make_pwl_to_bgr_step(const img::img_type& dst, const img::img_type& src)
{
    // Tone mapping runs on the floating-point image in this step, so its scratch size is asked for
    // "RGf0".
    const img::img_type linear = make_img_type(RGf0, src.width, src.height);
    // The estimate covers both branches of the step: the "RGf0" image and the tone mapping part
    // are used only when tone mapping is on. The last three entries match the image needs that
    // make_bayer8_to_bgr_step lists for the same helper.
    return conversion(transform_pwl_bayer_to_x, capability_flags(0, 6),
                      {bytes_like(RGGB, src), bytes_like(RGf0, src), img_filter::tonemapping_scratch_size(linear),
                       bytes_like(RGGB, src), bytes_like(YU8p, dst), bytes_like(YU8p, dst)});
}

} // namespace img_pipe
