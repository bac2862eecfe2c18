#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/pixkits_work_pool.h"
#include "image_pipeline/pipe/scratch_arena.h"
#include "image_pipeline/pipe/stripes.h"
#include "image_pipeline/pipe/usable_cpus.h"
#include "image_pipeline/pipe/work_pool_ref.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using img_pipe::parallel_pixkit::job;
using img_pipe::parallel_pixkit::pixkits_work_pool;
using img_pipe::parallel_pixkit::worker_thread_pool;
using test_support::eventually;

// ---- stripe rule ----

struct stripe_case {
    // Becomes the suffix of the generated test's name, so it must be unique within the table and
    // hold only letters, digits and underscores.
    const char* name;
    std::int32_t lines;
    std::uint64_t concurrency;
    // A count of 0 means the image is not split; height and last are then 0 as well.
    std::int32_t count;
    std::int32_t height;
    // Lines in the last stripe, which takes the remainder and so may be taller than the others.
    std::int32_t last;
};

// The rows fit this reckoning: lower the count from the concurrency until lines / count is at
// least 64, then round that height down to a multiple of four. 255 lines at 4 give 63, too low; at
// 3 they give 85, cut to 84, which leaves 255 - 2 * 84 = 87 for the last stripe. Likewise 1000
// lines at 16 give 62, so 15 stripes of 66, cut to 64, with 1000 - 14 * 64 = 104 at the end.
const stripe_case k_stripe_cases[] = {
    {"below_128_lines_not_split", 127, 8, 0, 0, 0},
    {"concurrency_one_not_split", 1080, 1, 0, 0, 0},
    {"concurrency_zero_not_split", 1080, 0, 0, 0, 0},
    {"smallest_split", 128, 2, 2, 64, 64},
    {"odd_line_count_remainder_to_last", 129, 2, 2, 64, 65},
    {"search_down_from_lines_over_64", 130, 3, 2, 64, 66},
    {"few_lines_many_threads", 200, 8, 3, 64, 72},
    {"full_hd_eight", 1080, 8, 8, 132, 156},
    {"rounded_to_four_lines", 255, 4, 3, 84, 87},
    {"more_threads_than_stripes", 1000, 16, 15, 64, 104},
    {"uhd_four", 2160, 4, 4, 540, 540},
    {"minimum_height_at_high_concurrency", 4096, 64, 64, 64, 64},
    {"huge_concurrency", 4096, 1u << 20, 64, 64, 64},
};

class CalcStripes : public ::testing::TestWithParam<stripe_case> {};

TEST_P(CalcStripes, FollowsTheStripeRule)
{
    const stripe_case& c = GetParam();
    const img_pipe::stripe_layout layout = img_pipe::calc_stripes(c.lines, c.concurrency);
    EXPECT_EQ(layout.count, c.count);
    EXPECT_EQ(layout.height, c.height);
    // The checks below hold only for a split: with a count of 0 the height is 0, which would fail
    // the minimum of 64.
    if (layout.count == 0)
        return;
    // For 1080 lines in 8 stripes this is 1080 - 7 * 132 = 156. Together with the count and height
    // it shows that the stripes cover the image without a gap or overlap.
    EXPECT_EQ(c.lines - (layout.count - 1) * layout.height, c.last);
    EXPECT_EQ(layout.height % 4, 0);
    EXPECT_GE(layout.height, 64);
    EXPECT_LE(static_cast<std::uint64_t>(layout.count), c.concurrency);
}

INSTANTIATE_TEST_SUITE_P(All, CalcStripes, ::testing::ValuesIn(k_stripe_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Cuts 200 lines at a stripe height of 64. Bit 1 is expected on stripes with a line above them and
// bit 2 on stripes with a line below, so the middle stripe has both. The value 8 stands in all
// three rows and the source image carries only the read-only flag, so the stripe flags must add to
// the image's own flags and not replace them.
TEST(StripeDescriptor, FlagsSayWhichNeighbourLinesExist)
{
    std::vector<std::uint8_t> memory(std::size_t(200) * 16);
    img::img_descriptor image = img::make_img_descriptor({img::fcc::Y800, 16, 200, 3200}, memory.data());
    image.flags = img::img_flag_read_only;
    const struct {
        std::int32_t index;
        bool is_last;
        std::uint32_t flags;
        // The last stripe is given the same nominal height of 64 but must reach the image's end:
        // 200 - 2 * 64 = 72 lines.
        std::int32_t height;
    } stripes[] = {{0, false, 2 | 8, 64}, {1, false, 1 | 2 | 8, 64}, {2, true, 1 | 8, 72}};
    for (const auto& s : stripes) {
        const img::img_descriptor stripe = img_pipe::make_stripe_descriptor(image, s.index, 64, s.is_last);
        EXPECT_EQ(stripe.flags, s.flags) << "stripe " << s.index;
        EXPECT_EQ(stripe.height, s.height) << "stripe " << s.index;
        EXPECT_EQ(stripe.width, 16);
        EXPECT_EQ(stripe.buffer_size, 16 * s.height);
        // A stripe is a view into the image's own memory, not a copy: stripe 2 starts 2 * 64 * 16
        // = 2048 bytes in.
        EXPECT_EQ(stripe.planes[0].data, memory.data() + std::ptrdiff_t(s.index) * 64 * 16);
        EXPECT_EQ(stripe.planes[0].pitch, 16);
    }
}

TEST(StripeDescriptor, SubsampledPlanesAdvanceByTheirOwnLines)
{
    std::vector<std::uint8_t> memory(std::size_t(img::calc_buffer_size(img::fcc::I420, 32, 256)));
    const img::img_descriptor image = img::make_img_descriptor({img::fcc::I420, 32, 256, 0}, memory.data());
    const img::img_descriptor stripe = img_pipe::make_stripe_descriptor(image, 1, 128, true);
    EXPECT_EQ(stripe.planes[0].data, image.planes[0].data + 128 * 32);
    EXPECT_EQ(stripe.planes[1].data, image.planes[1].data + 64 * 16);
    EXPECT_EQ(stripe.planes[2].data, image.planes[2].data + 64 * 16);
    // The size covers this stripe's share of all three planes: 4096 + 2 * 1024 = 6144 bytes.
    EXPECT_EQ(stripe.buffer_size, 32 * 128 + 2 * (32 * 128 / 4));
}

// ---- striped calls ----

// Counts how often each line of a "Y800" destination was given to a stripe.
class line_counter {
public:
    // m_image points into m_memory, so m_memory has to be declared before it. The atomic members
    // keep the object from being copied or moved, which would otherwise leave that pointer at
    // another object's buffer.
    explicit line_counter(std::int32_t lines, std::int32_t width = 8)
        : m_memory(std::size_t(lines) * width), m_counts(std::size_t(lines)),
          m_image(img::make_img_descriptor({img::fcc::Y800, width, lines, lines * width}, m_memory.data()))
    {
    }

    const img::img_descriptor& image() const { return m_image; }

    void count(const img::img_descriptor& stripe)
    {
        const std::ptrdiff_t first = (stripe.planes[0].data - m_memory.data()) / m_image.planes[0].pitch;
        // Relaxed increments are enough to lose no count; the tests read the result after
        // run_striped has returned and rely on that call for the ordering.
        for (std::int32_t y = 0; y < stripe.height; ++y)
            m_counts[std::size_t(first + y)].fetch_add(1, std::memory_order_relaxed);
        m_calls.fetch_add(1, std::memory_order_relaxed);
    }

    // A count of 0 reveals a skipped line and 2 or more a line handed out twice. Meaningful only
    // once no stripe is running any more.
    bool every_line_once() const
    {
        for (const auto& c : m_counts)
            if (c.load() != 1)
                return false;
        return true;
    }
    int calls() const { return m_calls.load(); }

private:
    std::vector<std::uint8_t> m_memory;
    std::vector<std::atomic<int>> m_counts;
    std::atomic<int> m_calls{0};
    img::img_descriptor m_image;
};

// Deduces the lambda's type, which has no name to write as func_instance's template argument. The
// result is a local in each test and has to outlive the run_striped call that uses it.
template <typename F>
img_pipe::parallel_pixkit::func_instance<F> make_caller(F f)
{
    return img_pipe::parallel_pixkit::func_instance<F>(std::move(f));
}

struct flag_job_context {
    std::atomic<int> runs{0};
};

void count_job(void* context)
{
    static_cast<flag_job_context*>(context)->runs.fetch_add(1);
}

// A pool that holds a reference to a real pool made for the test.
class PoolTest : public ::testing::Test {
protected:
    // The caller receives the pool's first reference and gives it back with release(). Once no
    // work_pool_ref holds another, that release ends the pool, which is why most tests close the
    // reference's scope first.
    pixkits_work_pool* make_pool(std::uint64_t threads, const char* name = nullptr)
    {
        return new pixkits_work_pool(img_pipe::pool_create_params{.name = name, .count = threads});
    }
};

// Uses fewer workers than the 8 stripes as well as 8 of them. The counter lives for one round
// only, so a call that returned early would leave a stripe counting into a destroyed object,
// besides failing the line check.
TEST_F(PoolTest, StripedCallReturnsOnlyAfterEveryStripeRanOnce)
{
    for (const std::uint64_t workers : {1u, 3u, 8u}) {
        pixkits_work_pool* pool = make_pool(workers);
        {
            // The reference adds its own hold on the pool; the 8 is the default concurrency, which
            // the setting 0 below selects.
            img_pipe::work_pool_ref ref(true, pool, 8);
            ref.set_max_concurrency(0);
            ASSERT_EQ(ref.effective_concurrency(), 8u);
            ASSERT_TRUE(ref.can_split());
            for (int round = 0; round < 20; ++round) {
                line_counter lines(1080);
                auto caller = make_caller([&](const img::img_descriptor& dst, const img::img_descriptor&) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200)); // let slow stripes finish last
                    lines.count(dst);
                });
                ref.run_striped(caller, lines.image(), lines.image());
                ASSERT_TRUE(lines.every_line_once()) << workers << " workers, round " << round;
                ASSERT_EQ(lines.calls(), 8) << workers << " workers, round " << round;
            }
        }
        pool->release();
    }
}

// Blocks the workers of a pool in jobs of their own until released.
struct worker_hold {
    std::atomic<int> holding{0};
    std::atomic<bool> released{false};
};

// Reports its arrival before it waits, so the test can tell that a worker is really occupied. The
// 60 s limit lets a failed test end instead of blocking the pool's shutdown forever.
void hold_worker_until_released(void* context)
{
    auto& hold = *static_cast<worker_hold*>(context);
    hold.holding.fetch_add(1);
    (void)eventually([&] { return hold.released.load(); }, 60s);
}

// A call must not depend on a worker becoming free: the jobs it queued are still waiting when it
// has done all 4 stripes itself. It has to take them back and return, and the released workers
// must not find them later.
TEST_F(PoolTest, CallerRunsEveryStripeItselfWhileAllWorkersAreBusy)
{
    for (const std::uint64_t workers : {1u, 2u}) {
        pixkits_work_pool* pool = make_pool(workers);
        worker_hold hold;
        // One holding job per worker. Since each job blocks the worker that takes it, a holding
        // count equal to the number of workers means that none is left over.
        const std::vector<job> holds(workers, job{&hold, hold_worker_until_released});
        ASSERT_TRUE(pool->submit(holds.data(), holds.size()));
        ASSERT_TRUE(
            eventually([&] { return hold.holding.load() == static_cast<int>(workers); }, 30s));

        line_counter lines(1080);
        std::atomic<int> off_caller{0};
        std::atomic<bool> returned{false};
        {
            img_pipe::work_pool_ref ref(true, pool, 4);
            ref.set_max_concurrency(0);
            // Runs the call on a thread of its own, so the test can notice a call that never
            // returns. Being declared after ref, the thread is joined before the reference goes
            // away.
            std::jthread caller_thread([&] {
                const auto me = std::this_thread::get_id();
                auto caller = make_caller([&](const img::img_descriptor& dst, const img::img_descriptor&) {
                    off_caller += std::this_thread::get_id() == me ? 0 : 1;
                    lines.count(dst);
                });
                ref.run_striped(caller, lines.image(), lines.image());
                returned = true;
            });
            // Waiting for the held workers would never end: release them only
            // when the call failed to return on its own.
            const bool returned_while_held = eventually([&] { return returned.load(); }, 30s);
            // Must come before the scope ends: the jthread joins there, and a call stuck behind
            // the held workers could not finish until they are let go.
            hold.released = true;
            EXPECT_TRUE(returned_while_held) << workers << " workers";
        }
        // The pool still serves jobs; once a job queued after the call has
        // run (in order, for one worker), no withdrawn job ran a stripe again.
        flag_job_context after;
        const job count_once{&after, count_job};
        ASSERT_TRUE(pool->submit(&count_once, 1));
        EXPECT_TRUE(eventually([&] { return after.runs.load() == 1; }, 30s)) << workers << " workers";
        EXPECT_TRUE(lines.every_line_once()) << workers << " workers";
        EXPECT_EQ(lines.calls(), 4) << workers << " workers";
        EXPECT_EQ(off_caller.load(), 0) << workers << " workers";
        pool->release();
    }
}

// The only worker takes a stripe and holds it until the test lets it go; the
// caller, done with every other stripe, must wait for it.
TEST_F(PoolTest, CallerWaitsForTheStripeAWorkerStarted)
{
    pixkits_work_pool* pool = make_pool(1);
    {
        img_pipe::work_pool_ref ref(true, pool, 8);
        ref.set_max_concurrency(0);
        line_counter lines(1080);
        std::atomic<bool> worker_in_stripe{false};
        std::atomic<bool> worker_released{false};
        std::atomic<int> caller_stripes{0};
        std::atomic<bool> returned{false};
        std::atomic<bool> complete_on_return{false};
        std::jthread caller_thread([&] {
            const auto me = std::this_thread::get_id();
            auto caller = make_caller([&](const img::img_descriptor& dst, const img::img_descriptor&) {
                if (std::this_thread::get_id() != me) {
                    worker_in_stripe = true;
                    (void)eventually([&] { return worker_released.load(); }, 60s);
                } else if (caller_stripes.load() == 0) {
                    // Leaves the worker time to claim a stripe of its own.
                    (void)eventually([&] { return worker_in_stripe.load(); }, 30s);
                }
                lines.count(dst);
                if (std::this_thread::get_id() == me)
                    caller_stripes.fetch_add(1);
            });
            ref.run_striped(caller, lines.image(), lines.image());
            // Taken on the calling thread right after the return, so it shows the state the call
            // left behind and not one reached later.
            complete_on_return = lines.every_line_once();
            returned = true;
        });
        // Seven finished stripes mean the caller has nothing left to run and can only be waiting
        // for the eighth.
        ASSERT_TRUE(eventually([&] { return caller_stripes.load() == 7; }, 30s));
        EXPECT_TRUE(worker_in_stripe.load());
        // Here the full 50 ms should pass without a return; a call that did not wait for the
        // worker would normally show up within that time.
        EXPECT_FALSE(eventually([&] { return returned.load(); }, 50ms))
            << "returned while a stripe still ran";
        worker_released = true;
        caller_thread.join();
        EXPECT_TRUE(complete_on_return.load());
        EXPECT_EQ(lines.calls(), 8);
    }
    pool->release();
}

// Three separate reasons keep an image whole: fewer than 128 lines, a concurrency of 1, and source
// and destination of different heights. In the last case 256 lines at 4 would otherwise make four
// stripes of 64, but the source has no matching rows for them.
TEST_F(PoolTest, WholeImagesRunOnceOnTheCallingThread)
{
    pixkits_work_pool* pool = make_pool(2);
    {
        img_pipe::work_pool_ref ref(true, pool, 4);
        ref.set_max_concurrency(4);
        line_counter small(127), tall(256);
        const struct {
            const char* name;
            const img::img_descriptor* dst;
            const img::img_descriptor* src;
            std::uint64_t concurrency;
        } cases[] = {
            {"too_few_lines", &small.image(), &small.image(), 4},
            {"concurrency_one", &tall.image(), &tall.image(), 1},
            {"heights_differ", &tall.image(), &small.image(), 4},
        };
        for (const auto& c : cases) {
            ref.set_max_concurrency(c.concurrency);
            // Plain variables are enough because the lambda is expected to run on this thread
            // only.
            int calls = 0;
            std::int32_t height = 0;
            std::thread::id where;
            auto caller = make_caller([&](const img::img_descriptor& dst, const img::img_descriptor&) {
                ++calls;
                height = dst.height;
                where = std::this_thread::get_id();
            });
            ref.run_striped(caller, *c.dst, *c.src);
            EXPECT_EQ(calls, 1) << c.name;
            EXPECT_EQ(height, c.dst->height) << c.name;
            EXPECT_EQ(where, std::this_thread::get_id()) << c.name;
        }
    }
    pool->release();
}

// A pool whose jobs never run: stands for a pool without threads, one that
// is stopping, or one whose workers never get a CPU.
class idle_pool final : public worker_thread_pool {
public:
    idle_pool(std::uint64_t threads, bool accepts) : m_threads(threads), m_accepts(accepts) {}
    void add_ref() noexcept override { ++refs; }
    void release() noexcept override { --refs; }
    // Counts refused attempts too, so a test can tell a pool that was asked and said no from one
    // that was never asked.
    bool submit(const job* jobs, std::uint64_t count) override
    {
        ++submits;
        if (m_accepts)
            queued.insert(queued.end(), jobs, jobs + count);
        return m_accepts;
    }
    // Removes by context address and returns how many jobs went, the same contract the real pool
    // is tested for further down.
    std::uint64_t withdraw(const void* context) noexcept override
    {
        ++withdraws;
        return std::erase_if(queued, [context](const job& j) { return j.context == context; });
    }
    std::uint64_t thread_count() const noexcept override { return m_threads; }

    // Starts at 1 for the test's own hold; the count must be back at 1 when the reference is gone.
    int refs = 1;
    int submits = 0;
    int withdraws = 0;
    std::vector<job> queued;

private:
    std::uint64_t m_threads;
    bool m_accepts;
};

// With 1080 lines at concurrency 4 there are 4 stripes, 3 of them past the caller's own. Jobs are
// the smaller of that and the worker count: 2 workers get 2 jobs, 16 get 3. Without threads
// nothing is submitted, and after a refusal there is nothing to withdraw.
TEST(WorkPoolRef, CallingThreadRunsTheStripesWhenNoWorkerCan)
{
    const struct {
        const char* name;
        std::uint64_t threads;
        bool accepts;
        int submits;
        std::uint64_t jobs_submitted; // one per worker, never more than the stripes past the caller's
    } cases[] = {
        {"pool_without_threads", 0, true, 0, 0},
        {"stopping_pool", 2, false, 1, 0},
        {"workers_that_never_run", 2, true, 1, 2},
        {"more_workers_than_stripes", 16, true, 1, 3},
    };
    for (const auto& c : cases) {
        idle_pool pool(c.threads, c.accepts);
        std::uint64_t jobs_submitted = 0;
        {
            img_pipe::work_pool_ref ref(true, &pool, 4);
            EXPECT_EQ(pool.refs, 2) << c.name;
            ref.set_max_concurrency(0);
            line_counter lines(1080);
            auto caller = make_caller([&](const img::img_descriptor& dst, const img::img_descriptor&) {
                // Read from inside the stripe because the queue is empty again after the call. The
                // value left over is the last stripe's, so the jobs must still be queued at that
                // point.
                jobs_submitted = pool.queued.size();
                lines.count(dst);
            });
            ref.run_striped(caller, lines.image(), lines.image());
            EXPECT_TRUE(lines.every_line_once()) << c.name;
            EXPECT_EQ(lines.calls(), 4) << c.name;
            EXPECT_EQ(pool.submits, c.submits) << c.name;
            EXPECT_EQ(jobs_submitted, c.jobs_submitted) << c.name;
            EXPECT_TRUE(pool.queued.empty()) << c.name << ": no job outlives the call";
            EXPECT_EQ(pool.withdraws, c.jobs_submitted != 0 ? 1 : 0) << c.name;
        }
        EXPECT_EQ(pool.refs, 1) << c.name << ": the reference is released";
    }
}

// The setting 0 means the default given at construction, here 6; another value is used as it
// stands. Without a default, the number of usable CPUs decides, up to the cap.
TEST(WorkPoolRef, ConcurrencyFollowsTheSettingAndItsDefault)
{
    idle_pool pool(2, true);
    img_pipe::work_pool_ref ref(true, &pool, 6);
    EXPECT_EQ(ref.effective_concurrency(), 1u) << "1 until the first transform";
    EXPECT_FALSE(ref.can_split());
    ref.set_max_concurrency(1);
    EXPECT_FALSE(ref.can_split());
    ref.set_max_concurrency(0);
    EXPECT_EQ(ref.effective_concurrency(), 6u);
    ref.set_max_concurrency(3);
    EXPECT_EQ(ref.effective_concurrency(), 3u);

    img_pipe::work_pool_ref automatic(true, &pool, std::nullopt);
    EXPECT_EQ(automatic.default_concurrency(), img_pipe::default_worker_count(img_pipe::usable_cpu_count()));
    // Without a pool the setting alone does not allow a split: 256 lines at 4 would make four
    // stripes, yet the function is called once for the whole image.
    img_pipe::work_pool_ref none(true, nullptr, 4);
    none.set_max_concurrency(4);
    EXPECT_FALSE(none.can_split());
    line_counter lines(256);
    auto caller = make_caller([&](const img::img_descriptor& dst, const img::img_descriptor&) { lines.count(dst); });
    none.run_striped(caller, lines.image(), lines.image());
    EXPECT_EQ(lines.calls(), 1);
}

// An exception leaving a worker thread would end the process, and one leaving the caller's stripe
// would abandon the others. Each stripe counts its lines before it throws, so the full count shows
// that a failure stops neither the rest nor the wait for them.
TEST_F(PoolTest, ThrowingStripesAreCaughtOnEveryThreadAndAllRun)
{
    pixkits_work_pool* pool = make_pool(2);
    {
        img_pipe::work_pool_ref ref(true, pool, 4);
        ref.set_max_concurrency(0);
        line_counter lines(1080);
        // Every stripe throws, on whichever thread it runs: the caller's or a worker's.
        auto caller = make_caller([&](const img::img_descriptor& dst, const img::img_descriptor&) {
            lines.count(dst);
            throw std::runtime_error("stripe fails");
        });
        ref.run_striped(caller, lines.image(), lines.image());
        EXPECT_TRUE(lines.every_line_once());
    }
    pool->release();
}

void throwing_job(void*)
{
    throw std::runtime_error("job fails");
}

// With a single worker, a count job placed after each throwing one runs only if that same worker
// survived. Two runs therefore prove it survived both positions tested.
TEST_F(PoolTest, ThrowingJobIsCaughtAndTheWorkerGoesOn)
{
    pixkits_work_pool* pool = make_pool(1);
    flag_job_context context;
    const job jobs[] = {{nullptr, throwing_job}, {&context, count_job}, {nullptr, throwing_job}, {&context, count_job}};
    ASSERT_TRUE(pool->submit(jobs, 4));
    EXPECT_TRUE(eventually([&] { return context.runs.load() == 2; }, 30s));
    pool->release();
}

// Records the order in which jobs ran.
struct withdraw_order_log {
    std::mutex mutex;
    std::vector<int> order;
};

// The address of this object is the job's context, so it is also what withdraw matches on. The log
// is borrowed and must outlive the jobs.
struct withdraw_tagged_job {
    withdraw_order_log* log = nullptr;
    int tag = 0;
};

void log_withdraw_tag(void* context)
{
    auto& tagged = *static_cast<withdraw_tagged_job*>(context);
    std::lock_guard lock(tagged.log->mutex);
    tagged.log->order.push_back(tagged.tag);
}

// The only worker is held first, so none of the six queued jobs can start before the withdrawal.
// The jobs to take back alternate with those to keep, which shows that removal from the middle
// leaves the others in order; a tag 0 in the log would be a withdrawn job that ran.
TEST_F(PoolTest, WithdrawTakesBackOnlyTheUnstartedJobsOfOneContext)
{
    pixkits_work_pool* pool = make_pool(1);
    worker_hold hold;
    const job held{&hold, hold_worker_until_released};
    ASSERT_TRUE(pool->submit(&held, 1));
    ASSERT_TRUE(eventually([&] { return hold.holding.load() == 1; }, 30s));

    withdraw_order_log log;
    withdraw_tagged_job taken{&log, 0};
    withdraw_tagged_job kept[] = {{&log, 1}, {&log, 2}, {&log, 3}};
    const job queue[] = {{&taken, log_withdraw_tag}, {&kept[0], log_withdraw_tag},
                         {&taken, log_withdraw_tag}, {&kept[1], log_withdraw_tag},
                         {&taken, log_withdraw_tag}, {&kept[2], log_withdraw_tag}};
    ASSERT_TRUE(pool->submit(queue, std::size(queue)));
    // The holding job has left the queue already, so withdrawing finds nothing and does not wait
    // for it either.
    EXPECT_EQ(pool->withdraw(&hold), 0u) << "a running job is not withdrawn";
    EXPECT_EQ(pool->withdraw(&taken), 3u);
    EXPECT_EQ(pool->withdraw(&taken), 0u);
    hold.released = true;

    // The single worker runs in order: once the sentinel ran, every job
    // queued before it has.
    flag_job_context sentinel;
    const job last{&sentinel, count_job};
    ASSERT_TRUE(pool->submit(&last, 1));
    ASSERT_TRUE(eventually([&] { return sentinel.runs.load() == 1; }, 30s));
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
    }
    pool->release();
}

// Shared by all the jobs of the drain test. The pool pointer is used by jobs while release() is
// still under way on the test's thread, which works because that call waits for the workers.
struct drain_context {
    pixkits_work_pool* pool = nullptr;
    std::atomic<int> runs{0};
    std::atomic<int> refused_submits{0};
    std::atomic<bool> saw_stopping{false};
};

// Holds the only worker until the pool is being destroyed, so that every
// job queued behind it runs during the drain.
void hold_until_stopping(void* context)
{
    auto& c = *static_cast<drain_context*>(context);
    c.saw_stopping = eventually([&] { return c.pool->stopping(); }, 30s);
}

// Runs only after the first job has seen the pool stopping, so its submit is expected to be
// refused. Its own run is counted separately from the refusal.
void submit_during_drain(void* context)
{
    auto& c = *static_cast<drain_context*>(context);
    const job again{context, count_job};
    if (!c.pool->submit(&again, 1))
        c.refused_submits.fetch_add(1);
    c.runs.fetch_add(1);
}

void count_drain_job(void* context)
{
    static_cast<drain_context*>(context)->runs.fetch_add(1);
}

// The order of the jobs carries the test: the first blocks the worker until release() has begun,
// so the rest are certain to run during the drain. The 11 runs are the ten counting jobs plus the
// submitting one; the holding job does not count itself.
TEST_F(PoolTest, JobsQueuedBeforeDestructionStillRunAndLaterSubmitsFail)
{
    drain_context context;
    context.pool = make_pool(1);
    std::vector<job> jobs{{&context, hold_until_stopping}};
    for (int i = 0; i < 10; ++i)
        jobs.push_back({&context, count_drain_job});
    jobs.push_back({&context, submit_during_drain});
    ASSERT_TRUE(context.pool->submit(jobs.data(), jobs.size()));
    // The context is a local, so the checks below and its destruction depend on this call having
    // joined the worker.
    context.pool->release(); // returns once the workers have drained the queue
    EXPECT_TRUE(context.saw_stopping.load());
    EXPECT_EQ(context.runs.load(), 11);
    EXPECT_EQ(context.refused_submits.load(), 1);
}

// The context is the counter itself, so many copies of one job can be queued with no further
// storage.
void count_atomically(void* context)
{
    static_cast<std::atomic<std::uint64_t>*>(context)->fetch_add(1);
}

// Pools end while their workers race for single jobs from two submitters, as
// pipelines hand in stripes: each end must wake every worker, asleep or not,
// run what was accepted and join them all. A worker left asleep hangs the
// release, and with it the unload of the producer.
TEST_F(PoolTest, PoolsEndWhileTheirWorkersRaceForSingleJobs)
{
    std::atomic<std::uint64_t> ran{0};
    std::uint64_t accepted = 0;
    const job one{&ran, count_atomically};
    for (int round = 0; round < 100; ++round) {
        auto* pool = make_pool(4);
        // Counts the submits accepted in this round. It can be compared only after both submitters
        // are joined, which the end of the inner scope does; no submit can then overlap the
        // release.
        std::atomic<std::uint64_t> taken{0};
        {
            std::vector<std::jthread> submitters;
            for (int s = 0; s < 2; ++s)
                submitters.emplace_back([&] {
                    for (int i = 0; i < 100; ++i)
                        if (pool->submit(&one, 1))
                            taken.fetch_add(1);
                });
        }
        pool->release();
        accepted += taken.load();
        // Both totals run on over the rounds, up to 200 jobs in each. A job lost in one shutdown
        // shows at once, and the message names its round.
        ASSERT_EQ(ran.load(), accepted) << "round " << round;
    }
}

// Takes the hardware count as an argument, so the rule is the same on any machine. An explicit
// count wins even over fewer CPUs (12 on 2). Otherwise the smaller of the hardware count and the
// limit is used: 32 become 16, a max of 2 turns 8 into 2, and a max of 20 cannot raise 8. An
// unknown hardware count of 0 gives no threads.
TEST(PixkitsPool, ThreadCountFollowsTheParameters)
{
    const struct {
        const char* name;
        img_pipe::pool_create_params params;
        std::uint64_t hardware;
        std::uint64_t threads;
    } cases[] = {
        {"explicit_count", {.count = 3}, 8, 3},
        {"explicit_count_beyond_hardware", {.count = 12}, 2, 12},
        {"automatic", {}, 8, 8},
        {"automatic_bounded_by_16", {}, 32, 16},
        {"automatic_bounded_by_max", {.max = 2}, 8, 2},
        {"max_above_hardware", {.max = 20}, 8, 8},
        {"unknown_hardware", {}, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixkits_work_pool::thread_count_for(c.params, c.hardware), c.threads) << c.name;
}

// Linux keeps at most 15 characters of a thread name, which is what 13 characters, the colon and a
// one-digit index add up to.
TEST(PixkitsPool, NamePrefixIsCutTo13Characters)
{
    EXPECT_EQ(pixkits_work_pool::name_prefix_for(nullptr), "");
    EXPECT_EQ(pixkits_work_pool::name_prefix_for("pixkits"), "pixkits:");
    EXPECT_EQ(pixkits_work_pool::name_prefix_for("abcdefghijklm"), "abcdefghijklm:");
    EXPECT_EQ(pixkits_work_pool::name_prefix_for("abcdefghijklmnopqrstuvwxyz"), "abcdefghijklm:");
}

struct name_job_context {
    std::mutex mutex;
    std::vector<std::string> names;
};

void record_thread_name(void* context)
{
    auto& c = *static_cast<name_job_context*>(context);
    // The system call needs room for at least 16 bytes, the terminating zero included.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(c.mutex);
    c.names.emplace_back(name);
}

// Which worker takes which job is open, and one may take all three, so the test accepts either
// name and does not ask to see both.
TEST_F(PoolTest, WorkersAreNamedAfterThePrefixAndTheirIndex)
{
    pixkits_work_pool* pool = make_pool(2, "pixkits");
    name_job_context context;
    const job jobs[] = {{&context, record_thread_name}, {&context, record_thread_name}, {&context, record_thread_name}};
    ASSERT_TRUE(pool->submit(jobs, 3));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(context.mutex);
        return context.names.size() == 3;
    }));
    pool->release();
    // Read without the lock because release() has joined the workers that wrote the names.
    for (const auto& name : context.names)
        EXPECT_TRUE(name == "pixkits:0" || name == "pixkits:1") << name;
}

// Each get hands out a reference of its own, which is why both results are released although they
// are the same pool.
TEST(DefaultWorkPool, SlotReleaseKeepsThePoolForItsHolders)
{
    worker_thread_pool* first = img_pipe::parallel_pixkit::get_default_work_pool();
    worker_thread_pool* again = img_pipe::parallel_pixkit::get_default_work_pool();
    EXPECT_EQ(first, again);
    EXPECT_GT(first->thread_count(), 0u);
    again->release();

    img_pipe::parallel_pixkit::set_default_work_pool(nullptr);
    // The slot let go; the holder's reference keeps the threads running.
    flag_job_context context;
    const job work{&context, count_job};
    ASSERT_TRUE(first->submit(&work, 1));
    EXPECT_TRUE(eventually([&] { return context.runs.load() == 1; }, 30s));
    // The first pool is still held here, so its address cannot be reused and a different pointer
    // really means a new pool.
    worker_thread_pool* second = img_pipe::parallel_pixkit::get_default_work_pool();
    EXPECT_NE(second, first);
    first->release();
    second->release();
}

// ---- several transform states on one pool ----

TEST_F(PoolTest, FourThreadsShareOnePoolWithStripedCalls)
{
    // Fewer workers than callers, and as many as the largest call has stripes
    // past its caller's.
    for (const std::uint64_t workers : {1u, 4u}) {
        pixkits_work_pool* pool = make_pool(workers, "pixtest");
        std::atomic<int> failures{0};
        std::atomic<int> calls{0};
        // A fixed amount of work: enough rounds that the four callers' stripes
        // interleave on the workers many times, whatever the machine's speed.
        constexpr int k_states = 4;
        constexpr int k_rounds = 100;
        std::vector<std::jthread> states;
        for (int t = 0; t < k_states; ++t) {
            states.emplace_back([&, t] {
                // Gives the four callers concurrencies of 2 to 5. The largest call has 4 stripes
                // past its caller's, which is where the 4 workers come from. Each thread has its
                // own reference, dropped when the thread ends.
                img_pipe::work_pool_ref ref(true, pool, 2 + t);
                ref.set_max_concurrency(0);
                const std::int32_t lines_per_image[] = {128, 200, 1080, 255};
                for (int round = 0; round < k_rounds; ++round) {
                    // The offset t has the callers work on different heights in the same round, so
                    // stripe counts differ between calls that overlap.
                    line_counter lines(lines_per_image[(round + t) % 4]);
                    auto caller = make_caller(
                        [&](const img::img_descriptor& dst, const img::img_descriptor&) { lines.count(dst); });
                    ref.run_striped(caller, lines.image(), lines.image());
                    if (!lines.every_line_once())
                        failures.fetch_add(1);
                    calls.fetch_add(1);
                }
            });
        }
        // Must come before the release: the threads still use the raw pool pointer, and their
        // references are gone only after the join.
        states.clear(); // joins
        pool->release();
        EXPECT_EQ(failures.load(), 0) << workers << " workers";
        EXPECT_EQ(calls.load(), k_states * k_rounds) << workers << " workers";
    }
}

// ---- scratch arena ----

TEST(ScratchArena, HandsOutRoundedAlignedPiecesUntilFull)
{
    img_pipe::scratch_arena arena;
    ASSERT_TRUE(arena.reserve(100));
    auto* start = static_cast<std::uint8_t*>(arena.allocate(1));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % 32, 0u);
    EXPECT_EQ(arena.used(), 32u);
    EXPECT_EQ(arena.allocate(70), nullptr) << "needs 96: 32 + 96 > 100";
    EXPECT_EQ(arena.used(), 32u);
    const auto [piece, size] = arena.allocate_with_size(64);
    EXPECT_EQ(piece, start + 32);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(arena.allocate_with_size(1), (std::pair<void*, std::uint64_t>{nullptr, 0}));
    // A request for nothing gets no pointer, so null here does not mean that the arena is full.
    EXPECT_EQ(arena.allocate(0), nullptr);

    // Same capacity: the block stays and the arena is empty again.
    ASSERT_TRUE(arena.reserve(100));
    EXPECT_EQ(arena.used(), 0u);
    // Getting the same address again shows that the block was reused, and that pieces handed out
    // before the reserve must no longer be used.
    EXPECT_EQ(arena.allocate(32), start);
    arena.reset();
    // Adding 31 to the largest 64-bit value before rounding would wrap round to 30 and give a size
    // of 0, which would seem to fit.
    EXPECT_EQ(arena.allocate(~std::uint64_t{0}), nullptr) << "a huge request neither wraps nor fits";

    ASSERT_TRUE(arena.reserve(0));
    EXPECT_EQ(arena.capacity(), 0u);
    EXPECT_EQ(arena.allocate(1), nullptr);
}

// Exact multiples of 32 stay as they are and 0 stays 0, while 33 already needs a second granule.
TEST(ScratchArena, RoundsUpToTheGranule)
{
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {1, 32}, {31, 32}, {32, 32}, {33, 64}, {96, 96}};
    for (const auto& [size, rounded] : cases)
        EXPECT_EQ(img_pipe::scratch_arena::round_up(size), rounded) << size;
}

} // namespace
