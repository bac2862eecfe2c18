#pragma once
// The interface of a worker pool that runs jobs on its threads, and the
// parameters a pool is made with. Reference counted: the release that
// reaches zero destroys the pool.

#include <cstdint>

namespace img_pipe {

struct pool_create_params {
    const char* name = nullptr; // thread-name prefix, may be null
    std::uint64_t count = 0;    // threads; 0 = automatic
    std::uint64_t max = 0;      // bound of the automatic count; 0 = 16
    std::int32_t priority = 0;
    bool set_priority = false;  // apply `priority` once the threads run
};

namespace parallel_pixkit {

// One unit of work: `function(context)`.
struct job {
    void* context = nullptr;
    void (*function)(void* context) = nullptr;
};

class worker_thread_pool {
public:
    virtual ~worker_thread_pool() = default;
    virtual void add_ref() noexcept = 0;
    virtual void release() noexcept = 0;
    // Queues the jobs in order; false (nothing queued) when the pool is
    // stopping. Thread-safe.
    virtual bool submit(const job* jobs, std::uint64_t count) = 0;
    // Takes back the queued jobs of `context` that no thread has started, so
    // that a submitter who did their work itself need not wait for them;
    // returns how many. The others keep their order. Thread-safe.
    virtual std::uint64_t withdraw(const void* context) noexcept = 0;
    // Threads that run jobs; a pool without threads never runs a job.
    virtual std::uint64_t thread_count() const noexcept = 0;
};

} // namespace parallel_pixkit
} // namespace img_pipe
