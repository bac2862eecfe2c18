#pragma once
// Ratios to an anchor measured in the same run: each kernel benchmark times
// its own loop and divides by its anchor's time per call, which is measured
// once per run and key (median of several calls, after one warm-up call)
// whether or not the anchor's own benchmark was selected.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_anchor {

using clock_type = std::chrono::steady_clock;

inline constexpr int k_anchor_calls = 9;

inline double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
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
        const auto start = clock_type::now();
        fn();
        benchmark::ClobberMemory();
        times.push_back(seconds_since(start));
    }
    std::nth_element(times.begin(), times.begin() + k_anchor_calls / 2, times.end());
    return measured[key] = times[k_anchor_calls / 2];
}

// Runs the benchmark loop around `fn` and reports counter `name`: this
// benchmark's time per call over the anchor's.
inline void run_with_ratio(benchmark::State& st, const std::function<void()>& fn, const char* name, double anchor)
{
    const auto start = clock_type::now();
    for (auto _ : st) {
        fn();
        benchmark::ClobberMemory();
    }
    const double per_call = seconds_since(start) / double(st.iterations());
    st.counters[name] = anchor > 0 ? per_call / anchor : 0.0;
}

} // namespace bench_anchor
