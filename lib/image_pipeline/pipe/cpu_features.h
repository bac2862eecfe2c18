#pragma once
// The processor's feature mask, as the kernel sets' required_features speak
// it, and the names of its levels. Thread-safe.

#include <cstdint>
#include <optional>

namespace img_pipe {

// Bits beyond the ones the kernel records name; values are shared with
// outside filter libraries and must never be renumbered (0x80 is unused).
inline constexpr std::uint32_t cpu_feature_fma = 0x40;
inline constexpr std::uint32_t cpu_feature_avx512cd = 0x200;
inline constexpr std::uint32_t cpu_feature_avx512bw = 0x400;
inline constexpr std::uint32_t cpu_feature_avx512dq = 0x800;
inline constexpr std::uint32_t cpu_feature_avx512vl = 0x1000;
inline constexpr std::uint32_t cpu_feature_avx512ifma = 0x2000;
inline constexpr std::uint32_t cpu_feature_avx512vbmi = 0x4000;
inline constexpr std::uint32_t cpu_feature_avx512vpopcntdq = 0x8000;
inline constexpr std::uint32_t cpu_feature_avx512vnni = 0x10000;
inline constexpr std::uint32_t cpu_feature_avx512vbmi2 = 0x20000;
inline constexpr std::uint32_t cpu_feature_avx512bitalg = 0x40000;
inline constexpr std::uint32_t cpu_feature_gfni = 0x80000;
inline constexpr std::uint32_t cpu_feature_vpclmulqdq = 0x100000;
inline constexpr std::uint32_t cpu_feature_aes = 0x200000;

// The CPUID words detection reads: leaf 1 ECX, leaf 7 (sub-leaf 0) EBX and
// ECX, and whether the operating system saves the AVX registers (XCR0).
struct cpuid_words {
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint32_t leaf7_ecx = 0;
    bool os_saves_avx_state = false;
    bool os_saves_avx512_state = false;
};

// The mask for these words: 0x1 always; SSSE3/SSE4.1/SSE4.2; every bit from
// AVX up only when AVX is present and the OS saves its registers.
std::uint32_t cpu_features_from_cpuid(const cpuid_words& words) noexcept;

// This processor's words.
cpuid_words read_cpuid_words() noexcept;

// The detected mask (computed once per process), or the override when one
// is set.
std::uint32_t get_cpu_features() noexcept;

// Test seam: replaces the detected mask for every later get_cpu_features()
// call; nullopt restores detection. Never set by the shipped code.
void override_cpu_features(std::optional<std::uint32_t> mask) noexcept;

// The mask a transform state works with: 0 stands for the detected mask,
// and no request may enable what this processor lacks.
std::uint32_t active_feature_mask(std::uint32_t requested) noexcept;

// Name of the best level in the mask: "avx512f", "AVX2", "AVX", "SSE4.1",
// "SSSE3", "C", else "Unspecified".
const char* cpu_level_name(std::uint32_t mask) noexcept;

} // namespace img_pipe
