#pragma once
// A kernel set: the CPU features its code needs, twelve slots for the
// pipeline's named operations and three lists through which plain format
// conversions are found. Outside filter libraries fill the same record, so
// its layout is fixed. Everywhere the destination comes first.

#include <cstddef>
#include <cstdint>

#include "image_pipeline/img/colour_params.h"
#include "image_pipeline/img/img_descriptor.h"

namespace img_filter {

// CPU-feature bits of required_features and of the pipeline's active mask.
inline constexpr std::uint64_t cpu_feature_portable = 0x1;
inline constexpr std::uint64_t cpu_feature_ssse3 = 0x2;
inline constexpr std::uint64_t cpu_feature_sse41 = 0x4;
inline constexpr std::uint64_t cpu_feature_sse42 = 0x8;
inline constexpr std::uint64_t cpu_feature_avx = 0x10;
inline constexpr std::uint64_t cpu_feature_avx2 = 0x20;
inline constexpr std::uint64_t cpu_feature_avx512f = 0x100;

// Kernels of slots 0, 1, 9 and 11 and of the PWL lookups.
using transform_kernel = void (*)(const img::img_descriptor& dst, const img::img_descriptor& src,
                                  const transform::transform_params& params);
// Kernel of slot 2.
using sharpness_kernel = void (*)(const img::img_descriptor& dst, const img::img_descriptor& src,
                                  const inplace_params& params);
// Kernels of slots 3 to 8, working in place.
using inplace_kernel = void (*)(const img::img_descriptor& image, const inplace_params& params);
// Kernel of slot 10.
using pol_accu_kernel = void (*)(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                                 img::img_descriptor intensity);
// Kernels of the conversion lists and unpack lookups.
using conversion_kernel = void (*)(img::img_descriptor dst, img::img_descriptor src);

using transform_lookup = transform_kernel (*)(img::img_type dst, img::img_type src);
using sharpness_lookup = sharpness_kernel (*)(img::img_type dst, img::img_type src);
using inplace_lookup = inplace_kernel (*)(img::img_type image);
using pol_accu_lookup = pol_accu_kernel (*)(img::img_type dst);
using unpack_lookup = conversion_kernel (*)(const img::img_type& dst, const img::img_type& src);
using pwl_lookup = transform_kernel (*)(const img::img_type& dst, const img::img_type& src);

// One entry of a conversion list: serves dst_fourcc <- src_fourcc when both
// images have the same size, the width is at least min_width and a multiple
// of width_multiple, and likewise the height.
struct conversion_kernel_desc {
    img::fourcc_t dst_fourcc;
    img::fourcc_t src_fourcc;
    conversion_kernel kernel;
    std::int32_t min_width;
    std::int32_t min_height;
    std::int32_t width_multiple;
    std::int32_t height_multiple;
};

static_assert(sizeof(conversion_kernel_desc) == 32);
static_assert(offsetof(conversion_kernel_desc, kernel) == 8);
static_assert(offsetof(conversion_kernel_desc, min_width) == 16);
static_assert(offsetof(conversion_kernel_desc, height_multiple) == 28);

struct conversion_kernel_list {
    const conversion_kernel_desc* entries;
    std::uint64_t count;
};

// The list over a static table of kernel descriptions.
template <std::size_t N>
constexpr conversion_kernel_list list_of(const conversion_kernel_desc (&entries)[N]) noexcept
{
    return {entries, N};
}

using conversion_kernel_getter = conversion_kernel_list (*)();

struct filter_function_set {
    std::uint64_t required_features;

    transform_lookup demosaic_matrix;
    transform_lookup demosaic_edge;
    sharpness_lookup sharpness_denoise;
    inplace_lookup tonemapping;
    inplace_lookup whitebalance;
    inplace_lookup brightness_contrast;
    inplace_lookup saturation_hue;
    inplace_kernel q518_pixelfix;
    inplace_kernel smooth_2x2_y8;
    transform_lookup pol_visualization;
    pol_accu_lookup pol_accu_adi_rgb;
    transform_lookup float_to_8bit;

    const unpack_lookup* unpack_lookups;
    std::uint64_t unpack_lookup_count;
    const pwl_lookup* pwl_lookups;
    std::uint64_t pwl_lookup_count;
    const conversion_kernel_getter* conversion_kernels;
    std::uint64_t conversion_kernel_count;
};

static_assert(sizeof(filter_function_set) == 152);
static_assert(offsetof(filter_function_set, demosaic_matrix) == 8);
static_assert(offsetof(filter_function_set, float_to_8bit) == 96);
static_assert(offsetof(filter_function_set, unpack_lookups) == 104);
static_assert(offsetof(filter_function_set, pwl_lookups) == 120);
static_assert(offsetof(filter_function_set, conversion_kernels) == 136);

// The built-in sets. Each is one process-wide record whose lists are
// filled on the first call; every call returns a copy of it. Safe to call
// from any thread.
filter_function_set c_function_set();
filter_function_set sse41_function_set();
// The AVX2 level (required features AVX and AVX2): only the slots and
// conversions it speeds up, each kernel giving the bytes of the one it
// overrides; null slots and absent pairs fall through to the SSE4.1 set.
filter_function_set avx2_function_set();

} // namespace img_filter
