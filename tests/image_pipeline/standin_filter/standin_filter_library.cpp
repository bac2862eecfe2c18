// A stand-in for the outside image-filter library, built only for tests and
// never installed. Variants (BRUMO_STANDIN_VARIANT) exercise how the
// pipeline takes or refuses such a library:
//   usable      - one kernel set needing AVX and AVX2 (0x30)
//   null_getter - the entry answers null
//   demanding   - the set also needs AVX-512F (0x100)
//   malformed   - the set claims unpack lookups without a list
//   no_entry    - the entry symbol is missing
// The usable set serves only "Y800" through its tone-mapping slot, with a
// kernel that writes 0xA5 into every pixel, so a test sees whose kernel ran.

#include <cstring>

#include "image_pipeline/kernels/filter_function_set.h"

namespace {

using img_filter::filter_function_set;

#define BRUMO_VARIANT_usable 1
#define BRUMO_VARIANT_null_getter 2
#define BRUMO_VARIANT_demanding 3
#define BRUMO_VARIANT_malformed 4
#define BRUMO_VARIANT_no_entry 5
#define BRUMO_CAT(a, b) a##b
#define BRUMO_VARIANT_OF(name) BRUMO_CAT(BRUMO_VARIANT_, name)
#define BRUMO_VARIANT BRUMO_VARIANT_OF(BRUMO_STANDIN_VARIANT)

void marker_kernel(const img::img_descriptor& image, const img_filter::inplace_params&)
{
    for (int y = 0; y < image.height; ++y)
        std::memset(image.planes[0].data + static_cast<std::ptrdiff_t>(y) * image.planes[0].pitch, 0xA5,
                    static_cast<std::size_t>(image.width));
}

img_filter::inplace_kernel marker_lookup(img::img_type image)
{
    return image.fourcc == img::fcc::Y800 ? marker_kernel : nullptr;
}

[[maybe_unused]] void fill_set(filter_function_set* set)
{
    *set = filter_function_set{};
    set->required_features = img_filter::cpu_feature_avx | img_filter::cpu_feature_avx2;
    set->tonemapping = marker_lookup;
#if BRUMO_VARIANT == BRUMO_VARIANT_demanding
    set->required_features |= img_filter::cpu_feature_avx512f;
#elif BRUMO_VARIANT == BRUMO_VARIANT_malformed
    set->unpack_lookups = nullptr;
    set->unpack_lookup_count = 3;
#endif
}

} // namespace

#if BRUMO_VARIANT != BRUMO_VARIANT_no_entry
extern "C" __attribute__((visibility("default"))) void (*pixkits_img_filter_get_function_address())(filter_function_set*)
{
#if BRUMO_VARIANT == BRUMO_VARIANT_null_getter
    return nullptr;
#else
    return fill_set;
#endif
}
#endif
