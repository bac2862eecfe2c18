#include "image_pipeline/pipe/function_set_list.h"

#include "image_pipeline/pipe/cpu_features.h"

namespace img_pipe {
namespace {

bool allowed(const img_filter::filter_function_set& set, std::uint32_t active_mask) noexcept
{
    return (set.required_features & ~std::uint64_t{active_mask}) == 0;
}

} // namespace

function_set_list build_function_set_list(std::uint32_t active_mask)
{
    return build_function_set_list(filter_library_registry::instance(), active_mask);
}

function_set_list build_function_set_list(const filter_library_registry& registry, std::uint32_t active_mask)
{
    // A mask asking for more than this processor has would list sets whose
    // instructions fault here.
    const std::uint32_t detected = get_cpu_features();
    active_mask = active_feature_mask(active_mask);

    function_set_list sets;
    // Getters run outside the registry lock: the list only grows during the
    // one load, before any transform state exists.
    for (const filter_function_set_getter getter : registry.getters()) {
        img_filter::filter_function_set set{};
        getter(&set);
        if (allowed(set, active_mask) && is_usable_outside_set(set, detected))
            sets.push_back(set);
    }
    for (const auto& set : {img_filter::avx2_function_set(), img_filter::sse41_function_set(), img_filter::c_function_set()}) {
        if (allowed(set, active_mask))
            sets.push_back(set);
    }
    return sets;
}

img::img_type lookup_type(const img::img_descriptor& image) noexcept
{
    return {image.fourcc, image.width, image.height, img::calc_buffer_size(image.fourcc, image.width, image.height)};
}

} // namespace img_pipe
