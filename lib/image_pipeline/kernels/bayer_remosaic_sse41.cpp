// SSE4.1 re-mosaic kernels: the same bytes as the portable ones. Compiled
// alone with -msse4.1; kernels only, no shared inline code.

#include "image_pipeline/kernels/bayer_remosaic.h"
#include "image_pipeline/kernels/sse41_helpers.h"

#include <smmintrin.h>

namespace img_filter {
namespace {

// pshufb masks that gather, from SrcBytes * 16 source bytes, the chosen
// channel of each of 16 pixels (even pixels channel_even, odd channel_odd).
template <int SrcBytes>
void make_gather_masks(__m128i* masks, int channel_even, int channel_odd)
{
    // _mm_load_si128 needs a 16-byte aligned address, hence the alignas on the byte table.
    alignas(16) std::int8_t bytes[SrcBytes][16];
    for (int chunk = 0; chunk < SrcBytes; ++chunk)
        for (int i = 0; i < 16; ++i) {
            // s is the source byte wanted by pixel i, counted from the start of this chunk. With
            // SrcBytes 3 and channel_odd 1, pixel 5 needs byte 3 * 5 + 1 = 16: out of range for
            // chunk 0, index 0 in chunk 1.
            const int s = SrcBytes * i + ((i & 1) ? channel_odd : channel_even) - 16 * chunk;
            // An index of -1 has its top bit set, which makes pshufb write zero. Each output byte
            // thus comes from one chunk only, and the shuffled chunks can be ORed together.
            bytes[chunk][i] = static_cast<std::int8_t>(s >= 0 && s < 16 ? s : -1);
        }
    for (int chunk = 0; chunk < SrcBytes; ++chunk)
        masks[chunk] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[chunk]));
}

// Masks that gather the chosen 16-bit channel word of 8 "RGB6" pixels (four
// 16-byte chunks of two pixels) into eight 16-bit lanes.
void make_word_masks(__m128i* masks, int channel_even, int channel_odd)
{
    alignas(16) std::int8_t bytes[4][16];
    for (int chunk = 0; chunk < 4; ++chunk)
        for (int i = 0; i < 16; ++i) {
            const int lane = i / 2;
            int s = -1;
            if (lane / 2 == chunk) {
                const int pixel_in_chunk = lane & 1;
                // Pixels take 8 bytes and channels 2; i & 1 adds the high byte of the word. Lane 5
                // is the second pixel of chunk 2, so with channel_odd 1 it takes bytes 10 and 11
                // of that chunk.
                s = 8 * pixel_in_chunk + 2 * (pixel_in_chunk ? channel_odd : channel_even) + (i & 1);
            }
            bytes[chunk][i] = static_cast<std::int8_t>(s);
        }
    for (int chunk = 0; chunk < 4; ++chunk)
        masks[chunk] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[chunk]));
}

} // namespace

// Packs eight 12-bit values, one per 16-bit lane, into exactly 12 bytes. The top four bits of each
// lane must be zero, as a right shift by 4 leaves them: h1 is not masked, and in the last layout
// stray bits would run into the nibble byte.
void sse41_store_packed12(packed_layout layout, std::uint8_t* dst, __m128i values)
{
    const __m128i t = values; // 32-bit lanes: site 0 in the low half, site 1 in the high
    __m128i packed;
    if (layout == packed_layout::mono12p) {
        // Site 1 moves down to sit directly above site 0: 0xABC and 0x123 become 0x123ABC, stored
        // as BC 3A 12.
        packed = _mm_or_si128(_mm_and_si128(t, _mm_set1_epi32(0xFFF)),
                              _mm_and_si128(_mm_srli_epi32(t, 4), _mm_set1_epi32(0xFFF000)));
    } else {
        // Here the high eight bits of each site get their own byte and the low nibbles share one,
        // site 0 in its lower half. For 0xABC and 0x123, h0 is 0xAB, h1 is 0x12 and nib is 0x3C,
        // giving AB 3C 12 for mono12packed and AB 12 3C otherwise.
        const __m128i h0 = _mm_and_si128(_mm_srli_epi32(t, 4), _mm_set1_epi32(0xFF));
        const __m128i h1 = _mm_srli_epi32(t, 20);
        const __m128i nib = _mm_or_si128(_mm_and_si128(t, _mm_set1_epi32(0xF)),
                                         _mm_and_si128(_mm_srli_epi32(t, 12), _mm_set1_epi32(0xF0)));
        if (layout == packed_layout::mono12packed)
            packed = _mm_or_si128(_mm_or_si128(h0, _mm_slli_epi32(nib, 8)), _mm_slli_epi32(h1, 16));
        else
            packed = _mm_or_si128(_mm_or_si128(h0, _mm_slli_epi32(h1, 8)), _mm_slli_epi32(nib, 16));
    }
    // Drops the unused fourth byte of each 32-bit lane, so the four groups become contiguous.
    const __m128i bytes = _mm_shuffle_epi8(packed, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    // Stored as 8 plus 4 bytes: a 16-byte store would write four bytes past the groups, and past
    // the line when they are its last.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), bytes);
    const int tail = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
    __builtin_memcpy(dst + 8, &tail, 4);
}

template <bayer_order Order, int SrcBytes>
void sse41_bgr_to_bayer8(img::img_descriptor dst, img::img_descriptor src)
{
    const int width = dst.width;
    // Even and odd lines each have their own channels, so their own masks.
    __m128i line_masks[2][SrcBytes];
    for (int parity = 0; parity < 2; ++parity)
        make_gather_masks<SrcBytes>(line_masks[parity], bayer_channel(Order, parity != 0, false),
                                    bayer_channel(Order, parity != 0, true));
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        if (width < 16) { // the entries never send these; stay inside the line anyway
            const bool odd = (y & 1) != 0;
            remosaic_detail::bgr_line_to_bayer8(d, s, 0, width, SrcBytes, bayer_channel(Order, odd, false),
                                                bayer_channel(Order, odd, true));
            continue;
        }
        const __m128i* masks = line_masks[y & 1];
        // Blocks start on even columns; the last one ends at the last site
        // (widths are even), recomputing a few sites with the same values.
        const int last = width - 16;
        for (int x0 = 0;; x0 += 16) {
            // Width 40 gives last = 24 and blocks at 0, 16 and 24, so sites 24 to 31 are written
            // twice. An odd start would swap the even and odd channels built into the masks.
            if (x0 > last)
                x0 = last;
            // The block at last reads up to byte width * SrcBytes, just the end of the line's
            // pixels.
            const std::uint8_t* p = s + std::size_t(x0) * SrcBytes;
            __m128i out = _mm_shuffle_epi8(load(p), masks[0]);
            for (int chunk = 1; chunk < SrcBytes; ++chunk)
                out = _mm_or_si128(out, _mm_shuffle_epi8(load(p + 16 * chunk), masks[chunk]));
            store(d + x0, out);
            if (x0 == last)
                break;
        }
    }
}

template <bayer_order Order, packed_layout Layout>
void sse41_bgra64_to_bayer_packed(img::img_descriptor dst, img::img_descriptor src)
{
    const int width = dst.width;
    __m128i line_masks[2][4];
    for (int parity = 0; parity < 2; ++parity)
        make_word_masks(line_masks[parity], bayer_channel(Order, parity != 0, false),
                        bayer_channel(Order, parity != 0, true));
    for (int y = 0; y < dst.height; ++y) {
        const bool odd = (y & 1) != 0;
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        const __m128i* masks = line_masks[y & 1];
        int x = 0;
        // Whole blocks only, with no step back: sites left over go to the portable function below.
        // Steps of 8 keep x even, as the masks and the two-site groups require.
        for (; x + 8 <= width; x += 8) {
            const std::uint8_t* p = s + std::size_t(x) * 8;
            __m128i words = _mm_shuffle_epi8(load(p), masks[0]);
            words = _mm_or_si128(words, _mm_shuffle_epi8(load(p + 16), masks[1]));
            words = _mm_or_si128(words, _mm_shuffle_epi8(load(p + 32), masks[2]));
            words = _mm_or_si128(words, _mm_shuffle_epi8(load(p + 48), masks[3]));
            // Eight sites fill 12 bytes, so x = 8 writes from byte 12. The shift keeps the top 12
            // bits of each word and clears the lane bits that the packing needs empty.
            sse41_store_packed12(Layout, d + std::size_t(x / 2) * 3, _mm_srli_epi16(words, 4));
        }
        // The start is passed as a group index, not a site: for width 20 the loop stops at x = 16
        // and this continues from group 8.
        remosaic_detail::bgra64_line_to_packed(Layout, d, s, x / 2, width, bayer_channel(Order, odd, false),
                                               bayer_channel(Order, odd, true));
    }
}

// The template bodies are visible only in this source file, so each combination used elsewhere
// must be instantiated here. A new order, pixel size or layout needs its own entry.
#define BRUMO_INSTANTIATE_ORDERS(macro)                                                                       \
    macro(bayer_order::bggr) macro(bayer_order::gbrg) macro(bayer_order::grbg) macro(bayer_order::rggb)
#define BRUMO_BAYER8(order)                                                                                   \
    template void sse41_bgr_to_bayer8<order, 3>(img::img_descriptor, img::img_descriptor);                   \
    template void sse41_bgr_to_bayer8<order, 4>(img::img_descriptor, img::img_descriptor);
#define BRUMO_PACKED(order)                                                                                   \
    template void sse41_bgra64_to_bayer_packed<order, packed_layout::mono12p>(img::img_descriptor, img::img_descriptor); \
    template void sse41_bgra64_to_bayer_packed<order, packed_layout::mono12packed>(img::img_descriptor, img::img_descriptor); \
    template void sse41_bgra64_to_bayer_packed<order, packed_layout::raw12>(img::img_descriptor, img::img_descriptor);
BRUMO_INSTANTIATE_ORDERS(BRUMO_BAYER8)
BRUMO_INSTANTIATE_ORDERS(BRUMO_PACKED)
#undef BRUMO_PACKED
#undef BRUMO_BAYER8
#undef BRUMO_INSTANTIATE_ORDERS

} // namespace img_filter
