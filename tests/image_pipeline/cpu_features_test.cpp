/*
 * Checks how raw CPUID words become the pipeline's feature mask, and how that mask is served,
 * overridden and named. The table cases feed made-up words to the conversion, so their results do
 * not depend on the processor running them. The later tests use the shared mask: one compares it
 * with a fresh read and with the compiler's own detection, another replaces it for a while and has
 * to put it back.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <cpuid.h>

#include <gtest/gtest.h>

#include "image_pipeline/pipe/cpu_features.h"

namespace {

using img_pipe::cpuid_words;

// CPUID bits as the processor reports them.
constexpr std::uint32_t k_leaf1_ssse3 = bit_SSSE3, k_leaf1_sse41 = bit_SSE4_1, k_leaf1_sse42 = bit_SSE4_2, k_leaf1_avx = bit_AVX,
                        k_leaf1_fma = bit_FMA, k_leaf1_aes = bit_AES;
constexpr std::uint32_t k_leaf7_avx2 = 1u << 5, k_leaf7_avx512f = 1u << 16, k_leaf7_avx512bw = 1u << 30;
constexpr std::uint32_t k_leaf7c_gfni = 1u << 8;

struct cpuid_case {
    const char* name;
    cpuid_words words;
    std::uint32_t mask;
};

const cpuid_case k_cpuid_cases[] = {
    {"nothing_but_portable", {}, 0x1},
    {"ssse3_only", {k_leaf1_ssse3, 0, 0, false, false}, 0x3},
    {"without_sse41", {k_leaf1_ssse3 | k_leaf1_sse42, 0, 0, false, false}, 0xB},
    {"sse_levels", {k_leaf1_ssse3 | k_leaf1_sse41 | k_leaf1_sse42, 0, 0, false, false}, 0xF},
    {"avx_bits_ignored_without_avx", {k_leaf1_sse41 | k_leaf1_fma | k_leaf1_aes, k_leaf7_avx2 | k_leaf7_avx512f, k_leaf7c_gfni, true, true}, 0x5},
    {"avx_unused_when_os_does_not_save_it", {k_leaf1_sse41 | k_leaf1_avx, k_leaf7_avx2, 0, false, false}, 0x5},
    {"avx2_fma", {k_leaf1_ssse3 | k_leaf1_sse41 | k_leaf1_sse42 | k_leaf1_avx | k_leaf1_fma, k_leaf7_avx2, 0, true, false}, 0x7F},
    {"aes_and_gfni_with_avx", {k_leaf1_avx | k_leaf1_aes, 0, k_leaf7c_gfni, true, false}, 0x1 | 0x10 | 0x200000 | 0x80000},
    {"avx512_needs_its_state", {k_leaf1_avx, k_leaf7_avx512f | k_leaf7_avx512bw, 0, true, false}, 0x11},
    {"avx512f_bw", {k_leaf1_avx, k_leaf7_avx512f | k_leaf7_avx512bw, 0, true, true}, 0x11 | 0x100 | 0x400},
};

class CpuFeaturesFromCpuid : public ::testing::TestWithParam<cpuid_case> {};

TEST_P(CpuFeaturesFromCpuid, GivesTheMaskOfTheFeatureWords)
{
    EXPECT_EQ(img_pipe::cpu_features_from_cpuid(GetParam().words), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(All, CpuFeaturesFromCpuid, ::testing::ValuesIn(k_cpuid_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CpuFeatures, ThisMachineIsDetectedOnceAndConsistently)
{
    const std::uint32_t mask = img_pipe::get_cpu_features();
    EXPECT_EQ(mask, img_pipe::cpu_features_from_cpuid(img_pipe::read_cpuid_words()));
    EXPECT_EQ(mask & 0x1u, 0x1u);
    EXPECT_EQ(mask & 0x80u, 0u);
    if ((mask & 0x10u) == 0) {
        EXPECT_EQ(mask & ~0xFu, 0u) << "bits above SSE4.2 without AVX";
    }
    // The builtin may return any nonzero int for yes, so both sides are reduced to bool first.
    EXPECT_EQ(__builtin_cpu_supports("sse4.1") != 0, (mask & 0x4u) != 0);
    EXPECT_EQ(__builtin_cpu_supports("avx2") != 0, (mask & 0x20u) != 0);
    EXPECT_EQ(img_pipe::get_cpu_features(), mask);
}

// The override outlives the test. EXPECT lets the final reset run even after a failed check.
TEST(CpuFeatures, OverrideReplacesTheDetectedMaskUntilCleared)
{
    const std::uint32_t detected = img_pipe::get_cpu_features();
    img_pipe::override_cpu_features(0x3u); // a processor without SSE4.1
    EXPECT_EQ(img_pipe::get_cpu_features(), 0x3u);
    // A request of 0 restricts nothing; a nonzero one is intersected with the mask, as in 0xF &
    // 0x3 = 0x3.
    EXPECT_EQ(img_pipe::active_feature_mask(0), 0x3u);
    EXPECT_EQ(img_pipe::active_feature_mask(0xF), 0x3u) << "a request never enables what the processor lacks";
    img_pipe::override_cpu_features(0x1Fu); // AVX without AVX2
    EXPECT_EQ(img_pipe::active_feature_mask(0x1), 0x1u);
    EXPECT_EQ(img_pipe::active_feature_mask(0xF), 0xFu);
    img_pipe::override_cpu_features(std::nullopt);
    EXPECT_EQ(img_pipe::get_cpu_features(), detected);
}

struct level_case {
    std::uint32_t mask;
    const char* name;
};

// The highest named level wins, and gaps below it do not matter: 0x5 is SSE4.1 without SSSE3.
// SSE4.2 has no name of its own, so 0xF stays at SSE4.1 and 0x8 alone names nothing.
const level_case k_level_cases[] = {
    {0x0, "Unspecified"}, {0x1, "C"},      {0x3, "SSSE3"}, {0x5, "SSE4.1"}, {0x8, "Unspecified"}, {0xF, "SSE4.1"},
    {0x1F, "AVX"},        {0x31, "AVX2"},  {0x7F, "AVX2"}, {0x101, "avx512f"}, {0x3FF, "avx512f"}, {0x40, "Unspecified"},
};

TEST(CpuFeatures, LevelNamesNameTheBestLevelOfTheMask)
{
    for (const auto& c : k_level_cases)
        EXPECT_STREQ(img_pipe::cpu_level_name(c.mask), c.name) << "mask 0x" << std::hex << c.mask;
}

} // namespace
