#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fourcc.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/pipe/cpu_features.h"
#include "image_pipeline/pipe/transform_state.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

// Bytes per pixel of the single-plane formats these tests run: 8-bit Bayer
// and YUY2 (4:2:2, two bytes a pixel).
int sse_bytes_per_pixel(img::fourcc_t fourcc)
{
    return fourcc == YUY2 ? 2 : 1;
}

// The descriptor with the buffer size a caller's frame would give: every
// line but the last at its padded pitch, the last up to its final pixel.
img::img_descriptor sse_frame(const guarded_image& image)
{
    img::img_descriptor desc = image.desc();
    const std::int64_t line = std::int64_t{desc.width} * sse_bytes_per_pixel(desc.fourcc);
    EXPECT_EQ(image.line_bytes(0), line);
    EXPECT_GE(desc.planes[0].pitch, line);
    desc.buffer_size = static_cast<std::int32_t>(std::int64_t{desc.planes[0].pitch} * (desc.height - 1) + line);
    return desc;
}

// One frame run through the in-place chain by the portable set alone and by
// the SSE4.1 set (the portable one behind it).
struct chain_pair {
    std::vector<std::uint8_t> portable;
    std::vector<std::uint8_t> vector;
};

chain_pair run_both(img::fourcc_t fourcc, int width, int height, const img_pipe::pipe_params& base)
{
    guarded_image portable(fourcc, width, height, 8);
    portable.fill_random(41);
    guarded_image vector(fourcc, width, height, 8);
    img::copy_image(vector.desc(), portable.desc());
    auto state = img_pipe::create_transform_state();
    img_pipe::transform_result result;
    img_pipe::pipe_params params = base;
    params.max_concurrency = 1;
    params.feature_mask = static_cast<std::int32_t>(img_filter::cpu_feature_portable);
    EXPECT_TRUE(img_pipe::transform_pipe(*state, sse_frame(portable), params, result));
    params.feature_mask = static_cast<std::int32_t>(img_filter::cpu_feature_portable | img_filter::cpu_feature_sse41);
    EXPECT_TRUE(img_pipe::transform_pipe(*state, sse_frame(vector), params, result));
    EXPECT_EQ(state->function_sets().front().required_features, img_filter::cpu_feature_sse41);
    EXPECT_TRUE(portable.guards_intact());
    EXPECT_TRUE(vector.guards_intact());
    return {portable.pixels(), vector.pixels()};
}

bool sse41_present()
{
    return (img_pipe::get_cpu_features() & img_filter::cpu_feature_sse41) != 0;
}

TEST(InplaceSse41, BayerChainsDifferOnlyByTheDemosaicRounding)
{
    if (!sse41_present())
        GTEST_SKIP() << "no SSE4.1 on this processor";
    // Both demosaics round where the portable kernels truncate: a channel is
    // the portable value or one above, never less; the re-mosaic is exact,
    // so each site keeps that difference.
    struct bayer_case {
        std::string name;
        img::fourcc_t fourcc;
        std::function<void(img_pipe::pipe_params&)> change;
    };
    const bayer_case cases[] = {
        {"edge demosaic, neutral", RGGB, [](auto&) {}},
        {"edge demosaic, other pattern", GBRG, [](auto&) {}},
        {"full-parameter demosaic", BA81, [](auto& p) { p.use_matrix_demosaic = 1; }},
        {"full-parameter demosaic, brightness", GRBG, [](auto& p) { p.brightness = 12; }},
    };
    for (const bayer_case& c : cases) {
        SCOPED_TRACE(c.name);
        img_pipe::pipe_params params;
        c.change(params);
        const chain_pair out = run_both(c.fourcc, 64, 32, params);
        ASSERT_EQ(out.portable.size(), out.vector.size());
        int raised = 0;
        for (std::size_t i = 0; i < out.portable.size(); ++i) {
            const int d = int(out.vector[i]) - int(out.portable[i]);
            ASSERT_TRUE(d == 0 || d == 1) << "byte " << i << ": " << int(out.portable[i]) << " vs " << int(out.vector[i]);
            raised += d;
        }
        EXPECT_GT(raised, 0) << "the SSE4.1 demosaic did not run";
    }
}

TEST(InplaceSse41, YuvChainKeepsLumaAndDiffersInChromaByTheStatedRounding)
{
    if (!sse41_present())
        GTEST_SKIP() << "no SSE4.1 on this processor";
    // Saturation and hue: the SSE4.1 kernel floors each product separately
    // (up to 2 apart); packing 4:4:4 into 4:2:2 rounds the chroma mean up
    // where the portable kernel truncates (one more). Luma is exact.
    img_pipe::pipe_params params;
    params.saturation = 1.6f;
    params.hue = 0.2f;
    params.brightness = 20;
    params.contrast = 30;
    const chain_pair out = run_both(YUY2, 64, 16, params);
    ASSERT_EQ(out.portable.size(), out.vector.size());
    int differing = 0;
    for (std::size_t i = 0; i < out.portable.size(); ++i) {
        const int d = std::abs(int(out.vector[i]) - int(out.portable[i]));
        if (i % 2 == 0)
            ASSERT_EQ(d, 0) << "luma byte " << i;
        else
            ASSERT_LE(d, 3) << "chroma byte " << i;
        differing += d != 0;
    }
    EXPECT_GT(differing, 0) << "the SSE4.1 kernels did not run";
}

} // namespace
