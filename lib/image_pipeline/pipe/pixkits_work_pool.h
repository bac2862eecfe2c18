#pragma once
// The pipeline's worker pool: a fixed set of threads serving one FIFO job
// queue, and the process-wide default pool ("pixkits") that every transform
// state shares. Thread-safe; destroyed by the last release(), which drains
// the queue before the threads end.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <semaphore.h>

#include "image_pipeline/pipe/worker_thread_pool.h"

namespace img_pipe::parallel_pixkit {

class pixkits_work_pool final : public worker_thread_pool {
public:
    explicit pixkits_work_pool(const pool_create_params& params);
    pixkits_work_pool(const pixkits_work_pool&) = delete;
    pixkits_work_pool& operator=(const pixkits_work_pool&) = delete;

    void add_ref() noexcept override;
    void release() noexcept override;
    bool submit(const job* jobs, std::uint64_t count) override;
    std::uint64_t withdraw(const void* context) noexcept override;
    std::uint64_t thread_count() const noexcept override { return m_workers.size(); }
    // Set once the last reference is gone; the workers are then draining.
    bool stopping() const noexcept { return m_stopping.load(); }

    // Gives every worker `priority` under its present scheduling policy;
    // failures are ignored.
    void set_priority(std::int32_t priority) noexcept;

    // Threads a pool made with these parameters starts (hardware_threads is
    // the number of CPUs the process may use, 0 when unknown).
    static std::uint64_t thread_count_for(const pool_create_params& params, std::uint64_t hardware_threads) noexcept;
    // Thread-name prefix: the name cut to 13 characters and ":", or empty.
    static std::string name_prefix_for(const char* name);

private:
    ~pixkits_work_pool() override;

    void worker_loop(std::uint64_t index);
    void post_pending(std::uint64_t count) noexcept;
    void take_pending() noexcept;
    void take_back_pending(std::uint64_t count) noexcept;
    bool pop_job(job& out);
    void run_job(const job& work) noexcept;

    std::atomic<std::int32_t> m_refs{1};
    std::atomic<bool> m_stopping{false};
    std::string m_prefix;
    std::mutex m_mutex;       // guards m_queue and m_head
    std::vector<job> m_queue; // served from m_head; emptied when all are taken
    std::size_t m_head = 0;
    // Counts queued jobs (and, at destruction, one wake-up per worker). A
    // POSIX semaphore, not std::counting_semaphore: libstdc++ 12's can leave
    // a waiter asleep while it holds a count, and the destructor's join then
    // waits for ever.
    sem_t m_pending{};
    std::vector<std::jthread> m_workers; // last: joined before the rest dies
};

// The process-wide pool with one reference for the caller; created on first
// use. Thread-safe.
worker_thread_pool* get_default_work_pool();
// Replaces the pool in the default slot (null empties it), taking a
// reference on the new one and releasing the old one. Thread-safe.
void set_default_work_pool(worker_thread_pool* pool);

} // namespace img_pipe::parallel_pixkit
