/*
 * Turns raw CPUID words into a feature mask that the rest of the pipeline can test. Reading the
 * processor and interpreting the words are separate steps, so the interpretation depends on
 * nothing but its argument. The detected mask is computed once and cached; an override, kept in an
 * atomic, takes its place on every query while it is set.
 */
#include "image_pipeline/pipe/cpu_features.h"

#include <atomic>

#include <cpuid.h>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_pipe {
namespace {

constexpr std::uint32_t bit(std::uint64_t feature) noexcept
{
    return static_cast<std::uint32_t>(feature);
}

// -1: no override; otherwise the overriding mask.
std::atomic<std::int64_t> g_override{-1};

// The function-local static is initialised once even when threads race here, so CPUID runs a
// single time. The override is left out of the cache and can therefore change at any time.
std::uint32_t detected_features() noexcept
{
    static const std::uint32_t mask = cpu_features_from_cpuid(read_cpuid_words());
    return mask;
}

// Ties one bit of a leaf 7 register to our feature bit, and records whether the OS must also save
// the AVX-512 registers before it may be used.
struct leaf7_bit {
    std::uint32_t cpuid_bit;
    std::uint32_t feature;
    bool needs_avx512_state;
};

constexpr leaf7_bit k_leaf7_ebx[] = {
    {bit_AVX2, bit(img_filter::cpu_feature_avx2), false},
    {1u << 16, bit(img_filter::cpu_feature_avx512f), true},
    {1u << 17, cpu_feature_avx512dq, true},
    {1u << 21, cpu_feature_avx512ifma, true},
    {1u << 28, cpu_feature_avx512cd, true},
    {1u << 30, cpu_feature_avx512bw, true},
    {1u << 31, cpu_feature_avx512vl, true},
};

// GFNI and VPCLMULQDQ also have VEX-encoded forms on YMM registers, so they do not wait for the
// AVX-512 state.
constexpr leaf7_bit k_leaf7_ecx[] = {
    {1u << 1, cpu_feature_avx512vbmi, true},
    {1u << 6, cpu_feature_avx512vbmi2, true},
    {1u << 8, cpu_feature_gfni, false},
    {1u << 10, cpu_feature_vpclmulqdq, false},
    {1u << 11, cpu_feature_avx512vnni, true},
    {1u << 12, cpu_feature_avx512bitalg, true},
    {1u << 14, cpu_feature_avx512vpopcntdq, true},
};

// The parameter type fixes both tables at seven entries, so adding one to either means changing it
// here too. With the ECX table, word 0x102 gives VBMI and GFNI, but GFNI alone when the AVX-512
// state is not saved.
std::uint32_t leaf7_features(std::uint32_t word, const leaf7_bit (&table)[7], bool avx512_state) noexcept
{
    std::uint32_t mask = 0;
    for (const auto& entry : table) {
        if ((word & entry.cpuid_bit) != 0 && (avx512_state || !entry.needs_avx512_state))
            mask |= entry.feature;
    }
    return mask;
}

} // namespace

std::uint32_t cpu_features_from_cpuid(const cpuid_words& words) noexcept
{
    std::uint32_t mask = bit(img_filter::cpu_feature_portable);
    if ((words.leaf1_ecx & bit_SSSE3) != 0)
        mask |= bit(img_filter::cpu_feature_ssse3);
    if ((words.leaf1_ecx & bit_SSE4_1) != 0)
        mask |= bit(img_filter::cpu_feature_sse41);
    if ((words.leaf1_ecx & bit_SSE4_2) != 0)
        mask |= bit(img_filter::cpu_feature_sse42);
    // AVX code faults unless the OS saves the YMM registers, so a processor
    // that has AVX under an OS that does not save them has no AVX for us.
    if ((words.leaf1_ecx & bit_AVX) == 0 || !words.os_saves_avx_state)
        return mask;
    mask |= bit(img_filter::cpu_feature_avx);
    if ((words.leaf1_ecx & bit_FMA) != 0)
        mask |= cpu_feature_fma;
    if ((words.leaf1_ecx & bit_AES) != 0)
        mask |= cpu_feature_aes;
    // Reached only past the AVX check above, so no leaf 7 feature is reported without AVX and its
    // saved state.
    mask |= leaf7_features(words.leaf7_ebx, k_leaf7_ebx, words.os_saves_avx512_state);
    mask |= leaf7_features(words.leaf7_ecx, k_leaf7_ecx, words.os_saves_avx512_state);
    return mask;
}

cpuid_words read_cpuid_words() noexcept
{
    cpuid_words words;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return words;
    words.leaf1_ecx = ecx;
    // XGETBV raises an invalid-opcode fault unless the OS has enabled XSAVE, which OSXSAVE
    // reports. An XCR0 of 0x7 then sets just the AVX flag, 0xE7 both.
    if ((ecx & bit_OSXSAVE) != 0) {
        unsigned xcr0_low = 0, xcr0_high = 0;
        __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        words.os_saves_avx_state = (xcr0_low & 0x6) == 0x6;           // XMM and YMM
        words.os_saves_avx512_state = (xcr0_low & 0xE6) == 0xE6;      // and opmask, ZMM
    }
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        words.leaf7_ebx = ebx;
        words.leaf7_ecx = ecx;
    }
    return words;
}

std::uint32_t get_cpu_features() noexcept
{
    const std::int64_t forced = g_override.load(std::memory_order_acquire);
    // An override of 0 counts as set and yields an empty mask, without even the portable bit.
    if (forced >= 0)
        return static_cast<std::uint32_t>(forced);
    return detected_features();
}

void override_cpu_features(std::optional<std::uint32_t> mask) noexcept
{
    // Widening to 64 bits keeps the mask 0xFFFFFFFF apart from the -1 that clears the override.
    g_override.store(mask ? std::int64_t{*mask} : -1, std::memory_order_release);
}

// A request of 0 means no restriction. Any other is cut down to the features at hand, which may
// leave 0, as when only AVX2 is asked for and it is absent.
std::uint32_t active_feature_mask(std::uint32_t requested) noexcept
{
    const std::uint32_t detected = get_cpu_features();
    return requested == 0 ? detected : (requested & detected);
}

// Tests from the highest level down, because a mask normally carries the lower bits as well.
// SSE4.2 has no name of its own: a mask topped by it reads "SSE4.1" if that bit is set too.
const char* cpu_level_name(std::uint32_t mask) noexcept
{
    if ((mask & bit(img_filter::cpu_feature_avx512f)) != 0)
        return "avx512f";
    if ((mask & bit(img_filter::cpu_feature_avx2)) != 0)
        return "AVX2";
    if ((mask & bit(img_filter::cpu_feature_avx)) != 0)
        return "AVX";
    if ((mask & bit(img_filter::cpu_feature_sse41)) != 0)
        return "SSE4.1";
    if ((mask & bit(img_filter::cpu_feature_ssse3)) != 0)
        return "SSSE3";
    if ((mask & bit(img_filter::cpu_feature_portable)) != 0)
        return "C";
    return "Unspecified";
}

} // namespace img_pipe
