/*
 * Assembles three kernel sets, portable C, SSE4.1 and AVX2, from functions declared in the kernel
 * headers. Each set pairs a CPU-feature mask with operation slots and pointers to constant tables
 * of lookups and getters. The C and SSE4.1 records start with empty lists, which their accessor
 * fills on its first call, so they should be read only through that accessor. The AVX2 record is
 * complete at compile time. Callers get a copy of the record, but the tables behind its pointers
 * are shared and live as long as the process.
 */
#include "image_pipeline/kernels/filter_function_set.h"

#include <iterator>

#include "image_pipeline/kernels/bayer_remosaic.h"
#include "image_pipeline/kernels/bit_packing.h"
#include "image_pipeline/kernels/colour_adjust.h"
#include "image_pipeline/kernels/demosaic_edge.h"
#include "image_pipeline/kernels/demosaic_matrix.h"
#include "image_pipeline/kernels/pixel_fix.h"
#include "image_pipeline/kernels/polarization.h"
#include "image_pipeline/kernels/pwl_float.h"
#include "image_pipeline/kernels/rgb_mono_hsv.h"
#include "image_pipeline/kernels/sharpness_denoise.h"
#include "image_pipeline/kernels/tone_mapping.h"
#include "image_pipeline/kernels/yuv_kernels.h"

namespace img_filter {
namespace {

using namespace img::fcc;

// The entries are getters, not kernel lists, so building this table calls nothing; a list is
// obtained only when its getter is called.
constexpr conversion_kernel_getter k_c_conversions[] = {
    c_rgb6_to_bgr_kernels, c_rgb6_to_bayer16_kernels, c_rgb6_to_bayer10_kernels, c_rgb6_to_bayer12_kernels, c_rgb6_to_bayer10_packed_kernels,
    c_rgb6_to_bayer12_packed_kernels, c_bgr3_to_bayer8_kernels, c_bgr4_to_bayer8_kernels, c_y16_to_mono12_packed_kernels, c_y16_to_mono10_packed_kernels,
    c_y800_to_yv12_grey_kernels, c_y800_to_yv12_luma_kernels, c_y41x_to_bgr_kernels, c_y41x_to_y800_kernels, c_y412_yu8p_kernels, c_y411_yu8p_kernels,
    c_yuy2_yu8p_kernels, c_yuy2_to_bgr_kernels, c_uyvy_to_bgr_kernels, c_yuv422_to_y800_kernels, c_yu8p_to_yv12_kernels, c_yu8p_to_bgr_kernels, c_yugp_to_rgb_kernels,
    c_yu8p_to_y800_kernels, c_y800_to_rgb_kernels, c_y16_to_rgb_kernels, c_hsv_to_bgr4_kernels, c_pwl_float_kernels, c_expand_8_to_16_kernels,
    c_reduce_16_to_8_kernels, c_rgb_to_y800_kernels,
};
// Pins the table size, so an entry dropped or added by accident stops the build. A deliberate
// change must update the number too.
static_assert(std::size(k_c_conversions) == 31);

// Shorter than the C table: RGB6 to 10-bit Bayer and the PWL float conversion, for example, have
// no entry here.
constexpr conversion_kernel_getter k_sse41_conversions[] = {
    sse41_rgb6_to_bgr_kernels, sse41_rgb6_to_bayer12_packed_kernels, sse41_bgr4_to_bayer8_kernels, sse41_bgr3_to_bayer8_kernels,
    sse41_y16_to_mono12_packed_kernels, sse41_y800_to_rgb_kernels, sse41_y16_to_rgb_kernels, sse41_y411_yu8p_kernels, sse41_yuy2_yu8p_kernels,
    sse41_yu8p_to_yv12_kernels, sse41_yu8p_to_bgr_kernels, sse41_yugp_to_rgb_kernels, sse41_y41x_to_y800_kernels, sse41_yuv422_to_y800_kernels,
    sse41_rgb_to_y800_kernels, sse41_hsv_to_bgr4_kernels, sse41_expand_8_to_16_kernels, sse41_reduce_16_to_8_kernels,
};
static_assert(std::size(k_sse41_conversions) == 18);


// The SSE4.1 unpack table below has the same three lookups in the same order. The PWL table has no
// such counterpart.
constexpr unpack_lookup k_c_unpack[] = {c_unpack_to_16bit_lookup, c_unpack_to_8bit_lookup, c_polarization_split_lookup};
constexpr pwl_lookup k_c_pwl[] = {c_pwl_to_float_lookup, c_pwl_to_bayer8_lookup};
constexpr unpack_lookup k_sse41_unpack[] = {sse41_unpack_to_16bit_lookup, sse41_unpack_to_8bit_lookup, sse41_polarization_split_lookup};

// The mask and slots are constant; the lists are filled by the first getter
// call (a function-local static: one-time, and concurrent first callers
// wait for it).
filter_function_set g_c_set = {
    .required_features = cpu_feature_portable,
    .demosaic_matrix = c_find_demosaic_matrix_kernel,
    .demosaic_edge = c_find_demosaic_edge_kernel,
    .sharpness_denoise = c_sharpness_denoise_lookup,
    .tonemapping = c_tonemapping_lookup,
    .whitebalance = c_whitebalance_lookup,
    .brightness_contrast = c_brightness_contrast_lookup,
    .saturation_hue = c_saturation_hue_lookup,
    .q518_pixelfix = c_q518_pixelfix,
    .smooth_2x2_y8 = c_smooth_2x2_y8,
    .pol_visualization = c_pol_visualization_lookup,
    .pol_accu_adi_rgb = c_pol_accu_adi_rgb_lookup,
    .float_to_8bit = c_float_to_8bit_lookup,
    .unpack_lookups = nullptr,
    .unpack_lookup_count = 0,
    .pwl_lookups = nullptr,
    .pwl_lookup_count = 0,
    .conversion_kernels = nullptr,
    .conversion_kernel_count = 0,
};

// All twelve slots are set. q518_pixelfix and smooth_2x2_y8 hold the kernels themselves, while the
// other slots hold lookups that are asked for a kernel by image type.
filter_function_set g_sse41_set = {
    .required_features = cpu_feature_sse41,
    .demosaic_matrix = sse41_find_demosaic_matrix_kernel,
    .demosaic_edge = sse41_find_demosaic_edge_kernel,
    .sharpness_denoise = sse41_sharpness_denoise_lookup,
    .tonemapping = sse41_tonemapping_lookup,
    .whitebalance = sse41_whitebalance_lookup,
    .brightness_contrast = sse41_brightness_contrast_lookup,
    .saturation_hue = sse41_saturation_hue_lookup,
    .q518_pixelfix = sse41_q518_pixelfix,
    .smooth_2x2_y8 = sse41_smooth_2x2_y8,
    .pol_visualization = sse41_pol_visualization_lookup,
    .pol_accu_adi_rgb = sse41_pol_accu_adi_rgb_lookup,
    .float_to_8bit = sse41_float_to_8bit_lookup,
    .unpack_lookups = nullptr,
    .unpack_lookup_count = 0,
    .pwl_lookups = nullptr,
    .pwl_lookup_count = 0,
    .conversion_kernels = nullptr,
    .conversion_kernel_count = 0,
};

// Needs static storage, because k_avx2_set keeps a pointer to it and every returned copy passes
// that pointer on.
constexpr conversion_kernel_getter k_avx2_conversions[] = {avx2_yu8p_to_bgr_kernels, avx2_yuv422_to_bgr_kernels,
                                                           avx2_bgr3_to_bayer8_kernels, avx2_bgr4_to_bayer8_kernels};

// Fully constant: no list is filled later.
constexpr filter_function_set k_avx2_set = {
    .required_features = cpu_feature_avx | cpu_feature_avx2,
    .demosaic_matrix = avx2_find_demosaic_matrix_kernel,
    .demosaic_edge = nullptr,
    .sharpness_denoise = nullptr,
    .tonemapping = nullptr,
    .whitebalance = avx2_whitebalance_lookup,
    .brightness_contrast = nullptr,
    .saturation_hue = nullptr,
    .q518_pixelfix = nullptr,
    .smooth_2x2_y8 = nullptr,
    .pol_visualization = nullptr,
    .pol_accu_adi_rgb = nullptr,
    .float_to_8bit = nullptr,
    .unpack_lookups = nullptr,
    .unpack_lookup_count = 0,
    .pwl_lookups = nullptr,
    .pwl_lookup_count = 0,
    .conversion_kernels = k_avx2_conversions,
    .conversion_kernel_count = std::size(k_avx2_conversions),
};

} // namespace

// Returning by value lets a caller change slots in its copy without affecting g_c_set or later
// calls.
filter_function_set c_function_set()
{
    // The initialiser runs once, and the copy below is made only after it has finished, so no
    // caller sees a pointer without its count. Writing g_c_set outside this lambda would lose that
    // guarantee.
    static const bool filled = [] {
        g_c_set.unpack_lookups = k_c_unpack;
        g_c_set.unpack_lookup_count = std::size(k_c_unpack);
        g_c_set.pwl_lookups = k_c_pwl;
        g_c_set.pwl_lookup_count = std::size(k_c_pwl);
        g_c_set.conversion_kernels = k_c_conversions;
        g_c_set.conversion_kernel_count = std::size(k_c_conversions);
        return true;
    }();
    (void)filled;
    return g_c_set;
}

filter_function_set sse41_function_set()
{
    // Works as in c_function_set but with its own static, so filling one set does not fill the
    // other.
    static const bool filled = [] {
        g_sse41_set.unpack_lookups = k_sse41_unpack;
        g_sse41_set.unpack_lookup_count = std::size(k_sse41_unpack);
        // There are no SSE4.1 PWL lookups; the null pointer goes with a count of 0, so a loop over
        // the count never reads it.
        g_sse41_set.pwl_lookups = nullptr;
        g_sse41_set.pwl_lookup_count = 0;
        g_sse41_set.conversion_kernels = k_sse41_conversions;
        g_sse41_set.conversion_kernel_count = std::size(k_sse41_conversions);
        return true;
    }();
    (void)filled;
    return g_sse41_set;
}

// Needs no one-time fill: the record is a compile-time constant and can be copied even during
// static initialisation. Its mask combines two bits, 0x10 | 0x20 = 0x30, so testing for just one
// of them is not enough.
filter_function_set avx2_function_set()
{
    return k_avx2_set;
}

} // namespace img_filter
