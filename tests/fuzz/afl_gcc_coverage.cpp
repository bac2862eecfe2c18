// Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc: each
// instrumented basic block calls __sanitizer_cov_trace_pc, which counts the
// edge (previous block, this block) in AFL++'s shared coverage map, the same
// way AFL++'s own instrumentation does.
#include <cstdint>

extern "C" {
extern std::uint8_t* __afl_area_ptr;    // AFL++ runtime: the map shared with afl-fuzz

void __sanitizer_cov_trace_pc();
}

namespace {

// AFL++'s default map size; hits are folded into it.
constexpr std::uintptr_t k_map_mask = (std::uintptr_t{1} << 16) - 1;

thread_local std::uintptr_t t_previous = 0;

} // namespace

extern "C" void __sanitizer_cov_trace_pc()
{
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t current = (pc ^ (pc >> 16) ^ (pc >> 32)) & k_map_mask;
    ++__afl_area_ptr[current ^ t_previous];
    // Shifted so that A->B and B->A, and tight loops, count as different edges.
    t_previous = current >> 1;
}
