// SSE4.1 unpack, expand, reduce and mono pack kernels: the same values as
// the portable ones for every whole group. Compiled alone with -msse4.1;
// kernels only, no shared inline code. Line ends go to the portable line
// functions.

#include "image_pipeline/kernels/bit_packing.h"

#include <smmintrin.h>

#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

// pshufb mask that builds, for eight sites, 16-bit lanes from two bytes of
// the group data (low byte index, high byte index per lane).
__m128i lane_mask(const int (&lo)[8], const int (&hi)[8])
{
    alignas(16) std::int8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::int8_t>(lo[i]);
        bytes[2 * i + 1] = static_cast<std::int8_t>(hi[i]);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Eight sites of 10 or 12 significant bits from 16 source bytes that start
// at a group boundary.
template <int Kind>
__m128i decode8(const std::uint8_t* p)
{
    const __m128i raw = load(p);
    if constexpr (Kind == 4 || Kind == 5 || Kind == 6) {
        // Pairs of three bytes; even sites and odd sites are laid out differently.
        int lo[8], hi[8];
        for (int i = 0; i < 8; ++i) {
            const int base = 3 * (i / 2);
            const bool odd = (i & 1) != 0;
            if (Kind == 5) { lo[i] = base + 1; hi[i] = odd ? base + 2 : base; }
            else if (Kind == 4) { lo[i] = base + 2; hi[i] = odd ? base + 1 : base; }
            else { lo[i] = odd ? base + 1 : base; hi[i] = odd ? base + 2 : base + 1; }
        }
        const __m128i w = _mm_shuffle_epi8(raw, lane_mask(lo, hi));
        const __m128i odd = _mm_srli_epi16(w, 4);
        __m128i even;
        if constexpr (Kind == 6)
            even = _mm_and_si128(w, _mm_set1_epi16(0x0FFF));
        else
            even = _mm_or_si128(_mm_and_si128(odd, _mm_set1_epi16(0x0FF0)), _mm_and_si128(w, _mm_set1_epi16(0x000F)));
        return _mm_blend_epi16(even, odd, 0xAA);
    } else {
        // Two groups of five bytes; site j of a group sits 2j bits up in its lane.
        int lo[8], hi[8];
        for (int i = 0; i < 8; ++i) {
            const int base = 5 * (i / 4), j = i % 4;
            if (Kind == 1) { lo[i] = base + 4; hi[i] = base + j; }
            else { lo[i] = base + j; hi[i] = base + j + 1; }
        }
        const __m128i w = _mm_shuffle_epi8(raw, lane_mask(lo, hi));
        __m128i low_bits = _mm_blend_epi16(w, _mm_srli_epi16(w, 2), 0x22);
        low_bits = _mm_blend_epi16(low_bits, _mm_srli_epi16(w, 4), 0x44);
        low_bits = _mm_blend_epi16(low_bits, _mm_srli_epi16(w, 6), 0x88);
        if constexpr (Kind == 1)
            return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 6), _mm_set1_epi16(0x3FC)),
                                _mm_and_si128(low_bits, _mm_set1_epi16(3)));
        else
            return _mm_and_si128(low_bits, _mm_set1_epi16(0x3FF));
    }
}

constexpr bool is_10bit(int kind) { return kind <= 2; }

// Runs the vector steps of one line: step(x) for each block of eight sites;
// returns the first site left to the portable line function.
template <int Kind, typename Step>
int vector_sites(int width, Step step)
{
    if constexpr (Kind == 0 || Kind == 3) {
        if (width < 8)
            return 0;
        // The last block ends at the last site and recomputes some sites.
        for (int x = 0;; x += 8) {
            if (x > width - 8)
                x = width - 8;
            step(x);
            if (x == width - 8)
                return width;
        }
    } else {
        const int sites = is_10bit(Kind) ? 4 : 2, bytes = is_10bit(Kind) ? 5 : 3;
        const std::int64_t line_bytes = std::int64_t{width} * (is_10bit(Kind) ? 10 : 12) / 8;
        int x = 0;
        // A block reads 16 bytes from its first group on.
        for (; x + 8 <= width && std::int64_t{x} / sites * bytes + 16 <= line_bytes; x += 8)
            step(x);
        return x;
    }
}

template <int Kind>
__m128i values_at(const std::uint8_t* s, int x)
{
    if constexpr (Kind == 0 || Kind == 3)
        return load(s + 2 * std::size_t(x));
    else
        return decode8<Kind>(s + std::size_t(x) / (is_10bit(Kind) ? 4 : 2) * (is_10bit(Kind) ? 5 : 3));
}

} // namespace

template <int Kind>
void sse41_unpack_to_16bit(img::img_descriptor dst, img::img_descriptor src)
{
    const int shift = is_10bit(Kind) ? 6 : 4;
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        const int done = vector_sites<Kind>(dst.width, [&](int x) {
            store(d + 2 * std::size_t(x), _mm_sll_epi16(values_at<Kind>(s, x), _mm_cvtsi32_si128(shift)));
        });
        packing_detail::unpack_line_to_16(Kind, d, s, done, dst.width);
    }
}

template <int Kind>
void sse41_unpack_to_8bit(img::img_descriptor dst, img::img_descriptor src)
{
    const int shift = is_10bit(Kind) ? 2 : 4;
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        const int done = vector_sites<Kind>(dst.width, [&](int x) {
            // Bits above the value (word kinds) must not saturate the pack.
            const __m128i v = _mm_and_si128(_mm_srl_epi16(values_at<Kind>(s, x), _mm_cvtsi32_si128(shift)), _mm_set1_epi16(0xFF));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(v, v));
        });
        packing_detail::unpack_line_to_8(Kind, d, s, done, dst.width);
    }
}

void sse41_expand_8_to_16(img::img_descriptor dst, img::img_descriptor src)
{
    const int width = dst.width;
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        if (width < 16) {
            packing_detail::expand_line(d, s, 0, width);
            continue;
        }
        const __m128i zero = _mm_setzero_si128();
        for (int x = 0;; x += 16) {
            if (x > width - 16)
                x = width - 16;
            const __m128i v = load(s + x);
            store(d + 2 * std::size_t(x), _mm_unpacklo_epi8(zero, v));
            store(d + 2 * std::size_t(x) + 16, _mm_unpackhi_epi8(zero, v));
            if (x == width - 16)
                break;
        }
    }
}

void sse41_reduce_16_to_8(img::img_descriptor dst, img::img_descriptor src)
{
    const int width = dst.width;
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        if (width < 16) {
            packing_detail::reduce_line(d, s, 0, width);
            continue;
        }
        for (int x = 0;; x += 16) {
            if (x > width - 16)
                x = width - 16;
            const __m128i a = _mm_srli_epi16(load(s + 2 * std::size_t(x)), 8);
            const __m128i b = _mm_srli_epi16(load(s + 2 * std::size_t(x) + 16), 8);
            store(d + x, _mm_packus_epi16(a, b));
            if (x == width - 16)
                break;
        }
    }
}

template <packed_layout Layout>
void sse41_mono16_to_packed(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        int x = 0;
        for (; x + 8 <= dst.width; x += 8)
            sse41_store_packed12(Layout, d + std::size_t(x / 2) * 3, _mm_srli_epi16(load(s + 2 * std::size_t(x)), 4));
        packing_detail::mono16_line_to_packed(Layout, d, s, x / 2, dst.width);
    }
}

template void sse41_unpack_to_16bit<0>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_16bit<1>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_16bit<2>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_16bit<3>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_16bit<4>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_16bit<5>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_16bit<6>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_8bit<0>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_8bit<1>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_8bit<2>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_8bit<3>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_8bit<4>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_8bit<5>(img::img_descriptor, img::img_descriptor);
template void sse41_unpack_to_8bit<6>(img::img_descriptor, img::img_descriptor);
template void sse41_mono16_to_packed<packed_layout::mono12p>(img::img_descriptor, img::img_descriptor);
template void sse41_mono16_to_packed<packed_layout::mono12packed>(img::img_descriptor, img::img_descriptor);
template void sse41_mono16_to_packed<packed_layout::raw12>(img::img_descriptor, img::img_descriptor);

} // namespace img_filter
