/*
 * Drives transform_pipe over frames in place and checks it from two sides. The InplaceStepFlow
 * tests install a function set whose kernels leave the pixels alone and append a word to a shared
 * list, so the list shows which kernels the steps picked, in what order and on which formats. The
 * InplacePixels tests use the state's own sets and compare the resulting bytes with a formula, an
 * earlier copy or a second run. The recorder lives in file-level globals without a lock, so a test
 * that reads them has to reset them before the run it judges.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fourcc.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/pipe/transform_chains.h"
#include "image_pipeline/pipe/transform_state.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

// --- A kernel set that records what the steps ask it to run -------------------

std::vector<std::string> g_recorded;
// The gains of the latest white balance call. Tests fill this with -7 before a run; the clamp
// cannot produce that value, so a white balance kernel that was not called shows up as a mismatch
// and not as a leftover from an earlier run.
float g_recorded_gains[4] = {};

std::string fcc_text(img::fourcc_t fourcc)
{
    std::string text(4, ' ');
    // The lowest byte comes first, which puts the characters in reading order. Codes of three
    // letters keep their padding, which is why expected strings contain "Y16 " with a space before
    // the ">" or at the end.
    for (int i = 0; i < 4; ++i)
        text[std::size_t(i)] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    return text;
}

void rec_matrix(const img::img_descriptor&, const img::img_descriptor&, const img_filter::transform::transform_params&)
{
    g_recorded.push_back("matrix");
}
void rec_edge(const img::img_descriptor&, const img::img_descriptor&, const img_filter::transform::transform_params&)
{
    g_recorded.push_back("edge");
}
void rec_sharpness(const img::img_descriptor&, const img::img_descriptor&, const img_filter::inplace_params&)
{
    g_recorded.push_back("sharpness");
}
void rec_tonemap(const img::img_descriptor&, const img_filter::inplace_params&) { g_recorded.push_back("tonemap"); }
// Records the format it is handed along with the gains, because a step may relabel the frame
// first: the empia fix on a Y800 frame is expected here as "wb RGGB".
void rec_wb(const img::img_descriptor& image, const img_filter::inplace_params& params)
{
    g_recorded.push_back("wb " + fcc_text(image.fourcc));
    std::copy(std::begin(params.white_balance_gains), std::end(params.white_balance_gains), g_recorded_gains);
}
void rec_bc(const img::img_descriptor&, const img_filter::inplace_params&) { g_recorded.push_back("bc"); }
void rec_sathue(const img::img_descriptor&, const img_filter::inplace_params&) { g_recorded.push_back("sathue"); }
void rec_q518(const img::img_descriptor&, const img_filter::inplace_params&) { g_recorded.push_back("q518"); }
void rec_smooth(const img::img_descriptor&, const img_filter::inplace_params&) { g_recorded.push_back("smooth2x2"); }
// The arguments come as destination, then source, but the text reads source>destination. Unpacking
// and packing both end up here, so "BG12>BG16" at the start of a list and "RGB6>BG12" at its end
// come from the same recorder.
void rec_convert(img::img_descriptor dst, img::img_descriptor src)
{
    g_recorded.push_back(fcc_text(src.fourcc) + ">" + fcc_text(dst.fourcc));
}

// The lookups ignore the image types and return a kernel for whatever they are asked. What gets
// recorded therefore depends on the choices of the steps and not on which formats a real set
// supports.
img_filter::transform_kernel rec_matrix_lookup(img::img_type, img::img_type) { return rec_matrix; }
img_filter::transform_kernel rec_edge_lookup(img::img_type, img::img_type) { return rec_edge; }
img_filter::sharpness_kernel rec_sharpness_lookup(img::img_type, img::img_type) { return rec_sharpness; }
img_filter::inplace_kernel rec_tonemap_lookup(img::img_type) { return rec_tonemap; }
img_filter::inplace_kernel rec_wb_lookup(img::img_type) { return rec_wb; }
img_filter::inplace_kernel rec_bc_lookup(img::img_type) { return rec_bc; }
img_filter::inplace_kernel rec_sathue_lookup(img::img_type) { return rec_sathue; }
img_filter::conversion_kernel rec_convert_lookup(const img::img_type&, const img::img_type&) { return rec_convert; }
// Has static lifetime because the function set takes the array's address and is then copied into a
// state, where it must stay valid. The set carries the length separately, so adding a lookup here
// means raising unpack_lookup_count too.
const img_filter::unpack_lookup k_rec_unpack[] = {rec_convert_lookup};

// Builds the set by value, so a test can null single kernels in its own copy before installing it,
// as the missing-kernel test does.
img_filter::filter_function_set recording_set()
{
    img_filter::filter_function_set set{};
    set.required_features = img_filter::cpu_feature_portable;
    set.demosaic_matrix = rec_matrix_lookup;
    set.demosaic_edge = rec_edge_lookup;
    set.sharpness_denoise = rec_sharpness_lookup;
    set.tonemapping = rec_tonemap_lookup;
    set.whitebalance = rec_wb_lookup;
    set.brightness_contrast = rec_bc_lookup;
    set.saturation_hue = rec_sathue_lookup;
    set.q518_pixelfix = rec_q518;
    set.smooth_2x2_y8 = rec_smooth;
    set.unpack_lookups = k_rec_unpack;
    set.unpack_lookup_count = 1;
    return set;
}

img::img_descriptor steps_test_frame(const guarded_image& image)
{
    img::img_descriptor frame = image.desc();
    // Counts the last line at its full pitch as well. The descriptor is a copy but still refers to
    // the image's pixels, so a run on it changes the guarded image itself.
    frame.buffer_size = frame.planes[0].pitch * frame.height;
    return frame;
}

// One row of the flow table. An empty expected list also means that transform_pipe must return
// false, and gamma_table says whether the run has to build exactly one lookup table or none.
struct flow_case {
    std::string name;
    img::fourcc_t fourcc;
    std::function<void(img_pipe::pipe_params&)> change;
    std::vector<std::string> expected;
    bool gamma_table = false;
};

TEST(InplaceStepFlow, EachRowFamilyCallsItsKernelsInOrder)
{
    // Gives the factors in the parameters, so nothing has to be computed from the frame and
    // result.valid stays 0. Factor 2 must not be zero: the row with a zero scale overrides it and
    // expects the tonemap call to vanish.
    const auto fixed_tonemap = [](img_pipe::pipe_params& p) {
        p.tonemapping_enable = 1;
        p.tonemapping_fixed_factors = 1;
        p.tonemapping_factors[1] = 0.5f;
        p.tonemapping_factors[2] = 1.0f;
    };
    // Neutral 8-bit Bayer takes the edge demosaic and is packed straight back. Gamma, saturation
    // or sharpness switch it to the matrix demosaic, and gamma and sharpness add a detour through
    // YU8p before BGR3. Packed formats are widened to a 16-bit format first and packed again last.
    // Rows that set an option yet list the same calls as the neutral row, such as green smoothing
    // or the 16-bit mono options, pin down that the option causes no extra kernel call.
    const flow_case cases[] = {
        {"8-bit Bayer neutral", RGGB, [](auto&) {}, {"edge", "BGR3>RGGB"}},
        {"8-bit Bayer gamma", GBRG, [](auto& p) { p.gamma = 2.0f; }, {"matrix", "YU8p>BGR3", "BGR3>GBRG"}, true},
        {"8-bit Bayer saturation", BA81, [](auto& p) { p.saturation = 0.5f; }, {"matrix", "BGR3>BA81"}},
        {"8-bit Bayer sharpness", RGGB, [](auto& p) { p.sharpness = 2; },
         {"matrix", "sharpness", "YU8p>BGR3", "BGR3>RGGB"}},
        {"8-bit Bayer white balance", GRBG, [](auto& p) { p.white_balance_enable = 1; },
         {"wb GRBG", "edge", "BGR3>GRBG"}},
        {"8-bit Bayer tone mapping", RGGB, fixed_tonemap, {"tonemap", "edge", "BGR3>RGGB"}},
        {"8-bit Bayer green smoothing", RGGB, [](auto& p) { p.bayer_green_smooth = 1; }, {"edge", "BGR3>RGGB"}},
        {"16-bit Bayer neutral", BG16, [](auto&) {}, {"matrix", "RGB6>BG16"}},
        {"packed Bayer sharpness", BG12, [](auto& p) { p.sharpness = 3; },
         {"BG12>BG16", "matrix", "sharpness", "YUGp>RGB6", "RGB6>BG12"}},
        {"MIPI Bayer white balance", RGAP, [](auto& p) { p.white_balance_enable = 1; },
         {"RGAP>RG16", "wb RG16", "matrix", "RGB6>RGAP"}},
        {"16-bit mono neutral", Y16, [](auto&) {}, {"bc"}},
        {"16-bit mono smoothing options", Y16,
         [](auto& p) { p.smooth_2x2 = p.empia_fix = p.q518_pixelfix = 1; }, {"bc"}},
        {"8-bit mono 2x2 smoothing", Y800, [](auto& p) { p.smooth_2x2 = p.q518_pixelfix = 1; }, {"smooth2x2", "bc"}},
        {"8-bit mono empia fix", Y800, [](auto& p) { p.empia_fix = 1; }, {"wb RGGB", "bc"}},
        {"8-bit mono pixel fix", Y800, [](auto& p) { p.q518_pixelfix = 1; }, {"q518", "bc"}},
        {"8-bit mono sharpness and gamma", Y800, [](auto& p) { p.sharpness = 1; p.gamma = 0.5f; },
         {"bc", "sharpness"}, true},
        {"packed mono neutral", Y10p, [](auto&) {}, {"Y10p>Y16 ", "bc", "Y16 >Y10p"}},
        {"packed mono denoise", Y1DP, [](auto& p) { p.denoise = 1; }, {"Y1DP>Y16 ", "bc", "sharpness", "Y16 >Y1DP"}},
        {"YUV neutral", YUY2, [](auto&) {}, {"YUY2>YU8p", "sathue", "bc", "YU8p>YUY2"}},
        {"YUV tone mapping", Y411, fixed_tonemap, {"Y411>YU8p", "tonemap", "sathue", "bc", "YU8p>Y411"}},
        {"YUV tone mapping with a zero scale", YUY2,
         [&](auto& p) { fixed_tonemap(p); p.tonemapping_factors[2] = 0; }, {"YUY2>YU8p", "sathue", "bc", "YU8p>YUY2"}},
        {"compressed format", MJPG, [](auto&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each row keeps lut_builds at 0 before the run, so the count checked
        // below belongs to this row alone.
        auto state = img_pipe::create_transform_state();
        state->override_function_sets(img_pipe::function_set_list{recording_set()});
        img_pipe::pipe_params params;
        // One thread keeps the frame whole. With stripes a kernel could be recorded once per
        // stripe, in varying order, and several threads would push into the unguarded list.
        params.max_concurrency = 1;
        c.change(params);
        img_pipe::transform_result result;
        // The compressed row has no pixel layout to allocate, so it borrows a Y800 frame and gets
        // its real code written into the descriptor afterwards.
        guarded_image frame(c.fourcc == MJPG ? Y800 : c.fourcc, 32, 8);
        img::img_descriptor desc = steps_test_frame(frame);
        desc.fourcc = c.fourcc;
        g_recorded.clear();
        EXPECT_EQ(img_pipe::transform_pipe(*state, desc, params, result), !c.expected.empty());
        EXPECT_EQ(g_recorded, c.expected);
        EXPECT_EQ(state->counters().lut_builds, c.gamma_table ? 1u : 0u);
        EXPECT_EQ(result.valid, 0);
        EXPECT_TRUE(frame.guards_intact());
    }
}

// Uses one gain above the range, one below it and two inside: 5 must arrive as 4, -1 as 0, and 1
// unchanged. The formats cover balancing an 8-bit mosaic, a 16-bit one and a packed one that is
// widened first.
TEST(InplaceStepFlow, WhiteBalanceGainsAreClampedToZeroToFour)
{
    auto state = img_pipe::create_transform_state();
    state->override_function_sets(img_pipe::function_set_list{recording_set()});
    img_pipe::pipe_params params;
    params.white_balance_enable = 1;
    const float gains[4] = {5.0f, 1.0f, -1.0f, 1.0f};
    std::copy(std::begin(gains), std::end(gains), params.white_balance_gains);
    img_pipe::transform_result result;
    for (const img::fourcc_t fourcc : {RGGB, BG16, BG10}) {
        guarded_image frame(fourcc, 16, 4);
        std::fill(std::begin(g_recorded_gains), std::end(g_recorded_gains), -7.0f);
        ASSERT_TRUE(img_pipe::transform_pipe(*state, steps_test_frame(frame), params, result));
        EXPECT_EQ(g_recorded_gains[0], 4.0f);
        EXPECT_EQ(g_recorded_gains[1], 1.0f);
        EXPECT_EQ(g_recorded_gains[2], 0.0f);
        EXPECT_EQ(g_recorded_gains[3], 1.0f);
    }
}

// A mono frame that is an RGGB mosaic underneath (red 50, greens 100, blue
// 25) with a first row of another tint, which the sampler's grid never
// reaches: the gains come from the samples, not from every pixel.
void paint_empia_mosaic(const guarded_image& frame, bool sixteen_bit, std::uint8_t blue)
{
    // If this row were sampled, its 255 on the red sites and 10 on the green ones would pull the
    // gains away from the expected round numbers.
    const std::uint8_t first_row[2] = {255, 10};
    for (int y = 0; y < frame.desc().height; ++y) {
        for (int x = 0; x < frame.desc().width; ++x) {
            // Indexed by the parity of y and x: even rows hold red and green, odd rows green and
            // blue. Row 0 is replaced by the tint, so red first appears in row 2.
            const std::uint8_t mosaic[2][2] = {{50, 100}, {100, blue}};
            const std::uint8_t v = y == 0 ? first_row[x & 1] : mosaic[y & 1][x & 1];
            if (sixteen_bit) {
                frame.line(0, y)[2 * x] = 0;
                frame.line(0, y)[2 * x + 1] = v;
            } else {
                frame.line(0, y)[x] = v;
            }
        }
    }
}

// Each gain is green divided by the channel: 100/50 = 2 for red and 100/25 = 4 for blue, with both
// greens at 1. A blue of 0 leaves no ratio to form, and then red falls back to 1 as well, not just
// blue.
TEST(InplaceStepFlow, EmpiaFixTakesItsGainsFromTheSampledMosaic)
{
    struct empia_case {
        const char* name;
        img::fourcc_t fourcc;
        std::uint8_t blue;
        std::string expected_call;
        float expected[4];
    };
    const empia_case cases[] = {
        {"8-bit", Y800, 25, "wb RGGB", {2.0f, 1.0f, 4.0f, 1.0f}},
        {"no blue: unit gains", Y800, 0, "wb RGGB", {1.0f, 1.0f, 1.0f, 1.0f}},
    };
    for (const empia_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = img_pipe::create_transform_state();
        state->override_function_sets(img_pipe::function_set_list{recording_set()});
        img_pipe::pipe_params params;
        params.empia_fix = 1;
        img_pipe::transform_result result;
        guarded_image frame(c.fourcc, 64, 10);
        paint_empia_mosaic(frame, c.fourcc == Y16, c.blue);
        std::fill(std::begin(g_recorded_gains), std::end(g_recorded_gains), -7.0f);
        g_recorded.clear();
        ASSERT_TRUE(img_pipe::transform_pipe(*state, steps_test_frame(frame), params, result));
        ASSERT_FALSE(g_recorded.empty());
        // The balance has to come before the brightness and contrast call that a mono frame also
        // gets, so the first entry is checked and not mere presence.
        EXPECT_EQ(g_recorded.front(), c.expected_call);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(g_recorded_gains[i], c.expected[i]) << i;
    }
}

TEST(InplaceStepFlow, MissingKernelsAreSkippedAndTheFrameIsNotOverwritten)
{
    // A set that can unpack and pack but demosaic nothing: the colour
    // scratch image is never written, so it must not reach the frame.
    auto state = img_pipe::create_transform_state();
    img_filter::filter_function_set set = recording_set();
    set.demosaic_edge = nullptr;
    set.demosaic_matrix = nullptr;
    set.brightness_contrast = nullptr;
    state->override_function_sets(img_pipe::function_set_list{set});
    img_pipe::pipe_params params;
    img_pipe::transform_result result;
    for (const img::fourcc_t fourcc : {RGGB, BG12, Y800}) {
        guarded_image frame(fourcc, 16, 4);
        g_recorded.clear();
        // A missing kernel is not an error: the call still reports success, although less was done
        // to the frame.
        EXPECT_TRUE(img_pipe::transform_pipe(*state, steps_test_frame(frame), params, result));
        // The 8-bit colour scratch image is BGR3, so a conversion out of it would mean unwritten
        // pixels were packed into the frame. Unpacking calls such as BG12>BG16 may still be
        // recorded.
        for (const std::string& call : g_recorded)
            EXPECT_EQ(call.find("BGR3>"), std::string::npos) << call;
        // Twelve-bit Bayer uses RGB6 for its colour scratch image, which the search for BGR3 above
        // would miss.
        EXPECT_EQ(std::count(g_recorded.begin(), g_recorded.end(), "RGB6>BG12"), 0);
    }
}

// --- Pixel results with the real kernel sets ----------------------------------

class InplacePixels : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so state and parameters start fresh there. Within
    // one test they carry over from run to run, including the parameters set for earlier runs.
    img_pipe::transform_state_ptr m_state = img_pipe::create_transform_state();
    img_pipe::pipe_params m_params;
    img_pipe::transform_result m_result;

    bool run(const guarded_image& image)
    {
        return img_pipe::transform_pipe(*m_state, steps_test_frame(image), m_params, m_result);
    }
};

// The packed formats make this a round trip as well: they are unpacked to Y16 and packed again,
// and that must not lose a bit.
TEST_F(InplacePixels, NeutralMonoFramesStayByteIdentical)
{
    for (const img::fourcc_t fourcc : {Y800, Y16, Y10p, Y12p}) {
        SCOPED_TRACE(fourcc);
        guarded_image frame(fourcc, 48, 12, 5, 1);
        frame.fill_random(11);
        if (fourcc == Y16) // 16-bit values use the whole word
            frame.fill_random(12);
        const auto before = frame.pixels();
        ASSERT_TRUE(run(frame));
        EXPECT_EQ(frame.pixels(), before);
        EXPECT_TRUE(frame.guards_intact());
    }
}

TEST_F(InplacePixels, MonoGammaFollowsTheTableFormula)
{
    guarded_image frame(Y800, 40, 10, 3);
    frame.fill_random(13);
    const auto before = frame.pixels();
    m_params.gamma = 0.45f;
    ASSERT_TRUE(run(frame));
    const auto after = frame.pixels();
    for (std::size_t i = 0; i < before.size(); ++i) {
        // The table truncates, so 64 gives 255 * (64/255)^0.45 = 136.9 and thus 136. The tolerance
        // of 1 accepts 135 to 137, which absorbs differences in floating-point rounding.
        const float v = std::pow(static_cast<float>(before[i]) / 255.0f, 0.45f) * 255.0f;
        const int expected = std::clamp(static_cast<int>(v), 0, 255);
        ASSERT_NEAR(after[i], expected, 1) << i;
    }
    EXPECT_TRUE(frame.guards_intact());
}

// The result is filled in when the factors are computed from the frame. It then repeats the
// intensity and brightness that were asked for; with fixed factors it stays invalid.
TEST_F(InplacePixels, YuvToneMappingReportsComputedFactors)
{
    guarded_image frame(YUY2, 64, 32);
    frame.fill_random(14);
    m_params.tonemapping_enable = 1;
    m_params.tonemapping_intensity = 2.0f;
    m_params.tonemapping_global_brightness = 0.25f;
    ASSERT_TRUE(run(frame));
    EXPECT_EQ(m_result.valid, 1);
    EXPECT_EQ(m_result.tonemapping_enable, 1);
    EXPECT_EQ(m_result.tonemapping_fixed_factors, 0);
    EXPECT_EQ(m_result.tonemapping_intensity, 2.0f);
    EXPECT_EQ(m_result.tonemapping_global_brightness, 0.25f);
    EXPECT_TRUE(frame.guards_intact());

    // A separate result, because m_result still holds the values of the first run and could not
    // show that this run left them unset.
    img_pipe::transform_result fixed;
    m_params.tonemapping_fixed_factors = 1;
    ASSERT_TRUE(img_pipe::transform_pipe(*m_state, steps_test_frame(frame), m_params, fixed));
    EXPECT_EQ(fixed.valid, 0);
    EXPECT_EQ(fixed.tonemapping_intensity, 0.0f);
}

TEST_F(InplacePixels, ReadOnlyBayerSourceIsLeftUntouched)
{
    guarded_image source(RGGB, 32, 16);
    source.fill_random(15);
    const auto before = source.pixels();
    guarded_image balanced(BGR3, 32, 16);
    guarded_image reference(BGR3, 32, 16);
    m_params.white_balance_enable = 1;
    m_params.white_balance_gains[0] = 2.0f;
    // The helper is called directly and not through transform_pipe, so the test has to prepare the
    // state for this format and these parameters itself, and resets the scratch memory after each
    // call.
    m_state->prepare_inplace_step(source.desc().type(), m_params);

    img::img_descriptor read_only = source.desc();
    // This run has to come first: the writable run below balances the source in place, and after
    // that the two runs would no longer start from the same pixels.
    read_only.flags = img::img_flag_read_only;
    ASSERT_TRUE(img_pipe::transform_bayer8_to_bgr_helper(*m_state, balanced.desc(), read_only, m_params, m_result, false, false));
    m_state->reset_scratch();
    EXPECT_EQ(source.pixels(), before);

    // The same source, writable: balanced in place, then demosaiced alike.
    ASSERT_TRUE(img_pipe::transform_bayer8_to_bgr_helper(*m_state, reference.desc(), source.desc(), m_params, m_result, false, false));
    m_state->reset_scratch();
    // Shows that the gain of 2 really altered the mosaic. Without this, equal outputs could also
    // mean that neither run balanced anything.
    EXPECT_NE(source.pixels(), before);
    EXPECT_EQ(balanced.pixels(), reference.pixels());
}

// Demosaicing and sharpening read neighbouring lines, so a stripe that lacked the right lines at
// its border would differ from the whole image there. The rows combine such kernels with colour,
// gamma and packing steps.
TEST_F(InplacePixels, StripedRunsMatchWholeImageRuns)
{
    struct stripe_case {
        img::fourcc_t fourcc;
        std::function<void(img_pipe::pipe_params&)> change;
    };
    const stripe_case cases[] = {
        {RGGB, [](auto& p) { p.color_matrix_enable = 1; p.gamma = 0.6f; p.white_balance_enable = 1; }},
        {RGGB, [](auto& p) { p.sharpness = 3; }},
        {BG12, [](auto& p) { p.denoise = 2; p.gamma = 1.2f; }},
        {YUY2, [](auto& p) { p.saturation = 1.5f; p.brightness = 20; }},
        {Y800, [](auto& p) { p.sharpness = 2; p.gamma = 0.5f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fourcc);
        guarded_image whole(c.fourcc, 96, 260, 4);
        whole.fill_random(16);
        guarded_image striped(c.fourcc, 96, 260, 4);
        // Copied before either run, since both work in place.
        img::copy_image(striped.desc(), whole.desc());
        img_pipe::pipe_params params;
        c.change(params);
        params.max_concurrency = 1;
        ASSERT_TRUE(img_pipe::transform_pipe(*m_state, steps_test_frame(whole), params, m_result));
        // The two can_split checks prove that the runs differ in whether they may split. If both
        // ran whole, equal pixels would say nothing about stripes.
        EXPECT_FALSE(m_state->can_split());
        params.max_concurrency = 4;
        ASSERT_TRUE(img_pipe::transform_pipe(*m_state, steps_test_frame(striped), params, m_result));
        EXPECT_TRUE(m_state->can_split());
        EXPECT_EQ(striped.pixels(), whole.pixels());
        EXPECT_TRUE(striped.guards_intact());
    }
}

TEST_F(InplacePixels, PortableAndSse41SetsAgreeOnTheMonoChain)
{
    // The brightness/contrast and table kernels are specified to the same
    // bytes in both sets.
    guarded_image portable(Y800, 64, 16);
    portable.fill_random(17);
    guarded_image vector(Y800, 64, 16);
    img::copy_image(vector.desc(), portable.desc());
    m_params.brightness = 30;
    m_params.contrast = 40;
    m_params.gamma = 0.7f;
    // The same state serves both runs and nothing but the mask changes, so the second run has to
    // pick its function sets again from the new parameters.
    m_params.feature_mask = 1;
    ASSERT_TRUE(run(portable));
    m_params.feature_mask = 0;
    ASSERT_TRUE(run(vector));
    EXPECT_EQ(portable.pixels(), vector.pixels());
}

TEST_F(InplacePixels, FramesTooSmallForTheKernelsAreLeftAlone)
{
    for (const img::fourcc_t fourcc : {RGGB, BG16}) {
        guarded_image frame(fourcc, 2, 2);
        frame.fill_random(18);
        const auto before = frame.pixels();
        // Gamma gives the chain real work, so an unchanged frame means the kernels held back and
        // not that there was nothing to do. The return value is left open on purpose; the pixels
        // and guards are what count.
        m_params.gamma = 0.5f;
        run(frame);
        EXPECT_EQ(frame.pixels(), before);
        EXPECT_TRUE(frame.guards_intact());
    }
}

} // namespace
