#include <cstdint>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include "image_pipeline/pipe/pixkits_work_pool.h"
#include "image_pipeline/pipe/usable_cpus.h"
#include "image_pipeline/pipe/work_pool_ref.h"

namespace {

using img_pipe::parallel_pixkit::pixkits_work_pool;

// Restricts the calling thread to some of the CPUs it may use now and gives
// it its whole set back at the end. Threads it starts meanwhile inherit the
// restriction.
class affinity_guard {
public:
    affinity_guard() { m_ok = ::sched_getaffinity(0, sizeof m_saved, &m_saved) == 0; }
    ~affinity_guard()
    {
        if (m_ok)
            (void)::sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    affinity_guard(const affinity_guard&) = delete;
    affinity_guard& operator=(const affinity_guard&) = delete;

    std::vector<int> allowed() const
    {
        std::vector<int> cpus;
        for (int cpu = 0; m_ok && cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &m_saved))
                cpus.push_back(cpu);
        }
        return cpus;
    }

    bool restrict_to(const std::vector<int>& cpus) const
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int cpu : cpus)
            CPU_SET(cpu, &set);
        return ::sched_setaffinity(0, sizeof set, &set) == 0;
    }

private:
    cpu_set_t m_saved{};
    bool m_ok = false;
};

TEST(UsableCpus, DefaultWorkersAreTheUsableCpusUpToTheCap)
{
    const struct {
        std::uint64_t usable;
        std::uint64_t workers;
    } cases[] = {{0, 0}, {1, 1}, {6, 6}, {img_pipe::k_default_worker_cap, img_pipe::k_default_worker_cap},
                 {64, img_pipe::k_default_worker_cap}};
    for (const auto& c : cases)
        EXPECT_EQ(img_pipe::default_worker_count(c.usable), c.workers) << c.usable << " usable CPUs";
    EXPECT_LT(img_pipe::k_default_worker_cap, 16u) << "the cap is below the pool's own automatic bound";
}

// A process pinned to fewer CPUs than the machine has must not start, nor
// split its frames for, more workers than it may run at once.
TEST(UsableCpus, PoolAndConcurrencyFollowTheAffinityMask)
{
    affinity_guard guard;
    const std::vector<int> allowed = guard.allowed();
    ASSERT_FALSE(allowed.empty()) << "the thread's affinity mask cannot be read";

    ASSERT_TRUE(guard.restrict_to({allowed.front()}));
    EXPECT_EQ(img_pipe::usable_cpu_count(), 1u);
    {
        auto* pool = new pixkits_work_pool(img_pipe::pool_create_params{});
        EXPECT_EQ(pool->thread_count(), 1u);
        img_pipe::work_pool_ref ref(true, pool, std::nullopt);
        EXPECT_EQ(ref.default_concurrency(), 1u);
        ref.set_max_concurrency(0);
        EXPECT_FALSE(ref.can_split()) << "one usable CPU: the frame is converted whole";
        pool->release();
    }

    if (allowed.size() < 2)
        return; // the two-CPU case needs two CPUs to pin to
    ASSERT_TRUE(guard.restrict_to({allowed[0], allowed[1]}));
    EXPECT_EQ(img_pipe::usable_cpu_count(), 2u);
    auto* pool = new pixkits_work_pool(img_pipe::pool_create_params{});
    EXPECT_EQ(pool->thread_count(), 2u);
    img_pipe::work_pool_ref ref(true, pool, std::nullopt);
    EXPECT_EQ(ref.default_concurrency(), 2u);
    pool->release();
}

} // namespace
