#include "image_pipeline/kernels/filter_function_set.h"

#include <iterator>

#include "image_pipeline/kernels/demosaic_matrix.h"

namespace img_filter {
namespace {

using namespace img::fcc;

// Entries and arrays are constant data; a null kernel is one this build
// does not have yet, and every search skips it.
#define BRUMO_CONVERSION_GETTER(name, ...)                                     \
    conversion_kernel_list name()                                              \
    {                                                                          \
        static constexpr conversion_kernel_desc entries[] = {__VA_ARGS__};     \
        return {entries, sizeof(entries) / sizeof(entries[0])};                \
    }

// Portable set.
BRUMO_CONVERSION_GETTER(c_rgb6_to_bgr,
    {BGR3, RGB6, nullptr, 1, 1, 1, 1}, {BGR4, RGB6, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_rgb6_to_bayer16,
    {BG16, RGB6, nullptr, 1, 1, 1, 1}, {GB16, RGB6, nullptr, 1, 1, 1, 1},
    {BA16, RGB6, nullptr, 1, 1, 1, 1}, {RG16, RGB6, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_rgb6_to_bayer10,
    {BG10, RGB6, nullptr, 1, 1, 1, 1}, {GB10, RGB6, nullptr, 1, 1, 1, 1},
    {BA10, RGB6, nullptr, 1, 1, 1, 1}, {RG10, RGB6, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_rgb6_to_bayer12,
    {BG12, RGB6, nullptr, 1, 1, 1, 1}, {GB12, RGB6, nullptr, 1, 1, 1, 1},
    {BA12, RGB6, nullptr, 1, 1, 1, 1}, {RG12, RGB6, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_rgb6_to_bayer10_packed,
    {GRAp, RGB6, nullptr, 1, 4, 1, 4}, {RGAp, RGB6, nullptr, 1, 4, 1, 4},
    {GBAp, RGB6, nullptr, 1, 4, 1, 4}, {BGAp, RGB6, nullptr, 1, 4, 1, 4},
    {GRAP, RGB6, nullptr, 1, 4, 1, 4}, {RGAP, RGB6, nullptr, 1, 4, 1, 4},
    {GBAP, RGB6, nullptr, 1, 4, 1, 4}, {BGAP, RGB6, nullptr, 1, 4, 1, 4})
BRUMO_CONVERSION_GETTER(c_rgb6_to_bayer12_packed,
    {GRCP, RGB6, nullptr, 1, 2, 1, 2}, {RGCP, RGB6, nullptr, 1, 2, 1, 2},
    {GBCP, RGB6, nullptr, 1, 2, 1, 2}, {BGCP, RGB6, nullptr, 1, 2, 1, 2},
    {GRDP, RGB6, nullptr, 1, 2, 1, 2}, {RGDP, RGB6, nullptr, 1, 2, 1, 2},
    {GBDP, RGB6, nullptr, 1, 2, 1, 2}, {BGDP, RGB6, nullptr, 1, 2, 1, 2},
    {GRCp, RGB6, nullptr, 1, 2, 1, 2}, {RGCp, RGB6, nullptr, 1, 2, 1, 2},
    {GBCp, RGB6, nullptr, 1, 2, 1, 2}, {BGCp, RGB6, nullptr, 1, 2, 1, 2})
BRUMO_CONVERSION_GETTER(c_bgr3_to_bayer8,
    {BA81, BGR3, nullptr, 1, 1, 1, 1}, {GBRG, BGR3, nullptr, 1, 1, 1, 1},
    {RGGB, BGR3, nullptr, 1, 1, 1, 1}, {GRBG, BGR3, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_bgr4_to_bayer8,
    {BA81, BGR4, nullptr, 1, 1, 1, 1}, {GBRG, BGR4, nullptr, 1, 1, 1, 1},
    {RGGB, BGR4, nullptr, 1, 1, 1, 1}, {GRBG, BGR4, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_y16_to_mono12_packed,
    {Y12p, Y16, nullptr, 2, 1, 2, 1}, {Y1DP, Y16, nullptr, 2, 1, 2, 1}, {Y12P, Y16, nullptr, 2, 1, 2, 1})
BRUMO_CONVERSION_GETTER(c_y16_to_mono10_packed,
    {Y10p, Y16, nullptr, 4, 1, 4, 1}, {Y10P, Y16, nullptr, 4, 1, 4, 1})
BRUMO_CONVERSION_GETTER(c_y800_to_yv12_grey,
    {YV12, Y800, nullptr, 2, 2, 1, 2}, {I420, Y800, nullptr, 2, 2, 1, 2})
BRUMO_CONVERSION_GETTER(c_y800_to_yv12_luma,
    {YV12, Y800, nullptr, 2, 2, 1, 2}, {I420, Y800, nullptr, 2, 2, 1, 2})
BRUMO_CONVERSION_GETTER(c_y41x_to_bgr,
    {BGR4, Y411, nullptr, 4, 1, 4, 1}, {BGR3, Y411, nullptr, 4, 1, 4, 1},
    {BGR4, Y412, nullptr, 4, 1, 4, 1}, {BGR3, Y412, nullptr, 4, 1, 4, 1})
BRUMO_CONVERSION_GETTER(c_y41x_to_y800,
    {Y800, Y411, nullptr, 4, 1, 4, 1}, {Y800, Y412, nullptr, 4, 1, 4, 1})
BRUMO_CONVERSION_GETTER(c_y412_yu8p,
    {YU8p, Y412, nullptr, 4, 1, 4, 1}, {Y412, YU8p, nullptr, 4, 1, 4, 1})
BRUMO_CONVERSION_GETTER(c_y411_yu8p,
    {YU8p, Y411, nullptr, 4, 1, 4, 1}, {Y411, YU8p, nullptr, 4, 1, 4, 1})
BRUMO_CONVERSION_GETTER(c_yuy2_yu8p,
    {YU8p, YUY2, nullptr, 2, 1, 2, 1}, {YUY2, YU8p, nullptr, 2, 1, 2, 1})
BRUMO_CONVERSION_GETTER(c_yuy2_to_bgr,
    {BGR4, YUY2, nullptr, 2, 1, 2, 1}, {BGR3, YUY2, nullptr, 2, 1, 2, 1})
BRUMO_CONVERSION_GETTER(c_uyvy_to_bgr,
    {BGR4, UYVY, nullptr, 2, 1, 2, 1}, {BGR3, UYVY, nullptr, 2, 1, 2, 1})
BRUMO_CONVERSION_GETTER(c_yuv422_to_y800,
    {Y800, YUY2, nullptr, 2, 1, 2, 1}, {Y800, UYVY, nullptr, 2, 1, 2, 1})
BRUMO_CONVERSION_GETTER(c_yu8p_to_yv12,
    {YV12, YU8p, nullptr, 2, 2, 2, 2})
BRUMO_CONVERSION_GETTER(c_yu8p_to_bgr,
    {BGR4, YU8p, nullptr, 1, 1, 1, 1}, {BGR3, YU8p, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_yugp_to_rgb,
    {RGB6, YUGp, nullptr, 1, 1, 2, 1}, {BGR4, YUGp, nullptr, 1, 1, 2, 1}, {BGR3, YUGp, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_yu8p_to_y800,
    {Y800, YU8p, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_y800_to_rgb,
    {BGR3, Y800, nullptr, 1, 1, 1, 1}, {BGR4, Y800, nullptr, 1, 1, 1, 1}, {RGB6, Y800, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_y16_to_rgb,
    {BGR3, Y16, nullptr, 1, 1, 1, 1}, {BGR4, Y16, nullptr, 1, 1, 1, 1}, {RGB6, Y16, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_hsv_to_bgr4,
    {BGR4, HSV4, nullptr, 1, 1, 1, 1}, {BGR4, HSV3, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_pwl_to_float,
    {RGf0, PWL2, nullptr, 1, 1, 1, 1}, {RGf0, PWL1, nullptr, 1, 1, 1, 1}, {RGf0, PWL3, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_widen_8_to_16,
    {BG16, BA81, nullptr, 1, 1, 1, 1}, {GB16, GBRG, nullptr, 1, 1, 1, 1}, {RG16, RGGB, nullptr, 1, 1, 1, 1},
    {BA16, GRBG, nullptr, 1, 1, 1, 1}, {Y16, Y800, nullptr, 1, 1, 1, 1}, {RAW2, RAW1, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_narrow_16_to_8,
    {BA81, BG16, nullptr, 1, 1, 1, 1}, {GBRG, GB16, nullptr, 1, 1, 1, 1}, {RGGB, RG16, nullptr, 1, 1, 1, 1},
    {GRBG, BA16, nullptr, 1, 1, 1, 1}, {Y800, Y16, nullptr, 1, 1, 1, 1}, {RAW1, RAW2, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(c_rgb_to_y800,
    {Y800, BGR3, nullptr, 1, 1, 1, 1}, {Y800, BGR4, nullptr, 1, 1, 1, 1}, {Y800, RGB6, nullptr, 1, 1, 1, 1})

// SSE4.1 set.
BRUMO_CONVERSION_GETTER(sse41_rgb6_to_bgr,
    {BGR3, RGB6, nullptr, 16, 1, 1, 1}, {BGR4, RGB6, nullptr, 4, 1, 1, 1})
BRUMO_CONVERSION_GETTER(sse41_rgb6_to_bayer12_packed,
    {GRCP, RGB6, nullptr, 16, 1, 2, 1}, {RGCP, RGB6, nullptr, 16, 1, 2, 1},
    {GBCP, RGB6, nullptr, 16, 1, 2, 1}, {BGCP, RGB6, nullptr, 16, 1, 2, 1},
    {GRDP, RGB6, nullptr, 16, 1, 2, 1}, {RGDP, RGB6, nullptr, 16, 1, 2, 1},
    {GBDP, RGB6, nullptr, 16, 1, 2, 1}, {BGDP, RGB6, nullptr, 16, 1, 2, 1},
    {GRCp, RGB6, nullptr, 16, 1, 2, 1}, {RGCp, RGB6, nullptr, 16, 1, 2, 1},
    {GBCp, RGB6, nullptr, 16, 1, 2, 1}, {BGCp, RGB6, nullptr, 16, 1, 2, 1})
BRUMO_CONVERSION_GETTER(sse41_bgr4_to_bayer8,
    {BA81, BGR4, nullptr, 16, 1, 2, 1}, {GBRG, BGR4, nullptr, 16, 1, 2, 1},
    {GRBG, BGR4, nullptr, 16, 1, 2, 1}, {RGGB, BGR4, nullptr, 16, 1, 2, 1})
BRUMO_CONVERSION_GETTER(sse41_bgr3_to_bayer8,
    {BA81, BGR3, nullptr, 16, 1, 2, 1}, {GBRG, BGR3, nullptr, 16, 1, 2, 1},
    {GRBG, BGR3, nullptr, 16, 1, 2, 1}, {RGGB, BGR3, nullptr, 16, 1, 2, 1})
BRUMO_CONVERSION_GETTER(sse41_y16_to_mono12_packed,
    {Y12p, Y16, nullptr, 16, 1, 2, 1}, {Y1DP, Y16, nullptr, 16, 1, 2, 1}, {Y12P, Y16, nullptr, 16, 1, 2, 1})
BRUMO_CONVERSION_GETTER(sse41_y800_to_rgb,
    {BGR3, Y800, nullptr, 1, 1, 1, 1}, {BGR4, Y800, nullptr, 1, 1, 1, 1}, {RGB6, Y800, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(sse41_y16_to_rgb,
    {BGR3, Y16, nullptr, 1, 1, 1, 1}, {BGR4, Y16, nullptr, 1, 1, 1, 1}, {RGB6, Y16, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(sse41_y411_yu8p,
    {YU8p, Y411, nullptr, 4, 1, 4, 1}, {Y411, YU8p, nullptr, 4, 1, 4, 1})
BRUMO_CONVERSION_GETTER(sse41_yuy2_yu8p,
    {YU8p, YUY2, nullptr, 2, 1, 2, 1}, {YUY2, YU8p, nullptr, 2, 1, 2, 1})
BRUMO_CONVERSION_GETTER(sse41_yu8p_to_yv12,
    {YV12, YU8p, nullptr, 32, 2, 2, 2})
BRUMO_CONVERSION_GETTER(sse41_yu8p_to_bgr,
    {BGR4, YU8p, nullptr, 16, 1, 1, 1}, {BGR3, YU8p, nullptr, 16, 1, 1, 1})
BRUMO_CONVERSION_GETTER(sse41_yugp_to_rgb,
    {RGB6, YUGp, nullptr, 1, 1, 2, 1}, {BGR4, YUGp, nullptr, 1, 1, 2, 1}, {BGR3, YUGp, nullptr, 1, 1, 1, 1},
    {RGB6, YUfp, nullptr, 1, 1, 2, 1})
BRUMO_CONVERSION_GETTER(sse41_y41x_to_y800,
    {Y800, Y411, nullptr, 16, 1, 4, 1}, {Y800, Y412, nullptr, 16, 1, 4, 1})
BRUMO_CONVERSION_GETTER(sse41_yuv422_to_y800,
    {Y800, YUY2, nullptr, 16, 1, 2, 1}, {Y800, UYVY, nullptr, 16, 1, 2, 1})
BRUMO_CONVERSION_GETTER(sse41_rgb_to_y800,
    {Y800, BGR3, nullptr, 8, 1, 1, 1}, {Y800, BGR4, nullptr, 8, 1, 1, 1}, {Y800, RGB6, nullptr, 8, 1, 1, 1})
BRUMO_CONVERSION_GETTER(sse41_hsv_to_bgr4,
    {BGR4, HSV4, nullptr, 1, 1, 1, 1}, {BGR4, HSV3, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(sse41_widen_8_to_16,
    {BG16, BA81, nullptr, 1, 1, 1, 1}, {GB16, GBRG, nullptr, 1, 1, 1, 1}, {RG16, RGGB, nullptr, 1, 1, 1, 1},
    {BA16, GRBG, nullptr, 1, 1, 1, 1}, {Y16, Y800, nullptr, 1, 1, 1, 1}, {RAW2, RAW1, nullptr, 1, 1, 1, 1})
BRUMO_CONVERSION_GETTER(sse41_narrow_16_to_8,
    {BA81, BG16, nullptr, 1, 1, 1, 1}, {GBRG, GB16, nullptr, 1, 1, 1, 1}, {RGGB, RG16, nullptr, 1, 1, 1, 1},
    {GRBG, BA16, nullptr, 1, 1, 1, 1}, {Y800, Y16, nullptr, 1, 1, 1, 1}, {RAW1, RAW2, nullptr, 1, 1, 1, 1})

#undef BRUMO_CONVERSION_GETTER

constexpr conversion_kernel_getter k_c_conversions[] = {
    c_rgb6_to_bgr, c_rgb6_to_bayer16, c_rgb6_to_bayer10, c_rgb6_to_bayer12, c_rgb6_to_bayer10_packed,
    c_rgb6_to_bayer12_packed, c_bgr3_to_bayer8, c_bgr4_to_bayer8, c_y16_to_mono12_packed, c_y16_to_mono10_packed,
    c_y800_to_yv12_grey, c_y800_to_yv12_luma, c_y41x_to_bgr, c_y41x_to_y800, c_y412_yu8p, c_y411_yu8p,
    c_yuy2_yu8p, c_yuy2_to_bgr, c_uyvy_to_bgr, c_yuv422_to_y800, c_yu8p_to_yv12, c_yu8p_to_bgr, c_yugp_to_rgb,
    c_yu8p_to_y800, c_y800_to_rgb, c_y16_to_rgb, c_hsv_to_bgr4, c_pwl_to_float, c_widen_8_to_16,
    c_narrow_16_to_8, c_rgb_to_y800,
};
static_assert(std::size(k_c_conversions) == 31);

constexpr conversion_kernel_getter k_sse41_conversions[] = {
    sse41_rgb6_to_bgr, sse41_rgb6_to_bayer12_packed, sse41_bgr4_to_bayer8, sse41_bgr3_to_bayer8,
    sse41_y16_to_mono12_packed, sse41_y800_to_rgb, sse41_y16_to_rgb, sse41_y411_yu8p, sse41_yuy2_yu8p,
    sse41_yu8p_to_yv12, sse41_yu8p_to_bgr, sse41_yugp_to_rgb, sse41_y41x_to_y800, sse41_yuv422_to_y800,
    sse41_rgb_to_y800, sse41_hsv_to_bgr4, sse41_widen_8_to_16, sse41_narrow_16_to_8,
};
static_assert(std::size(k_sse41_conversions) == 18);

// The list lookups whose kernels this build does not have yet: each serves
// no type, which callers read as "ask the next lookup".
conversion_kernel no_unpack_kernel(const img::img_type&, const img::img_type&) { return nullptr; }
transform_kernel no_pwl_kernel(const img::img_type&, const img::img_type&) { return nullptr; }

constexpr unpack_lookup k_c_unpack[] = {no_unpack_kernel, no_unpack_kernel, no_unpack_kernel};
constexpr pwl_lookup k_c_pwl[] = {no_pwl_kernel, no_pwl_kernel};
constexpr unpack_lookup k_sse41_unpack[] = {no_unpack_kernel, no_unpack_kernel, no_unpack_kernel};

// The mask and slots are constant; the lists are filled by the first getter
// call (a function-local static: one-time, and concurrent first callers
// wait for it).
filter_function_set g_c_set = {
    .required_features = cpu_feature_portable,
    .demosaic_matrix = c_find_demosaic_matrix_kernel,
    .demosaic_edge = nullptr,
    .sharpness_denoise = nullptr,
    .tonemapping = nullptr,
    .whitebalance = nullptr,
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
    .conversion_kernels = nullptr,
    .conversion_kernel_count = 0,
};

filter_function_set g_sse41_set = {
    .required_features = cpu_feature_sse41,
    .demosaic_matrix = sse41_find_demosaic_matrix_kernel,
    .demosaic_edge = nullptr,
    .sharpness_denoise = nullptr,
    .tonemapping = nullptr,
    .whitebalance = nullptr,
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
    .conversion_kernels = nullptr,
    .conversion_kernel_count = 0,
};

} // namespace

filter_function_set c_function_set()
{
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
    static const bool filled = [] {
        g_sse41_set.unpack_lookups = k_sse41_unpack;
        g_sse41_set.unpack_lookup_count = std::size(k_sse41_unpack);
        g_sse41_set.pwl_lookups = nullptr;
        g_sse41_set.pwl_lookup_count = 0;
        g_sse41_set.conversion_kernels = k_sse41_conversions;
        g_sse41_set.conversion_kernel_count = std::size(k_sse41_conversions);
        return true;
    }();
    (void)filled;
    return g_sse41_set;
}

} // namespace img_filter
