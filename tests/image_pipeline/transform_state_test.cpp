/*
 * Runs frames through transform_pipe with one long-lived state and checks what that state keeps
 * between them: the chosen step, the scratch arena, the function sets and the gamma tables.
 * Counters in the state show whether something was reused or built again. The remaining cases
 * refuse frames or make allocations fail, and check that the pixels are untouched and that no
 * half-prepared step stays cached. The last test compares a step's scratch estimate with what the
 * arena really hands out.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fourcc.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/tone_mapping.h"
#include "image_pipeline/pipe/cpu_features.h"
#include "image_pipeline/pipe/inplace_transform_table.h"
#include "image_pipeline/pipe/scratch_arena.h"
#include "image_pipeline/pipe/transform_state.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

// A frame descriptor whose buffer bytes cover its padded lines.
img::img_descriptor state_test_frame(const guarded_image& image)
{
    img::img_descriptor frame = image.desc();
    // The pitch counts, not the width, since padded lines reach further than their pixels. A
    // smaller size makes transform_pipe refuse the frame.
    frame.buffer_size = frame.planes[0].pitch * frame.height;
    return frame;
}

// Every allocation through the default memory resource fails while alive.
class failing_default_resource final : public std::pmr::memory_resource {
public:
    // set_default_resource returns the resource it replaces, which the destructor puts back. Keep
    // the object in a small scope, as the default is shared by the whole process.
    failing_default_resource() : m_previous(std::pmr::set_default_resource(this)) {}
    ~failing_default_resource() override { std::pmr::set_default_resource(m_previous); }
    // A copy would restore the default a second time when it is destroyed, so copying is ruled
    // out.
    failing_default_resource(const failing_default_resource&) = delete;
    failing_default_resource& operator=(const failing_default_resource&) = delete;

private:
    void* do_allocate(std::size_t, std::size_t) override { throw std::bad_alloc(); }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override
    {
        // Nothing is ever allocated here, so a block that still arrives is passed to the resource
        // that was active before.
        m_previous->deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    // Not owned; it must outlive this object.
    std::pmr::memory_resource* m_previous;
};

class TransformState : public testing::Test {
protected:
    img_pipe::transform_state_ptr m_state = img_pipe::create_transform_state();
    img_pipe::pipe_params m_params;
    img_pipe::transform_result m_result;

    // The descriptor is made anew and m_params is read on each call, so a test can change
    // parameters between two runs on the same state.
    bool run(const guarded_image& image) { return img_pipe::transform_pipe(*m_state, state_test_frame(image), m_params, m_result); }
};

TEST_F(TransformState, StartsEmpty)
{
    EXPECT_EQ(m_state->cached_step().inplace, nullptr);
    EXPECT_EQ(m_state->arena().capacity(), 0u);
    EXPECT_FALSE(m_state->has_work_context());
    EXPECT_TRUE(m_state->function_sets().empty());
    EXPECT_EQ(m_state->active_feature_mask(), 0u);

    // The work context is normally made on first use; this option creates it together with the
    // state.
    img_pipe::pipe_create_params eager;
    eager.allocate_work_context = true;
    EXPECT_TRUE(img_pipe::create_transform_state(eager)->has_work_context());
    img_pipe::destroy_transform_state(nullptr);
}

TEST_F(TransformState, SecondFrameOfTheSameFormatAndSizeReusesStepAndScratch)
{
    guarded_image frame(Y800, 64, 32);
    frame.fill_random(1);
    ASSERT_TRUE(run(frame));
    ASSERT_TRUE(run(frame));
    // Two frames, yet one search, one reservation and one set list: the second frame found all
    // three in place.
    EXPECT_EQ(m_state->counters().table_searches, 1u);
    EXPECT_EQ(m_state->counters().arena_reservations, 1u);
    EXPECT_EQ(m_state->counters().set_list_builds, 1u);
    EXPECT_EQ(m_state->arena().capacity(), img_pipe::make_inplace_mono_step(img_pipe::make_img_type(Y800, 64, 32)).scratch_bytes);
    // Capacity stays reserved between frames, but the scratch handed out during a run must be
    // given back by its end.
    EXPECT_EQ(m_state->arena().used(), 0u);
    EXPECT_TRUE(frame.guards_intact());

    // Another format of the same size: a new search and a new reservation.
    guarded_image bayer(RGGB, 64, 32);
    bayer.fill_random(2);
    ASSERT_TRUE(run(bayer));
    EXPECT_EQ(m_state->counters().table_searches, 2u);
    EXPECT_EQ(m_state->counters().arena_reservations, 2u);
    EXPECT_EQ(m_state->arena().capacity(), img_pipe::make_inplace_bayer8_step(img_pipe::make_img_type(RGGB, 64, 32)).scratch_bytes);
    EXPECT_EQ(m_state->cached_dst_type().fourcc, RGGB);
    EXPECT_EQ(m_state->cached_src_type().fourcc, RGGB);
}

TEST_F(TransformState, FormatWithoutStepAnswersFalseAndClearsTheCache)
{
    guarded_image mono(Y800, 32, 16);
    // Fills the cache with a working mono step first, so that the loop can show a refused format
    // clearing it.
    ASSERT_TRUE(run(mono));
    for (const img::fourcc_t fourcc : {MJPG, img::fourcc_t{0}, NV12}) {
        SCOPED_TRACE(fourcc);
        // For MJPG and 0 the memory is laid out as Y800, and just the descriptor's fourcc is
        // changed further down.
        guarded_image other(fourcc == 0 || fourcc == MJPG ? Y800 : fourcc, 32, 16);
        other.fill_random(3);
        const std::vector<std::uint8_t> before = other.pixels();
        img::img_descriptor frame = state_test_frame(other);
        frame.fourcc = fourcc;
        EXPECT_FALSE(img_pipe::transform_pipe(*m_state, frame, m_params, m_result));
        EXPECT_EQ(other.pixels(), before);
        EXPECT_EQ(m_state->cached_step().inplace, nullptr);
        EXPECT_EQ(m_state->arena().capacity(), 0u);
    }
}

TEST_F(TransformState, FrameWhoseBufferIsTooSmallIsRefusedBeforeAnyLookup)
{
    guarded_image frame(Y800, 32, 16, 8);
    frame.fill_random(4);
    // A gamma other than 1 makes a processed frame differ from its input. Without it the unchanged
    // pixels below would prove nothing.
    m_params.gamma = 0.5f;
    const std::vector<std::uint8_t> before = frame.pixels();
    img::img_descriptor desc = state_test_frame(frame);
    desc.buffer_size = 32 * 16; // the format's bytes, but the pitch is longer
    EXPECT_FALSE(img_pipe::transform_pipe(*m_state, desc, m_params, m_result));
    desc = state_test_frame(frame);
    desc.planes[0].pitch = 16; // shorter than a line
    EXPECT_FALSE(img_pipe::transform_pipe(*m_state, desc, m_params, m_result));
    EXPECT_EQ(frame.pixels(), before);
    // Both refusals happen before the table is searched, so the counter has not moved.
    EXPECT_EQ(m_state->counters().table_searches, 0u);
    EXPECT_TRUE(run(frame));
    EXPECT_NE(frame.pixels(), before);
}

TEST_F(TransformState, FeatureMaskAndConcurrencyChangesRebuildSetsAndStriping)
{
    guarded_image frame(Y800, 32, 16);
    ASSERT_TRUE(run(frame));
    const std::uint32_t detected = img_pipe::get_cpu_features();
    EXPECT_EQ(m_state->active_feature_mask(), detected);

    // Mask 1 leaves the portable set alone, and a concurrency of 1 means the work can't be split
    // into stripes.
    m_params.feature_mask = 1;
    m_params.max_concurrency = 1;
    ASSERT_TRUE(run(frame));
    EXPECT_EQ(m_state->counters().set_list_builds, 2u);
    ASSERT_EQ(m_state->function_sets().size(), 1u);
    EXPECT_EQ(m_state->function_sets()[0].required_features, img_filter::cpu_feature_portable);
    EXPECT_EQ(m_state->pool().effective_concurrency(), 1u);
    EXPECT_FALSE(m_state->can_split());

    // 0 stands for the default in both fields: the detected CPU features and the pool's own
    // concurrency.
    m_params.feature_mask = 0;
    m_params.max_concurrency = 0;
    ASSERT_TRUE(run(frame));
    EXPECT_EQ(m_state->counters().set_list_builds, 3u);
    EXPECT_EQ(m_state->active_feature_mask(), detected);
    EXPECT_EQ(m_state->pool().effective_concurrency(), m_state->pool().default_concurrency());

    ASSERT_TRUE(run(frame));
    EXPECT_EQ(m_state->counters().set_list_builds, 3u);
    // Four runs and three set lists, but one search: a new feature mask does not discard the
    // cached step.
    EXPECT_EQ(m_state->counters().table_searches, 1u);
}

TEST_F(TransformState, GammaTablesAreBuiltOncePerGammaAndNeverForNaN)
{
    const auto& first = m_state->get_lut_context(1.0f);
    EXPECT_EQ(m_state->counters().lut_builds, 1u);
    m_state->get_lut_context(1.0f);
    EXPECT_EQ(m_state->counters().lut_builds, 1u);
    EXPECT_EQ(first.tables.lut8[200], 200);
    // NaN is unequal even to itself, so a plain comparison with the last gamma would rebuild the
    // tables on each call.
    m_state->get_lut_context(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(m_state->counters().lut_builds, 1u);
    const auto& half = m_state->get_lut_context(0.5f);
    EXPECT_EQ(m_state->counters().lut_builds, 2u);
    for (int i : {0, 1, 64, 128, 255}) {
        // For i = 64 the root of 64 / 255 times 255 is 127.75, cut to 127. The tolerance of 1
        // allows for another way of rounding.
        const int expected = std::clamp(static_cast<int>(std::pow(static_cast<float>(i) / 255.0f, 0.5f) * 255.0f), 0, 255);
        EXPECT_NEAR(half.tables.lut8[i], expected, 1) << i;
    }
    // The pair table follows the new byte table, not the identity of gamma 1.
    for (const int pair : {0x0000, 0x40C8, 0xC840, 0xFF01, 0xFFFF})
        EXPECT_EQ(half.pairs8.pairs[pair], half.tables.lut8[pair & 0xFF] | half.tables.lut8[pair >> 8] << 8) << pair;
}

TEST_F(TransformState, ToneMappingResetMarksTheStateForAFreshStart)
{
    m_state->reset_tonemapping(); // no work context yet: nothing happens
    EXPECT_FALSE(m_state->has_work_context());
    // Asking for the context creates it. The flag is set by hand, so the reset has something to
    // clear.
    m_state->get_work_context().tonemapping.valid = 1;
    m_state->reset_tonemapping();
    EXPECT_EQ(m_state->get_work_context().tonemapping.valid, 0);
    EXPECT_EQ(m_state->get_work_context().lut_gamma, -1.0f);
    EXPECT_EQ(m_state->get_work_context().pwl.gains[0], -1.0f);
}

TEST_F(TransformState, ScratchFailureLeavesTheFrameAndTheCacheEmpty)
{
    guarded_image frame(Y800, 32, 16);
    frame.fill_random(5);
    m_params.gamma = 0.5f;
    m_params.sharpness = 2; // the mono step takes a scratch copy then
    const std::vector<std::uint8_t> before = frame.pixels();
    {
        // The state was created before this resource, and its reservation must still fail, so the
        // memory is requested from the default in force during the run.
        failing_default_resource failing;
        EXPECT_FALSE(run(frame));
        EXPECT_FALSE(run(frame));
    }
    EXPECT_EQ(frame.pixels(), before);
    EXPECT_EQ(m_state->cached_step().inplace, nullptr);
    // Each failed run searched again, because a step whose scratch could not be reserved is not
    // kept.
    EXPECT_EQ(m_state->counters().table_searches, 2u);
    EXPECT_TRUE(run(frame)); // the next frame tries again
    EXPECT_NE(frame.pixels(), before);
}

TEST_F(TransformState, ScratchImagesComeFromTheArenaAligned)
{
    // A step without functions, used just to give the arena its 1000 bytes.
    ASSERT_TRUE(m_state->adopt_step(img_pipe::transform_step{nullptr, nullptr, {}, 1000}, {}, {}));
    const auto image = m_state->make_scratch_image(BGR3, 10, 10);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->buffer_size, 300);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image->planes[0].data) % 32, 0u);
    // The image needs 10 * 10 * 3 = 300 bytes, and the arena rounds that up to the next multiple
    // of 32. The 20 x 20 image below needs 1200 and can't fit.
    EXPECT_EQ(m_state->arena().used(), 320u);
    EXPECT_FALSE(m_state->make_scratch_image(BGR3, 20, 20).has_value());
    m_state->reset_scratch();
    EXPECT_EQ(m_state->arena().used(), 0u);
    // Adopting no step returns false and also releases the arena's memory.
    EXPECT_FALSE(m_state->adopt_step(std::nullopt, {}, {}));
    EXPECT_EQ(m_state->arena().capacity(), 0u);
}

TEST(InplaceStepScratch, EstimatesCoverTheArenaRounding)
{
    // Each size is rounded up to 32 by itself: 1 becomes 32, 33 becomes 64, while 0 and 64 stay as
    // they are.
    EXPECT_EQ(img_pipe::scratch_estimate({1, 33, 0, 64}), 32u + 64u + 0u + 64u);
    // 33 x 3 pixels: every image size is off the 32-byte grid.
    const img::img_type type = img_pipe::make_img_type(RGGB, 33, 3);
    const auto step = img_pipe::make_inplace_bayer8_step(type);
    img_pipe::scratch_arena arena;
    // Reserves exactly the step's estimate. BGR3 takes 297 bytes here, which occupy 320, so an
    // estimate that added unrounded sizes could leave the last allocation without room.
    ASSERT_TRUE(arena.reserve(step.scratch_bytes));
    for (const img::fourcc_t fourcc : {BGR3, RGGB, YU8p, YU8p})
        EXPECT_NE(arena.allocate(static_cast<std::uint64_t>(img_pipe::make_img_type(fourcc, 33, 3).buffer_size)), nullptr);
    EXPECT_NE(arena.allocate(img_filter::tonemapping_scratch_size(type)), nullptr);
}

} // namespace
