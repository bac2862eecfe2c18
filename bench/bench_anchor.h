#pragma once
// Ratios to an anchor measured in the same run: each kernel benchmark times
// its own loop and divides by its anchor's time per call, which is measured
// once per run and key (median of several calls, after one warm-up call)
// whether or not the anchor's own benchmark was selected. Both sides count
// the CPU time of the calling thread, not the wall clock: on a shared
// machine a benchmark preempted for a while would otherwise report the
// other programs' time as its own.

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_anchor {

inline constexpr int k_anchor_calls = 9;

// CPU seconds this thread has used.
inline double thread_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double seconds_since(double start)
{
    return thread_cpu_seconds() - start;
}

// Seconds one call of `fn` takes: the median of k_anchor_calls timed calls,
// measured on the first request for `key` in this run.
inline double anchor_seconds(const std::string& key, const std::function<void()>& fn)
{
    static std::map<std::string, double> measured;
    if (const auto found = measured.find(key); found != measured.end())
        return found->second;
    fn();
    std::vector<double> times;
    for (int i = 0; i < k_anchor_calls; ++i) {
        const double start = thread_cpu_seconds();
        fn();
        benchmark::ClobberMemory();
        times.push_back(seconds_since(start));
    }
    std::nth_element(times.begin(), times.begin() + k_anchor_calls / 2, times.end());
    return measured[key] = times[k_anchor_calls / 2];
}

// Runs the benchmark loop around `fn` and reports counter `name`: this
// benchmark's time per call over the anchor's. Answers the time per call,
// for ratios to further anchors (see add_ratio).
inline double run_with_ratio(benchmark::State& st, const std::function<void()>& fn, const char* name, double anchor)
{
    const double start = thread_cpu_seconds();
    for (auto _ : st) {
        fn();
        benchmark::ClobberMemory();
    }
    const double per_call = seconds_since(start) / double(st.iterations());
    st.counters[name] = anchor > 0 ? per_call / anchor : 0.0;
    return per_call;
}

// Reports counter `name`: `per_call` over a further anchor's time per call.
inline void add_ratio(benchmark::State& st, const char* name, double per_call, double anchor)
{
    st.counters[name] = anchor > 0 ? per_call / anchor : 0.0;
}

} // namespace bench_anchor
