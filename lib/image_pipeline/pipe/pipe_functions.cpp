/*
 * Runs single image operations by finding a kernel that serves the images and calling it. Lookups
 * walk state.function_sets() in order and the first match wins; the returned bool says whether a
 * kernel was called, and on false no pixel has been touched, so the caller can choose another way.
 * The wrappers start from a neutral parameter record and fill in just the fields their operation
 * uses. Demosaicing, sharpening and format conversion may be split into stripes by
 * run_two_image(), while the other operations make one call on the whole image.
 */
#include "image_pipeline/pipe/pipe_functions.h"

#include <cstring>
#include <string>

#include "image_pipeline/img/fcc_names.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/pipe/function_set_list.h"
#include "image_pipeline/profiler/transform_profiler.h"
#include "image_pipeline/pipe/transform_state.h"

namespace img_pipe::functions {
namespace {

using img_filter::filter_function_set;

// Runs a two-image kernel in stripes when the state may split, else once.
template <typename Call>
void run_two_image(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src, Call call)
{
    // The striped path relies on run_striped() being done with the closure when it returns: the
    // closure is a local here, and several callers' lambdas hold their parameters by reference.
    if (!state.can_split()) {
        call(dst, src);
        return;
    }
    parallel_pixkit::func_instance<Call> closure(call);
    state.run_striped(closure, dst, src);
}

// For slots that hold a lookup function. The kernel is chosen by the image's type alone, not by
// the parameter values, and runs in one call even when the state may split.
bool run_inplace_slot(transform_state& state, img_filter::inplace_lookup filter_function_set::*slot,
                      const img::img_descriptor& image, const img_filter::inplace_params& params)
{
    const img_filter::inplace_kernel kernel = find_kernel(state.function_sets(), slot, image);
    if (kernel == nullptr)
        return false;
    kernel(image, params);
    return true;
}

// The kernel is looked up once, with the types of the full images, and the same one then serves
// every stripe. With striped false, the state's can_split() is not consulted at all.
bool run_transform_slot(transform_state& state, img_filter::transform_lookup filter_function_set::*slot,
                        const img::img_descriptor& dst, const img::img_descriptor& src,
                        const img_filter::transform::transform_params& params, bool striped)
{
    const img_filter::transform_kernel kernel = find_kernel(state.function_sets(), slot, dst, src);
    if (kernel == nullptr)
        return false;
    if (!striped) {
        kernel(dst, src, params);
        return true;
    }
    run_two_image(state, dst, src, [kernel, &params](const img::img_descriptor& d, const img::img_descriptor& s) {
        kernel(d, s, params);
    });
    return true;
}

// The name is built only while a profile listens.
std::string transform_image_section(const char* prefix, const img::img_descriptor& dst, const img::img_descriptor& src)
{
    // Conversions run often and formatting two descriptors allocates strings, so an empty name is
    // returned when no profile is there to record it.
    if (transform_profiler::current() == nullptr)
        return {};
    return std::string(prefix) + img::format_descriptor_with_size(src) + " -> " + img::format_descriptor_with_size(dst);
}

// Limits are tested on the source only, which is enough because find_conversion() comes here only
// for equal sizes. A multiple of 0 or less means no limit, and testing that first also avoids a
// division by zero. With min_width 8 and width_multiple 4, a width of 12 fits, 10 fails on the
// remainder 2, and 4 fails on the minimum.
bool entry_fits(const img_filter::conversion_kernel_desc& entry, const img::img_type& dst, const img::img_type& src) noexcept
{
    return entry.dst_fourcc == dst.fourcc && entry.src_fourcc == src.fourcc && entry.kernel != nullptr
        && src.width >= entry.min_width && src.height >= entry.min_height
        && (entry.width_multiple <= 0 || src.width % entry.width_multiple == 0)
        && (entry.height_multiple <= 0 || src.height % entry.height_multiple == 0);
}

// Searches one set in two stages: first the conversion tables, where the first fitting entry wins,
// then the unpack lookups, which are given both types and decide for themselves. The null tests
// let a set leave a list, or single places in it, unfilled.
img_filter::conversion_kernel find_conversion(const filter_function_set& set, const img::img_type& dst,
                                              const img::img_type& src)
{
    const bool same_size = dst.width == src.width && dst.height == src.height;
    // same_size stands in the loop condition, so images of different sizes skip the tables
    // entirely and can be served only by an unpack lookup.
    for (std::uint64_t g = 0; same_size && set.conversion_kernels != nullptr && g < set.conversion_kernel_count; ++g) {
        const img_filter::conversion_kernel_getter getter = set.conversion_kernels[g];
        if (getter == nullptr)
            continue;
        const img_filter::conversion_kernel_list list = getter();
        for (std::uint64_t i = 0; list.entries != nullptr && i < list.count; ++i) {
            if (entry_fits(list.entries[i], dst, src))
                return list.entries[i].kernel;
        }
    }
    for (std::uint64_t i = 0; set.unpack_lookups != nullptr && i < set.unpack_lookup_count; ++i) {
        if (set.unpack_lookups[i] == nullptr)
            continue;
        if (const img_filter::conversion_kernel kernel = set.unpack_lookups[i](dst, src))
            return kernel;
    }
    return nullptr;
}

// Returns the first answer among the set's pwl lookups. Unlike find_conversion() it does not
// compare the two sizes; that is left to the lookups.
img_filter::transform_kernel find_pwl(const filter_function_set& set, const img::img_type& dst, const img::img_type& src)
{
    for (std::uint64_t i = 0; set.pwl_lookups != nullptr && i < set.pwl_lookup_count; ++i) {
        if (set.pwl_lookups[i] == nullptr)
            continue;
        if (const img_filter::transform_kernel kernel = set.pwl_lookups[i](dst, src))
            return kernel;
    }
    return nullptr;
}

} // namespace

// Value-initialized, so each field has its default member initializer or zero. Wrappers build on
// this so that fields foreign to their operation do not carry leftover values into a kernel.
img_filter::transform::transform_params neutral_transform_params() noexcept
{
    return {};
}

img_filter::inplace_params neutral_inplace_params() noexcept
{
    return {};
}

bool transform_by_matrix_to_dst(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                                const img_filter::transform::transform_params& params)
{
    profile_scope section("transform_by_matrix_to_dst");
    return run_transform_slot(state, &filter_function_set::demosaic_matrix, dst, src, params, true);
}

// The neutral record is a temporary that lives until the inner call has returned, which the
// stripes need because they refer to it instead of copying it.
bool transform_by_matrix_to_dst(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src)
{
    return transform_by_matrix_to_dst(state, dst, src, neutral_transform_params());
}

// Uses a slot of its own and does not fall back to the matrix kernel; on false the caller has to
// try that itself.
bool transform_by_edge_to_dst(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                              const img_filter::transform::transform_params& params)
{
    profile_scope section("transform_by_edge_to_dst");
    return run_transform_slot(state, &filter_function_set::demosaic_edge, dst, src, params, true);
}

bool transform_sharpness_denoise(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                                 std::int32_t sharpness, std::int32_t denoise)
{
    profile_scope section("transform_sharpness_denoise");
    const img_filter::sharpness_kernel kernel =
        find_kernel(state.function_sets(), &filter_function_set::sharpness_denoise, dst, src);
    if (kernel == nullptr)
        return false;
    img_filter::inplace_params params = neutral_inplace_params();
    params.sharpness = sharpness;
    params.denoise = denoise;
    // The kernel pointer is captured by value, the local parameter record by reference; the record
    // is not changed while stripes read it.
    run_two_image(state, dst, src, [kernel, &params](const img::img_descriptor& d, const img::img_descriptor& s) {
        kernel(d, s, params);
    });
    return true;
}

// The factors and the scratch block are passed on as pointers, not copied, so both must stay valid
// during the call. Nothing here compares scratch_bytes with what the image needs;
// tonemapping_scratch_size() is what the step factories use to budget for it.
bool apply_tonemapping(transform_state& state, const img::img_descriptor& image,
                       const img_filter::tonemapping_factors* factors, void* scratch, std::uint64_t scratch_bytes)
{
    profile_scope section("apply_tonemapping");
    img_filter::inplace_params params = neutral_inplace_params();
    params.tonemapping_factors = factors;
    params.work_context = &state.get_work_context();
    params.scratch = scratch;
    params.scratch_bytes = scratch_bytes;
    return run_inplace_slot(state, &filter_function_set::tonemapping, image, params);
}

bool apply_whitebalance(transform_state& state, const img::img_descriptor& image,
                        const img_filter::pwl_white_balance& white_balance)
{
    profile_scope section("apply_whitebalance");
    img_filter::inplace_params params = neutral_inplace_params();
    params.white_balance_enable = white_balance.enable;
    // The length is that of the destination array, so the source gains must hold at least as many
    // bytes.
    std::memcpy(params.white_balance_gains, white_balance.gains, sizeof(params.white_balance_gains));
    return run_inplace_slot(state, &filter_function_set::whitebalance, image, params);
}

// Saturation, hue and the remaining fields stay neutral; apply_saturation_hue_params() is the
// counterpart with a slot of its own, so adjusting all four values takes two passes over the
// image.
bool apply_brightness_contrast_params(transform_state& state, const img::img_descriptor& image, float brightness,
                                      float contrast)
{
    profile_scope section("apply_brightness_contrast_params");
    img_filter::inplace_params params = neutral_inplace_params();
    params.brightness = brightness;
    params.contrast = contrast;
    return run_inplace_slot(state, &filter_function_set::brightness_contrast, image, params);
}

bool apply_saturation_hue_params(transform_state& state, const img::img_descriptor& image, float saturation, float hue)
{
    profile_scope section("apply_saturation_hue_params");
    img_filter::inplace_params params = neutral_inplace_params();
    params.saturation = saturation;
    params.hue = hue;
    return run_inplace_slot(state, &filter_function_set::saturation_hue, image, params);
}

bool apply_q518_pixelfix(transform_state& state, const img::img_descriptor& image, void* scratch,
                         std::uint64_t scratch_bytes)
{
    profile_scope section("apply_q518_pixelfix");
    // This slot holds the kernel itself, not a lookup, so the first set that fills it is used
    // without asking whether it serves the image's format. Passing a suitable image is up to the
    // caller.
    const img_filter::inplace_kernel kernel = first_slot_kernel(state.function_sets(), &filter_function_set::q518_pixelfix);
    if (kernel == nullptr)
        return false;
    img_filter::inplace_params params = neutral_inplace_params();
    params.scratch = scratch;
    params.scratch_bytes = scratch_bytes;
    kernel(image, params);
    return true;
}

// As with the pixel fix, the kernel is taken straight from its slot and the image's format is not
// examined here.
bool apply_2x2_smooth_y8(transform_state& state, const img::img_descriptor& image)
{
    profile_scope section("apply_2x2_smooth_y8");
    const img_filter::inplace_kernel kernel = first_slot_kernel(state.function_sets(), &filter_function_set::smooth_2x2_y8);
    if (kernel == nullptr)
        return false;
    kernel(image, neutral_inplace_params());
    return true;
}

bool apply_lut(transform_state& /*state*/, const img::img_descriptor& image, const lut_context& luts)
{
    profile_scope section("apply_lut");
    // This kernel is called directly, without a lookup that could turn down a format, so the
    // accepted FourCCs are listed here. Any other image is left unchanged and gives false.
    if (image.fourcc != img::fcc::Y800 && image.fourcc != img::fcc::YU8p && image.fourcc != img::fcc::Y16
        && image.fourcc != img::fcc::YUGp)
        return false;
    img_filter::apply_lut_kernel(image, luts.tables, luts.pairs8);
    return true;
}

// The mode travels to the kernel unchecked and plays no part in the lookup, which sees only the
// two image types.
bool transform_pol_fmt_to_visualization(transform_state& state, const img::img_descriptor& dst,
                                        const img::img_descriptor& src, std::int32_t mode)
{
    profile_scope section("transform_pol_fmt_to_visualization");
    img_filter::transform::transform_params params = neutral_transform_params();
    params.polarization_mode = mode;
    return run_transform_slot(state, &filter_function_set::pol_visualization, dst, src, params, false);
}

bool transform_pol_accu_adi_rgb(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& angle,
                                const img::img_descriptor& degree, const img::img_descriptor& intensity)
{
    profile_scope section("transform_pol_accu_adi_rgb");
    // Only the destination's type takes part in the lookup. The angle, degree and intensity images
    // are handed over unexamined, so the caller must supply matching ones.
    const img_filter::pol_accu_kernel kernel =
        find_kernel(state.function_sets(), &filter_function_set::pol_accu_adi_rgb, dst);
    if (kernel == nullptr)
        return false;
    kernel(dst, angle, degree, intensity);
    return true;
}

bool transform_pwl_fccfloat_to_fcc8(transform_state& state, const img::img_descriptor& dst,
                                    const img::img_descriptor& src, const float* gain_db)
{
    profile_scope section("transform_pwl_fccfloat_to_fcc8");
    img_filter::transform::transform_params params = neutral_transform_params();
    // A null pointer stands for a gain of 0.0f; otherwise the value is copied, and the pointer is
    // not kept.
    params.float_to_8bit_gain = gain_db != nullptr ? *gain_db : 0.0f;
    return run_transform_slot(state, &filter_function_set::float_to_8bit, dst, src, params, false);
}

bool transform_image(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src)
{
    profile_scope section(transform_image_section("transform_image ", dst, src));
    const img::img_type dst_type = lookup_type(dst);
    const img::img_type src_type = lookup_type(src);
    // Each set is searched completely before the next one is asked, so an unpack lookup of an
    // earlier set wins over a table entry of a later one.
    for (const filter_function_set& set : state.function_sets()) {
        const img_filter::conversion_kernel kernel = find_conversion(set, dst_type, src_type);
        if (kernel == nullptr)
            continue;
        run_two_image(state, dst, src,
                      [kernel](const img::img_descriptor& d, const img::img_descriptor& s) { kernel(d, s); });
        return true;
    }
    return false;
}

// The parameters change more than the call: this overload searches only the pwl lookups. A format
// pair that the plain overload converts may therefore give false here, and the reverse.
bool transform_image(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
                     const img_filter::transform::transform_params& params)
{
    profile_scope section(transform_image_section("transform_image+params ", dst, src));
    const img::img_type dst_type = lookup_type(dst);
    const img::img_type src_type = lookup_type(src);
    for (const filter_function_set& set : state.function_sets()) {
        const img_filter::transform_kernel kernel = find_pwl(set, dst_type, src_type);
        if (kernel == nullptr)
            continue;
        run_two_image(state, dst, src, [kernel, &params](const img::img_descriptor& d, const img::img_descriptor& s) {
            kernel(d, s, params);
        });
        return true;
    }
    return false;
}

} // namespace img_pipe::functions
