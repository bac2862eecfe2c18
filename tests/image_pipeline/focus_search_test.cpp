/*
 * Runs the one-push focus search on rendered images whose blur stands for the lens's distance from
 * a chosen sharpest position, then checks the two functions that measure sharpness and choose the
 * region. The fixture closes the loop: an image is drawn at the current position, the pass judges
 * it, and a changed position goes back into the parameters for the next image. The search lives in
 * the state object between passes, so tests that run several searches replace that object before
 * each one.
 */
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/auto/focus_sharpness.h"
#include "image_pipeline/img/fourcc.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

constexpr std::int64_t k_focus_ms = 1000000;

// A checkerboard of 16-pixel squares seen through a lens whose box blur
// grows with the distance of the focus position from `sharp_at`.
class synthetic_lens {
public:
    explicit synthetic_lens(std::int32_t sharp_at) : m_sharp_at(sharp_at) {}

    void render(const guarded_image& image, std::int32_t focus) const
    {
        const int w = image.desc().width;
        const int h = image.desc().height;
        // Every 4 units of distance add 1 to the radius, up to 15. Distances below 4 all render
        // sharp, and from 60 on the images look alike. With the sharpest position at 700, position
        // 100 gives 600 / 4 = 150, cut to 15, and the blur first eases at 641, where 59 / 4 = 14.
        const int radius = std::min(std::abs(focus - m_sharp_at) / 4, 15);
        std::vector<int> plain(std::size_t(w) * std::size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                plain[std::size_t(y * w + x)] = ((x / 16 + y / 16) & 1) ? 200 : 40;
        // A box blur splits into a horizontal and a vertical run, so a pixel costs two lines of 2
        // * radius + 1 samples instead of a whole square.
        const std::vector<int> across = blur(plain, w, h, radius, 1, 0);
        const std::vector<int> both = blur(across, w, h, radius, 0, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.line(0, y)[x] = static_cast<std::uint8_t>(both[std::size_t(y * w + x)]);
    }

private:
    static std::vector<int> blur(const std::vector<int>& in, int w, int h, int radius, int dx, int dy)
    {
        std::vector<int> out(in.size());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int sum = 0;
                int n = 0;
                for (int k = -radius; k <= radius; ++k) {
                    const int sx = x + k * dx;
                    const int sy = y + k * dy;
                    // Samples beyond the border are neither added nor counted, so the mean does
                    // not darken at the edges. The sample at k = 0 is inside the image, so n is at
                    // least 1 at the division.
                    if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                        continue;
                    sum += in[std::size_t(sy * w + sx)];
                    ++n;
                }
                out[std::size_t(y * w + x)] = sum / n;
            }
        }
        return out;
    }

    std::int32_t m_sharp_at;
};

class FocusSearch : public testing::Test {
protected:
    auto_alg::auto_state_ptr m_state{auto_alg::create_auto_state({2, 5, 100000})};
    auto_alg::auto_params m_params = focus_params();
    auto_alg::auto_result m_result;
    std::int64_t m_frame = 0;
    std::int64_t m_time_ns = 1;

    static auto_alg::auto_params focus_params()
    {
        auto_alg::auto_params p;
        p.focus_min = 0;
        p.focus_max = 1000;
        p.focus_speed = 500;
        p.focus_divisor = 4;
        return p;
    }

    // One frame through the pass; the camera takes a requested position at once.
    void pass(const guarded_image& image, std::int64_t frame_interval_ns = k_focus_ms)
    {
        // Frame number and time keep growing for the whole test; replacing the state does not
        // rewind them.
        m_params.frame_number = ++m_frame;
        m_params.time_ns = m_time_ns += frame_interval_ns;
        auto_alg::auto_pass(m_result, *m_state, image.desc(), m_params);
        // Both requests last a single frame. Left set, they would be made again on every later
        // pass.
        m_params.focus_once = 0;
        m_params.focus_cancel = 0;
        if (m_result.focus_changed != 0)
            m_params.focus = m_result.focus;
    }

    // Runs a search to its end; the frames at which the requested position changed.
    std::vector<std::int64_t> search(const guarded_image& image, const synthetic_lens& lens,
                                     std::int64_t frame_interval_ns = k_focus_ms)
    {
        std::vector<std::int64_t> moves;
        m_params.focus_once = 1;
        // No search here starts at -1, so the first frame is always drawn. After that the image is
        // redrawn only when the position differs from the drawn one.
        std::int32_t rendered = -1;
        for (int i = 0; i < 5000; ++i) {
            if (rendered != m_params.focus)
                lens.render(image, rendered = m_params.focus);
            const std::int32_t before = m_params.focus;
            pass(image, frame_interval_ns);
            // Positions are compared instead of reading focus_changed, because the pass also sets
            // that flag when a search ends without moving the lens.
            if (m_params.focus != before)
                moves.push_back(m_frame);
            if (m_result.focus_busy == 0)
                return moves;
        }
        ADD_FAILURE() << "the search did not end";
        return moves;
    }
};

struct focus_case {
    std::int32_t start;
    std::int32_t sharp_at;
    std::uint8_t sweep;
};

TEST_F(FocusSearch, EndsNearTheSharpestPosition)
{
    // All starts but 500 lie 60 or more from the sharpest position, where the blur is at its cap
    // and a small move changes nothing in the image. 500 -> 540 starts on the slope, at radius 40
    // / 4 = 10. The last two cases set the sweep flag.
    const focus_case cases[] = {{100, 700, 0}, {900, 300, 0}, {500, 540, 0}, {0, 1000, 0}, {100, 700, 1}, {950, 60, 1}};
    for (const focus_case& c : cases) {
        m_state.reset(auto_alg::create_auto_state({2, 5, 100000}));
        m_params.focus = c.start;
        m_params.focus_sweep = c.sweep;
        guarded_image image(Y800, 256, 256);
        const std::vector<std::int64_t> moves = search(image, synthetic_lens(c.sharp_at));
        EXPECT_EQ(m_result.focus_changed, 1) << c.start << " -> " << c.sharp_at;
        // Images at distances 0 to 3 are identical, so the exact position cannot be demanded. The
        // limit of 6 also admits part of the range with radius 1.
        EXPECT_LE(std::abs(m_params.focus - c.sharp_at), 6) << c.start << " -> " << c.sharp_at << " sweep " << int(c.sweep);
        EXPECT_GT(moves.size(), 3u);
    }
}

TEST_F(FocusSearch, WaitsBetweenMoves)
{
    struct pacing_case {
        std::int64_t frame_interval_ns;
        std::int64_t min_frames_between_moves;
    };
    // Three frames after every move, and at least 300 us.
    const pacing_case cases[] = {{k_focus_ms, 4}, {10000, 30}};
    // At 1 ms per frame the three frames already last longer than 300 us, so the next move can
    // come on the fourth. At 10 us the time decides: 300 / 10 = 30 frames.
    for (const pacing_case& c : cases) {
        m_state.reset(auto_alg::create_auto_state({2, 5, 100000}));
        m_params.focus = 200;
        guarded_image image(Y800, 256, 256);
        const std::vector<std::int64_t> moves = search(image, synthetic_lens(600), c.frame_interval_ns);
        // With fewer than two moves the loop below would compare nothing and the test would pass
        // without checking the pacing.
        ASSERT_GT(moves.size(), 3u);
        for (std::size_t i = 1; i < moves.size(); ++i)
            EXPECT_GE(moves[i] - moves[i - 1], c.min_frames_between_moves) << "move " << i << " at " << c.frame_interval_ns;
    }
}

TEST_F(FocusSearch, NeverStartsOnSmallFrames)
{
    // One side below 128 is enough to refuse the search, even when the other is 256.
    const img::point sizes[] = {{127, 256}, {256, 127}, {64, 64}};
    for (const img::point size : sizes) {
        guarded_image image(Y800, size.x, size.y);
        synthetic_lens(700).render(image, 100);
        m_params.focus = 100;
        m_params.focus_once = 1;
        pass(image);
        // A refused start is still answered: the pass is not busy and reports a change once, with
        // the position untouched. The next frame no longer carries the request and reports
        // nothing.
        EXPECT_EQ(m_result.focus_busy, 0) << size.x << "x" << size.y;
        EXPECT_EQ(m_result.focus_changed, 1);
        EXPECT_EQ(m_result.focus, 100);
        pass(image);
        EXPECT_EQ(m_result.focus_changed, 0);
        EXPECT_EQ(m_result.focus_busy, 0);
    }
}

TEST_F(FocusSearch, EndsOnCancelSizeChangeAndRegionOrigin)
{
    enum class ending { cancel, size, origin };
    for (const ending e : {ending::cancel, ending::size, ending::origin}) {
        m_state.reset(auto_alg::create_auto_state({2, 5, 100000}));
        m_params = focus_params();
        m_params.focus = 100;
        m_params.focus_once = 1;
        guarded_image image(Y800, 256, 256);
        // Both sides stay above 128 and the image is drawn at the same position, so only the
        // change of size can end the search, not a frame too small for it.
        guarded_image other(Y800, 256, 192);
        const synthetic_lens lens(700);
        lens.render(image, m_params.focus);
        pass(image);
        ASSERT_EQ(m_result.focus_busy, 1);
        // The first move, once frames showed the lens where the search starts.
        for (int i = 0; i < 20 && m_params.focus == 100; ++i) {
            pass(image);
            ASSERT_EQ(m_result.focus_busy, 1);
        }
        EXPECT_NE(m_params.focus, 100);
        // These frames follow the lens again, so each ending below interrupts a search that has
        // already moved and is still busy.
        for (int i = 0; i < 6; ++i) {
            lens.render(image, m_params.focus);
            pass(image);
            ASSERT_EQ(m_result.focus_busy, 1);
        }
        const std::int32_t position = m_params.focus;
        lens.render(other, position);
        if (e == ending::cancel)
            m_params.focus_cancel = 1;
        if (e == ending::origin)
            m_params.roi_offset = {8, 0};
        pass(e == ending::size ? other : image);
        // Whatever ends the search, the last requested position stays and is reported once:
        // focus_changed is 1 on this frame and 0 on the next.
        EXPECT_EQ(m_result.focus_busy, 0) << int(e);
        EXPECT_EQ(m_result.focus_changed, 1) << int(e);
        EXPECT_EQ(m_result.focus, position) << int(e);
        pass(image);
        EXPECT_EQ(m_result.focus_changed, 0) << int(e);
        EXPECT_EQ(m_result.focus_busy, 0) << int(e);
    }
}

// The producer hands the range only with the frame that starts the search;
// the frames after it carry whatever the shared block holds.
TEST_F(FocusSearch, KeepsTheRangeOfTheStartingFrame)
{
    struct later_frames_case {
        const char* name;
        std::int32_t min;
        std::int32_t max;
        std::int32_t divisor;
        std::int32_t speed;
    };
    const later_frames_case cases[] = {
        {"zeroed", 0, 0, 0, 0},
        {"inverted", 1000, 0, 4, 500},
        {"hostile", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), -7,
         std::numeric_limits<std::int32_t>::max()},
    };
    for (const later_frames_case& c : cases) {
        SCOPED_TRACE(c.name);
        m_state.reset(auto_alg::create_auto_state({2, 5, 100000}));
        m_params = focus_params();
        m_params.focus = 100;
        guarded_image image(Y800, 256, 256);
        const synthetic_lens lens(700);
        m_params.focus_once = 1;
        std::int32_t rendered = -1;
        for (int i = 0; i < 5000; ++i) {
            if (rendered != m_params.focus)
                lens.render(image, rendered = m_params.focus);
            pass(image);
            // Set after the pass, so the starting frame still carries 0 to 1000 and only later
            // frames carry these values. A search that read its limits again would have no range
            // left in the zeroed case and could not reach 700.
            m_params.focus_min = c.min;
            m_params.focus_max = c.max;
            m_params.focus_divisor = c.divisor;
            m_params.focus_speed = c.speed;
            if (m_result.focus_busy == 0)
                break;
        }
        EXPECT_EQ(m_result.focus_busy, 0);
        EXPECT_EQ(m_result.range_faults, 0);
        EXPECT_LE(std::abs(m_params.focus - 700), 6);
    }
}

TEST_F(FocusSearch, RunsOverTheWholeOf32Bits)
{
    // These limits lie 2^32 - 1 apart, more than a signed 32-bit value can hold, which puts the
    // pass's arithmetic on distances to the test.
    m_params.focus_min = std::numeric_limits<std::int32_t>::min();
    m_params.focus_max = std::numeric_limits<std::int32_t>::max();
    m_params.focus_speed = std::numeric_limits<std::int32_t>::max();
    m_params.focus_sweep = 1;
    m_params.focus = 0;
    guarded_image image(Y800, 256, 256);
    image.fill(90); // no contrast anywhere: the sweep walks the whole range
    m_params.focus_once = 1;
    // A full travel at that speed takes 2^31 ms: one frame every 4000 s.
    constexpr std::int64_t k_frame_interval_ns = 4'000'000'000'000;
    // Before the first pass m_result holds no answer, hence the test for i == 0. Even 20000 frames
    // bring the clock only to about 8e16 ns, well inside 64 bits.
    for (int i = 0; i < 20000 && (i == 0 || m_result.focus_busy != 0); ++i)
        pass(image, k_frame_interval_ns);
    EXPECT_EQ(m_result.focus_busy, 0);
    EXPECT_EQ(m_result.focus_changed, 1);
}

TEST(FocusSharpness, GrowsWithContrastAndIsZeroOnFlatImages)
{
    guarded_image image(Y800, 128, 128);
    const synthetic_lens lens(500);
    std::int64_t previous = -1;
    // The distances 60, 30, 15 and 0 give radii 15, 7, 3 and 0, so each image is sharper than the
    // one before it.
    for (const std::int32_t focus : {560, 530, 515, 500}) {
        lens.render(image, focus);
        const std::int64_t s = auto_alg::focus_sharpness(image.desc(), {0, 0, 128, 128});
        EXPECT_GT(s, previous) << focus;
        previous = s;
    }
    image.fill(90);
    EXPECT_EQ(auto_alg::focus_sharpness(image.desc(), {0, 0, 128, 128}), 0);
    EXPECT_EQ(auto_alg::focus_sharpness(image.desc(), {0, 0, 129, 128}), 0); // outside the frame
}

TEST(FocusSharpness, SixteenBitFramesMeasureLikeEightBitOnes)
{
    guarded_image narrow(Y800, 128, 128);
    guarded_image wide(Y16, 128, 128);
    synthetic_lens(500).render(narrow, 520);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            // Y16 keeps the low byte first, so each wide sample is exactly 256 times the narrow
            // one.
            wide.line(0, y)[2 * x] = 0;
            wide.line(0, y)[2 * x + 1] = narrow.line(0, y)[x];
        }
    const std::int64_t s8 = auto_alg::focus_sharpness(narrow.desc(), {0, 0, 128, 128});
    const std::int64_t s16 = auto_alg::focus_sharpness(wide.desc(), {0, 0, 128, 128});
    EXPECT_GT(s8, 0);
    // The measure grows in proportion to the sample values, so dividing by 256 returns to the
    // 8-bit scale, with 5 percent of slack.
    EXPECT_NEAR(double(s16) / 256.0, double(s8), double(s8) * 0.05);
}

TEST(FocusRegion, ChoosesTheUserRegionOrTheBestBlock)
{
    guarded_image image(Y800, 512, 384); // 4 x 3 blocks, 0 margins
    image.fill(100);
    // Texture in the block at column 3, row 0 only.
    for (int y = 0; y < 128; ++y)
        for (int x = 384; x < 512; ++x)
            image.line(0, y)[x] = ((x / 16 + y / 16) & 1) ? 200 : 40;
    struct region_case {
        img::point_pair user;
        img::rect expected;
    };
    // A user region is taken unchanged when it is large enough and inside the frame; otherwise the
    // best block is chosen. The last case fails because 520 exceeds the width of 512. x1 and y1
    // are exclusive: 384 to 512 is one block of 128.
    const region_case cases[] = {
        {{}, {384, 0, 512, 128}},                          // the textured block
        {{{10, 20}, {80, 90}}, {10, 20, 80, 90}},           // a user region of 70 x 70
        {{{10, 20}, {70, 90}}, {384, 0, 512, 128}},         // 60 wide: too small
        {{{400, 300}, {520, 384}}, {384, 0, 512, 128}},     // reaches outside the frame
    };
    for (const region_case& c : cases) {
        const img::rect r = auto_alg::choose_focus_region(image.desc(), c.user);
        EXPECT_EQ(r.x0, c.expected.x0);
        EXPECT_EQ(r.y0, c.expected.y0);
        EXPECT_EQ(r.x1, c.expected.x1);
        EXPECT_EQ(r.y1, c.expected.y1);
    }
    // Texture everywhere: the first of the two blocks nearest the centre wins.
    for (int y = 0; y < 384; ++y)
        for (int x = 0; x < 512; ++x)
            image.line(0, y)[x] = ((x / 16 + y / 16) & 1) ? 200 : 40;
    // The frame's centre is at (256, 192). In the middle row the blocks starting at x = 128 and x
    // = 256 have their centres at 192 and 320, both 64 away, and the tie goes to the left one.
    const img::rect centre = auto_alg::choose_focus_region(image.desc(), {});
    EXPECT_EQ(centre.x0, 128);
    EXPECT_EQ(centre.y0, 128);
}

} // namespace
