/*
 * Looks up a green equalization kernel by the type pair of both descriptors and runs it once over
 * the frame, falling back from SSE4.1 to the C finder and then to a plain copy. The result only
 * tells whether a kernel ran.
 */
#include "image_pipeline/pipe/smooth_bayer_green.h"

#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/green_equalization.h"
#include "image_pipeline/pipe/function_set_list.h"
#include "image_pipeline/profiler/transform_profiler.h"

namespace img_pipe {

bool smooth_bayer_green(std::uint32_t feature_mask, const img::img_descriptor& dst, const img::img_descriptor& src)
{
    profile_scope section("smooth_bayer_green");
    const img::img_type dst_type = lookup_type(dst);
    const img::img_type src_type = lookup_type(src);
    img_filter::green_equalization_kernel kernel = nullptr;
    if ((feature_mask & img_filter::cpu_feature_sse41) != 0)
        kernel = img_filter::sse41_find_green_equalization_kernel(dst_type, src_type);
    // Also reached when the mask has SSE4.1 but that finder knows no kernel for this type pair.
    if (kernel == nullptr)
        kernel = img_filter::c_find_green_equalization_kernel(dst_type, src_type);
    if (kernel == nullptr) {
        // The steps go on with dst as the frame: it must hold the samples.
        img::copy_image(dst, src);
        return false;
    }
    kernel(dst, src);
    return true;
}

} // namespace img_pipe
