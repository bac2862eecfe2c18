/*
 * Relabels a copy of the mono frame's descriptor as Bayer, samples it into the caller's buffer and
 * turns the averages of the four cell positions into gains.
 */
#include "image_pipeline/auto/grey_world_gains.h"

#include <algorithm>

#include "image_pipeline/auto/auto_sampling.h"

namespace auto_alg {

grey_world_gains calc_bayer_grey_world_gains(const img::img_descriptor& image, sample_buffer& samples) noexcept
{
    img::img_descriptor bayer = image;
    if (image.fourcc == img::fcc::Y800)
        bayer.fourcc = img::fcc::RGGB;
    else if (image.fourcc == img::fcc::Y16)
        bayer.fourcc = img::fcc::RG16;
    else
        return {};
    if (!auto_sample_by_img(bayer, samples))
        return {};
    double sums[4] = {};
    for (const int_sample& s : samples.ints()) {
        sums[0] += s.r;
        sums[1] += s.g0;
        sums[2] += s.b;
        sums[3] += s.g1;
    }
    float means[4];
    for (int i = 0; i < 4; ++i)
        means[i] = static_cast<float>(sums[i] / samples.count());
    if (means[0] == 0 || means[1] == 0 || means[2] == 0 || means[3] == 0)
        return {};
    const float top = *std::max_element(std::begin(means), std::end(means));
    grey_world_gains out;
    out.valid = true;
    // The brightest position keeps gain 1 and the others are raised to it, so means of 100, 50, 80
    // and 50 give 1, 2, 1.25 and 2.
    for (int i = 0; i < 4; ++i)
        out.gains[i] = top / means[i];
    return out;
}

} // namespace auto_alg
