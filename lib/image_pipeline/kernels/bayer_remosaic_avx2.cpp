// AVX2 re-mosaic of "BGR3" and "BGR4" to 8-bit Bayer: the SSE4.1 kernels'
// byte gathers on 32 pixels at a time, so the same bytes. Compiled alone
// with -mavx2; kernels only.

#include "image_pipeline/kernels/bayer_remosaic.h"

#include "image_pipeline/kernels/avx2_helpers.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

// pshufb masks that gather, from SrcBytes 16-byte chunks holding 16 pixels,
// the chosen channel of each pixel (even pixels channel_even, odd
// channel_odd); the same masks in both 128-bit halves.
template <int SrcBytes>
void make_gather_masks(__m256i* masks, int channel_even, int channel_odd)
{
    alignas(16) std::int8_t bytes[SrcBytes][16];
    for (int chunk = 0; chunk < SrcBytes; ++chunk)
        for (int i = 0; i < 16; ++i) {
            const int s = SrcBytes * i + ((i & 1) ? channel_odd : channel_even) - 16 * chunk;
            bytes[chunk][i] = static_cast<std::int8_t>(s >= 0 && s < 16 ? s : -1);
        }
    for (int chunk = 0; chunk < SrcBytes; ++chunk)
        masks[chunk] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes[chunk])));
}

// Chunk `chunk` of pixels 0-15 in the low half, that of pixels 16-31 in the
// high half.
template <int SrcBytes>
__m256i load_chunks(const std::uint8_t* p, int chunk)
{
    const __m128i lo = load(p + 16 * chunk);
    const __m128i hi = load(p + 16 * (SrcBytes + chunk));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

} // namespace

template <bayer_order Order, int SrcBytes>
void avx2_bgr_to_bayer8(img::img_descriptor dst, img::img_descriptor src)
{
    const int width = dst.width;
    // Even and odd lines each have their own channels, so their own masks.
    __m256i line_masks[2][SrcBytes];
    for (int parity = 0; parity < 2; ++parity)
        make_gather_masks<SrcBytes>(line_masks[parity], bayer_channel(Order, parity != 0, false),
                                    bayer_channel(Order, parity != 0, true));
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        if (width < 32) { // the entries never send these; stay inside the line anyway
            const bool odd = (y & 1) != 0;
            remosaic_detail::bgr_line_to_bayer8(d, s, 0, width, SrcBytes, bayer_channel(Order, odd, false),
                                                bayer_channel(Order, odd, true));
            continue;
        }
        const __m256i* masks = line_masks[y & 1];
        // Blocks start on even columns; the last one ends at the last site
        // (widths are even), recomputing a few sites with the same values.
        const int last = width - 32;
        for (int x0 = 0;; x0 += 32) {
            if (x0 > last)
                x0 = last;
            const std::uint8_t* p = s + std::size_t(x0) * SrcBytes;
            __m256i out = _mm256_shuffle_epi8(load_chunks<SrcBytes>(p, 0), masks[0]);
            for (int chunk = 1; chunk < SrcBytes; ++chunk)
                out = _mm256_or_si256(out, _mm256_shuffle_epi8(load_chunks<SrcBytes>(p, chunk), masks[chunk]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x0), out);
            if (x0 == last)
                break;
        }
    }
}

#define BRUMO_INSTANTIATE_ORDERS(macro)                                                                       \
    macro(bayer_order::bggr) macro(bayer_order::gbrg) macro(bayer_order::grbg) macro(bayer_order::rggb)
#define BRUMO_BAYER8(order)                                                                                   \
    template void avx2_bgr_to_bayer8<order, 3>(img::img_descriptor, img::img_descriptor);                    \
    template void avx2_bgr_to_bayer8<order, 4>(img::img_descriptor, img::img_descriptor);
BRUMO_INSTANTIATE_ORDERS(BRUMO_BAYER8)
#undef BRUMO_BAYER8
#undef BRUMO_INSTANTIATE_ORDERS

} // namespace img_filter
