#include "image_pipeline/pipe/pixkits_work_pool.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <sched.h>

#include "gds_helper/log.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_name.h"
#include "image_pipeline/pipe/usable_cpus.h"

namespace img_pipe::parallel_pixkit {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;
constexpr std::size_t k_reserved_jobs = 64;
constexpr std::size_t k_name_prefix_max = 13;
std::mutex g_default_mutex;                  // guards g_default_pool
worker_thread_pool* g_default_pool = nullptr; // holds one reference

// Gives up the default slot's reference when the image is unloaded (dlclose
// of the producer, or process exit): the pool's threads run code of this
// image and must be joined before it is unmapped. Defined after the slot,
// so it is destroyed before it.
struct default_pool_reaper {
    default_pool_reaper() = default;
    default_pool_reaper(const default_pool_reaper&) = delete;
    default_pool_reaper& operator=(const default_pool_reaper&) = delete;
    ~default_pool_reaper() { set_default_work_pool(nullptr); }
};
const default_pool_reaper g_default_pool_reaper;

} // namespace

pixkits_work_pool::pixkits_work_pool(const pool_create_params& params) : m_prefix(name_prefix_for(params.name))
{
    if (::sem_init(&m_pending, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "sem_init");
    m_queue.reserve(k_reserved_jobs);
    const std::uint64_t count = thread_count_for(params, usable_cpu_count());
    m_workers.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        m_workers.emplace_back([this, i] { worker_loop(i); });
    if (params.set_priority)
        set_priority(params.priority);
}

pixkits_work_pool::~pixkits_work_pool()
{
    m_stopping.store(true);
    // One wake-up per worker: each sees the flag, drains and ends.
    post_pending(m_workers.size());
    for (auto& worker : m_workers)
        worker.join();
    ::sem_destroy(&m_pending);
}

void pixkits_work_pool::post_pending(std::uint64_t count) noexcept
{
    for (std::uint64_t i = 0; i < count; ++i)
        (void)::sem_post(&m_pending); // fails only past SEM_VALUE_MAX, when workers are due anyway
}

// Sleeps at once when nothing is queued: a worker that spun or yielded here
// would, on a CPU it shares, only keep the thread it waits for (a submitter
// about to queue, or another process) from running. The submitter of a
// striped call works on its stripes itself, so a worker's wake-up latency
// costs it nothing.
void pixkits_work_pool::take_pending() noexcept
{
    while (::sem_wait(&m_pending) != 0 && errno == EINTR) {
    }
}

// Withdrawn jobs leave their posts behind; taking them back spares a worker
// a wake-up for nothing. A post that a worker already took leaves that
// worker to find the queue without the job, which it survives.
void pixkits_work_pool::take_back_pending(std::uint64_t count) noexcept
{
    for (std::uint64_t i = 0; i < count; ++i) {
        if (::sem_trywait(&m_pending) != 0)
            return;
    }
}

std::uint64_t pixkits_work_pool::thread_count_for(const pool_create_params& params, std::uint64_t hardware_threads) noexcept
{
    if (params.count != 0)
        return params.count;
    return std::min(params.max != 0 ? params.max : 16, hardware_threads);
}

std::string pixkits_work_pool::name_prefix_for(const char* name)
{
    if (name == nullptr)
        return {};
    std::string prefix(name, std::find(name, name + k_name_prefix_max, '\0'));
    return prefix + ":";
}

void pixkits_work_pool::add_ref() noexcept
{
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void pixkits_work_pool::release() noexcept
{
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool pixkits_work_pool::submit(const job* jobs, std::uint64_t count)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping.load())
            return false;
        m_queue.insert(m_queue.end(), jobs, jobs + count);
    }
    post_pending(count);
    return true;
}

std::uint64_t pixkits_work_pool::withdraw(const void* context) noexcept
{
    std::uint64_t taken = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto first = m_queue.begin() + static_cast<std::ptrdiff_t>(m_head);
        const auto of_context = [context](const job& queued) { return queued.context == context; };
        const auto kept_end = std::remove_if(first, m_queue.end(), of_context);
        taken = static_cast<std::uint64_t>(m_queue.end() - kept_end);
        m_queue.erase(kept_end, m_queue.end());
        if (m_head == m_queue.size()) {
            m_queue.clear();
            m_head = 0;
        }
    }
    take_back_pending(taken);
    return taken;
}

void pixkits_work_pool::set_priority(std::int32_t priority) noexcept
{
    for (auto& worker : m_workers) {
        int policy = 0;
        sched_param param{};
        if (::pthread_getschedparam(worker.native_handle(), &policy, &param) != 0)
            continue;
        param.sched_priority = priority;
        (void)::pthread_setschedparam(worker.native_handle(), policy, &param);
    }
}

bool pixkits_work_pool::pop_job(job& out)
{
    std::lock_guard lock(m_mutex);
    if (m_head == m_queue.size())
        return false;
    out = m_queue[m_head++];
    if (m_head == m_queue.size()) {
        m_queue.clear(); // keeps the capacity: no allocation in steady state
        m_head = 0;
    }
    return true;
}

void pixkits_work_pool::run_job(const job& work) noexcept
{
    // A job that throws must not end the process from a worker thread.
    try {
        work.function(work.context);
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::err, k_log, "A pixkits job failed: {}", e.what());
    } catch (...) {
        BRUMO_LOG(spdlog::level::err, k_log, "A pixkits job failed with an unknown exception.");
    }
}

void pixkits_work_pool::worker_loop(std::uint64_t index)
{
    gds_helper::unblock_sigbus();
    if (!m_prefix.empty())
        (void)gds_helper::set_thread_name(m_prefix + std::to_string(index % 100)); // a refused name is simply not set
    job work;
    while (!m_stopping.load()) {
        take_pending();
        if (m_stopping.load())
            break;
        if (pop_job(work))
            run_job(work);
    }
    // Jobs queued before the pool stopped still run: their submitters wait.
    while (pop_job(work))
        run_job(work);
}

worker_thread_pool* get_default_work_pool()
{
    std::lock_guard lock(g_default_mutex);
    if (g_default_pool == nullptr)
        g_default_pool = new pixkits_work_pool(pool_create_params{.name = "pixkits", .max = k_default_worker_cap});
    g_default_pool->add_ref();
    return g_default_pool;
}

void set_default_work_pool(worker_thread_pool* pool)
{
    worker_thread_pool* old = nullptr;
    {
        std::lock_guard lock(g_default_mutex);
        if (pool != nullptr)
            pool->add_ref();
        old = std::exchange(g_default_pool, pool);
    }
    // Outside the lock: the last release joins the pool's threads.
    if (old != nullptr)
        old->release();
}

} // namespace img_pipe::parallel_pixkit
