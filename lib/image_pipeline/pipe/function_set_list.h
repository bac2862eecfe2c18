#pragma once
// The kernel sets a transform state may use, in the order they are asked,
// and the search for one slot's kernel through them. Building reads the
// process-wide filter library registry; searching is a pure function.

#include <cstdint>
#include <span>
#include <vector>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/pipe/filter_library_registry.h"

namespace img_pipe {

using function_set_list = std::vector<img_filter::filter_function_set>;

// Outside sets first (load order), then the built-in AVX2, SSE4.1 and
// portable sets, each only when its required features are all in
// `active_mask` (and, for outside sets, the record is sane on this
// processor). The AVX2 set fills only what it speeds up; the rest falls
// through to the SSE4.1 set.
function_set_list build_function_set_list(std::uint32_t active_mask);
function_set_list build_function_set_list(const filter_library_registry& registry, std::uint32_t active_mask);

// The type a lookup is asked with: the descriptor's FourCC and size, its
// buffer bytes recomputed for the format.
img::img_type lookup_type(const img::img_descriptor& image) noexcept;

// First non-null answer of the slot's lookup over the sets, in order, asked
// with the lookup type of each image (destination first); null when no set
// serves the images.
template <typename Lookup, typename... Images>
auto find_kernel(std::span<const img_filter::filter_function_set> sets, Lookup img_filter::filter_function_set::*slot,
                 const Images&... images) noexcept
{
    using kernel = decltype((*static_cast<Lookup>(nullptr))(lookup_type(images)...));
    for (const auto& set : sets) {
        const Lookup lookup = set.*slot;
        if (lookup == nullptr)
            continue;
        if (kernel found = lookup(lookup_type(images)...))
            return found;
    }
    return kernel{};
}

// Slots 7 and 8 hold kernels: the first set that fills the slot gives it.
inline img_filter::inplace_kernel first_slot_kernel(std::span<const img_filter::filter_function_set> sets,
                                                    img_filter::inplace_kernel img_filter::filter_function_set::*slot) noexcept
{
    for (const auto& set : sets) {
        if (set.*slot != nullptr)
            return set.*slot;
    }
    return nullptr;
}

} // namespace img_pipe
