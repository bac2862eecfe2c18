#include "image_pipeline/pipe/work_pool_ref.h"

#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "gds_helper/log.h"
#include "image_pipeline/pipe/pixkits_work_pool.h"
#include "image_pipeline/pipe/stripes.h"
#include "image_pipeline/pipe/usable_cpus.h"

namespace img_pipe {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;

// Lives on the caller's stack for one striped call; the caller returns only
// after every job has counted itself off.
struct stripe_run {
    parallel_pixkit::func_caller* caller = nullptr;
    img::img_descriptor dst;
    img::img_descriptor src;
    stripe_layout layout;
    std::atomic<std::uint64_t> next_stripe{0};
    std::atomic<std::int32_t> remaining{0};
    // Set by the last job after its wake-up call: its last touch of the run.
    std::atomic<bool> woken{false};
};

// Enough for 4K frames at any concurrency (stripes are at least 64 lines).
constexpr std::size_t k_stack_jobs = 64;

void run_one_stripe(stripe_run& run, std::int32_t index) noexcept
{
    const bool is_last = index == run.layout.count - 1;
    const img::img_descriptor dst = make_stripe_descriptor(run.dst, index, run.layout.height, is_last);
    const img::img_descriptor src = make_stripe_descriptor(run.src, index, run.layout.height, is_last);
    // An escaping exception would leave the stripe uncounted and its caller
    // waiting for ever.
    try {
        run.caller->call(dst, src);
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::err, k_log, "A striped image operation failed on stripe {}: {}", index, e.what());
    } catch (...) {
        BRUMO_LOG(spdlog::level::err, k_log,
                  "A striped image operation failed on stripe {} with an unknown exception.", index);
    }
}

void stripe_job(void* context)
{
    auto& run = *static_cast<stripe_run*>(context);
    const auto index = static_cast<std::int32_t>(run.next_stripe.fetch_add(1));
    run_one_stripe(run, index);
    // The release pairs with the caller's acquire: its reads of the
    // destination see every stripe's writes (streaming stores included,
    // which the kernels fence).
    if (run.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    run.remaining.notify_all();
    run.woken.store(true, std::memory_order_release);
}

void run_inline(stripe_run& run)
{
    for (std::int32_t i = 0; i < run.layout.count; ++i)
        run_one_stripe(run, i);
}

// One job per stripe, submitted in one call; the job array lives only for
// the call, on the stack for the usual stripe counts.
bool submit_stripe_jobs(parallel_pixkit::worker_thread_pool& pool, stripe_run& run)
{
    const auto count = static_cast<std::size_t>(run.layout.count);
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
    run.remaining.store(run.layout.count);

    // Without a worker to take them, queued stripes would never run and this
    // call would never return.
    if (m_pool->thread_count() == 0 || !submit_stripe_jobs(*m_pool, run))
        return run_inline(run);
    for (std::int32_t left = run.remaining.load(std::memory_order_acquire); left != 0;
         left = run.remaining.load(std::memory_order_acquire))
        run.remaining.wait(left, std::memory_order_acquire);
    // The run lives on this stack: leave only once the last job is done
    // with it, which is a few instructions after the count reached zero.
    while (!run.woken.load(std::memory_order_acquire))
        std::this_thread::yield();
}

} // namespace img_pipe
