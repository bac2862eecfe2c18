#pragma once
// CI runs every benchmark program once only to see that it still works, with
// BRUMO_BENCH_SMOKE set in the environment. A benchmark whose window is a
// fixed count of frames or periods, long so that its figures are steady,
// takes a few instead there: the figures are not read, the code still runs
// every step of the long window.
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace bench_support {

inline bool smoke_run()
{
    static const bool smoke = [] {
        const char* value = std::getenv("BRUMO_BENCH_SMOKE");
        return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
    }();
    return smoke;
}

// `full` normally, `smoke` when CI only checks that the benchmark runs.
inline std::int64_t window(std::int64_t full, std::int64_t smoke)
{
    return smoke_run() ? smoke : full;
}

} // namespace bench_support
