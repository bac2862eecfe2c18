#include "image_pipeline/pipe/usable_cpus.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include <sched.h>

namespace img_pipe {
namespace {

struct cpu_set_free {
    void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

// Smallest set size tried first; the kernel refuses (EINVAL) a set smaller
// than its own CPU count, so the size grows until it fits.
constexpr std::size_t k_first_set_cpus = 1024;
constexpr std::size_t k_last_set_cpus = std::size_t{1} << 18;

} // namespace

std::uint64_t usable_cpu_count() noexcept
{
    for (std::size_t cpus = k_first_set_cpus; cpus <= k_last_set_cpus; cpus *= 4) {
        const std::unique_ptr<cpu_set_t, cpu_set_free> set(CPU_ALLOC(cpus));
        if (!set)
            break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, bytes, set.get()) == 0)
            return static_cast<std::uint64_t>(CPU_COUNT_S(bytes, set.get()));
        if (errno != EINVAL)
            break;
    }
    return std::thread::hardware_concurrency();
}

std::uint64_t default_worker_count(std::uint64_t usable_cpus) noexcept
{
    return std::min(usable_cpus, k_default_worker_cap);
}

} // namespace img_pipe
