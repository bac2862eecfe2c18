#include "image_pipeline/pipe/work_pool_ref.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <vector>

#include "gds_helper/log.h"
#include "image_pipeline/pipe/pixkits_work_pool.h"
#include "image_pipeline/pipe/sleeping_countdown.h"
#include "image_pipeline/pipe/stripes.h"
#include "image_pipeline/pipe/usable_cpus.h"

namespace img_pipe {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;

// Lives on the caller's stack for one striped call. Stripes go to whoever
// claims them first, the caller or a job; the caller returns only after every
// job it handed to the pool has either ended or been withdrawn.
struct stripe_run {
    parallel_pixkit::func_caller* caller = nullptr;
    img::img_descriptor dst;
    img::img_descriptor src;
    stripe_layout layout;
    std::atomic<std::int32_t> next_stripe{0};
    sleeping_countdown jobs_out; // jobs handed to the pool, not yet ended or withdrawn
};

// Enough for 4K frames at any concurrency (stripes are at least 64 lines).
constexpr std::size_t k_stack_jobs = 64;

void run_one_stripe(stripe_run& run, std::int32_t index) noexcept
{
    const bool is_last = index == run.layout.count - 1;
    const img::img_descriptor dst = make_stripe_descriptor(run.dst, index, run.layout.height, is_last);
    const img::img_descriptor src = make_stripe_descriptor(run.src, index, run.layout.height, is_last);
    // An escaping exception would take the caller out of the call while jobs
    // still use its run, or end a job before it counts itself off and leave
    // the caller waiting for ever.
    try {
        run.caller->call(dst, src);
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::err, k_log, "A striped image operation failed on stripe {}: {}", index, e.what());
    } catch (...) {
        BRUMO_LOG(spdlog::level::err, k_log,
                  "A striped image operation failed on stripe {} with an unknown exception.", index);
    }
}

// Runs stripes until none is left to claim. A thread that is held up (by
// another process on its CPU) holds up only the stripe it runs: the others
// go to whoever gets to them.
void run_claimed_stripes(stripe_run& run) noexcept
{
    for (;;) {
        const std::int32_t index = run.next_stripe.fetch_add(1, std::memory_order_relaxed);
        if (index >= run.layout.count)
            return;
        run_one_stripe(run, index);
    }
}

void stripe_job(void* context)
{
    auto& run = *static_cast<stripe_run*>(context);
    run_claimed_stripes(run);
    // The last touch of the run. Releases the stripes' writes (streaming
    // stores included, which the kernels fence) to the caller.
    run.jobs_out.count_down();
}

// Jobs for the stripes the caller may not get to itself: one per worker at
// most, as a job runs stripes until none is left.
std::uint64_t helper_jobs_for(const stripe_layout& layout, std::uint64_t workers) noexcept
{
    return std::min(static_cast<std::uint64_t>(layout.count - 1), workers);
}

// Submitted in one call; the job array lives only for the call, on the stack
// for the usual counts.
bool submit_stripe_jobs(parallel_pixkit::worker_thread_pool& pool, stripe_run& run, std::uint64_t count)
{
    const parallel_pixkit::job job{&run, stripe_job};
    if (count <= k_stack_jobs) {
        std::array<parallel_pixkit::job, k_stack_jobs> jobs;
        jobs.fill(job);
        return pool.submit(jobs.data(), count);
    }
    const std::vector<parallel_pixkit::job> jobs(count, job);
    return pool.submit(jobs.data(), count);
}

void call_whole(parallel_pixkit::func_caller& caller, const img::img_descriptor& dst, const img::img_descriptor& src)
{
    caller.call(dst, src);
}

} // namespace

work_pool_ref::work_pool_ref(bool use_given_pool, parallel_pixkit::worker_thread_pool* given_pool,
                             std::optional<std::uint64_t> max_concurrency)
{
    if (use_given_pool) {
        m_pool = given_pool;
        if (m_pool != nullptr)
            m_pool->add_ref();
    } else {
        m_pool = parallel_pixkit::get_default_work_pool();
    }
    m_default_concurrency = max_concurrency ? *max_concurrency : default_worker_count(usable_cpu_count());
}

work_pool_ref::~work_pool_ref()
{
    if (m_pool != nullptr)
        m_pool->release();
}

void work_pool_ref::set_max_concurrency(std::uint64_t value) noexcept
{
    m_effective_concurrency = value != 0 ? value : m_default_concurrency;
}

void work_pool_ref::run_striped(parallel_pixkit::func_caller& caller, const img::img_descriptor& dst,
                                const img::img_descriptor& src)
{
    if (m_pool == nullptr || dst.height != src.height)
        return call_whole(caller, dst, src);
    stripe_run run;
    run.layout = calc_stripes(src.height, m_effective_concurrency);
    if (run.layout.count == 0)
        return call_whole(caller, dst, src);
    run.caller = &caller;
    run.dst = dst;
    run.src = src;

    // The caller works on the stripes rather than wait for workers that, on
    // CPUs shared with other processes, may not get to run for a while; it
    // then only waits, asleep, for the stripes the workers have started.
    const std::uint64_t jobs = helper_jobs_for(run.layout, m_pool->thread_count());
    run.jobs_out.reset(static_cast<std::uint32_t>(jobs));
    if (jobs == 0 || !submit_stripe_jobs(*m_pool, run, jobs))
        run.jobs_out.reset(0); // no worker to take them, or the pool is stopping
    run_claimed_stripes(run);
    if (run.jobs_out.left() != 0)
        run.jobs_out.count_down(static_cast<std::uint32_t>(m_pool->withdraw(&run)));
    run.jobs_out.wait();
}

} // namespace img_pipe
