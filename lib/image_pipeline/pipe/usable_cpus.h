#pragma once
// How many CPUs this process may run on, and how many of them the shared
// default pool puts to work.

#include <cstdint>

namespace img_pipe {

// Upper bound of the default pool's threads and of a transform state's
// default concurrency. The striped kernels move 3 to 8 bytes per pixel
// through memory and saturate a desktop's memory bandwidth at about this
// many threads; more only add wake-ups and stripe bookkeeping, and take CPUs
// from the consumer application that shares the process. A 1080p frame cut
// 8 ways still has 132-line stripes; a 4K frame 264-line ones.
inline constexpr std::uint64_t k_default_worker_cap = 8;

// CPUs in the calling thread's affinity mask (taskset, cpusets, a
// container's CPU list), which is what the process may use; the machine's
// own count when the mask cannot be read; 0 when neither is known.
std::uint64_t usable_cpu_count() noexcept;

// Threads of the default pool and default concurrency of a transform state
// for `usable_cpus`: all of them up to k_default_worker_cap.
std::uint64_t default_worker_count(std::uint64_t usable_cpus) noexcept;

} // namespace img_pipe
