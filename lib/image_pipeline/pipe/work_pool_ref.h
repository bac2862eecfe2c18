#pragma once
// A transform state's handle on a worker pool: its reference, its
// concurrency limit, and striped calls that return only when every stripe
// has run. Used by one thread at a time (its transform state's).

#include <cstdint>
#include <optional>
#include <utility>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/worker_thread_pool.h"

namespace img_pipe {
namespace parallel_pixkit {

// What one stripe runs: a kernel on a destination and a source stripe.
class func_caller {
public:
    virtual void call(const img::img_descriptor& dst, const img::img_descriptor& src) = 0;

protected:
    ~func_caller() = default;
};

template <typename Callable>
class func_instance final : public func_caller {
public:
    explicit func_instance(Callable callable) : m_callable(std::move(callable)) {}
    void call(const img::img_descriptor& dst, const img::img_descriptor& src) override { m_callable(dst, src); }

private:
    Callable m_callable;
};

} // namespace parallel_pixkit

class work_pool_ref {
public:
    // Joins `given_pool` (null allowed) when `use_given_pool`, else the
    // process-wide default pool; the default concurrency is `max_concurrency`
    // when given, else default_worker_count() of the CPUs the process may use.
    work_pool_ref(bool use_given_pool, parallel_pixkit::worker_thread_pool* given_pool,
                  std::optional<std::uint64_t> max_concurrency);
    ~work_pool_ref(); // releases the pool reference
    work_pool_ref(const work_pool_ref&) = delete;
    work_pool_ref& operator=(const work_pool_ref&) = delete;

    // 0 restores the default concurrency; any other value becomes effective.
    void set_max_concurrency(std::uint64_t value) noexcept;
    bool can_split() const noexcept { return m_pool != nullptr && m_effective_concurrency > 1; }

    std::uint64_t default_concurrency() const noexcept { return m_default_concurrency; }
    std::uint64_t effective_concurrency() const noexcept { return m_effective_concurrency; }
    parallel_pixkit::worker_thread_pool* pool() const noexcept { return m_pool; }

    // Runs `caller` once per stripe of the images and returns when all
    // stripes are done; runs it once on the whole images when there is no
    // pool, no split, or the heights differ. The calling thread runs stripes
    // too, and all of them when no worker gets to them first (a pool without
    // threads, one that is stopping, or workers busy or kept off their CPUs).
    void run_striped(parallel_pixkit::func_caller& caller, const img::img_descriptor& dst, const img::img_descriptor& src);

private:
    parallel_pixkit::worker_thread_pool* m_pool = nullptr; // holds one reference
    std::uint64_t m_default_concurrency = 1;
    std::uint64_t m_effective_concurrency = 1;
};

} // namespace img_pipe
