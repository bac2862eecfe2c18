#pragma once
// Shared between AVX2 sources only. Every helper defined here is static
// inline, for the reason sse41_helpers.h gives: no AVX2 copy of a shared
// function may ever stand in for another variant's at link time.

#if !defined(__AVX2__)
#error "include only from sources compiled with -mavx2"
#endif
#if defined(__FMA__)
#error "AVX2 kernels must not be compiled with -mfma: their float results are specified without fused multiply-add"
#endif

#include <cstdint>

#include <immintrin.h>

namespace img_filter {

// Unaligned 32-byte load: planes and lines carry no alignment.
static inline __m256i load256(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

} // namespace img_filter
