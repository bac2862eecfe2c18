// SSE4.1 mono, RGB and HSV kernels. Compiled alone with -msse4.1; kernels
// only, no shared inline code. Line ends go to the portable line functions
// where the results are the same; luma and HSV have their own arithmetic.

#include "image_pipeline/kernels/rgb_mono_hsv.h"

#include <smmintrin.h>

#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

// The load is unaligned because a plain byte array has no 16-byte alignment guarantee.
__m128i mask_from(const std::int8_t (&bytes)[16])
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Mask that moves byte index(i) of a 16-byte chunk to byte i, where index
// answers -1 for bytes the chunk does not hold.
template <typename Index>
__m128i make_mask(Index index)
{
    // An index of -1 is stored as 0xFF. Its set top bit makes the byte shuffle write zero, so
    // results shuffled from several chunks can simply be ORed together.
    std::int8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<std::int8_t>(index(i));
    return mask_from(bytes);
}

// Masks that spread 16 grey bytes over 48 "BGR3" bytes.
struct grey_bgr3_masks {
    // Output byte 16 * c + i belongs to grey pixel (16 * c + i) / 3. Mask 1 therefore starts 5, 5,
    // 6, 6, 6: bytes 16 and 17 are the last two of pixel 5, and byte 18 opens pixel 6.
    __m128i m[3];
    grey_bgr3_masks()
    {
        for (int c = 0; c < 3; ++c)
            m[c] = make_mask([c](int i) { return (16 * c + i) / 3; });
    }
};

// Writes exactly 48 bytes, so a group of 16 pixels never reaches past its own output.
void store_grey_bgr3(std::uint8_t* d, __m128i v, const grey_bgr3_masks& masks)
{
    for (int c = 0; c < 3; ++c)
        store(d + 16 * c, _mm_shuffle_epi8(v, masks.m[c]));
}

// Eight grey bytes (low half of v) to 32 "BGR4" bytes.
void store_grey_bgr4_8(std::uint8_t* d, __m128i v)
{
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    // Doubling bytes and then words gives four copies of each grey. The OR then overwrites the
    // fourth with 255: grey 0x40 becomes 40 40 40 FF.
    const __m128i vv = _mm_unpacklo_epi8(v, v);
    store(d, _mm_or_si128(_mm_unpacklo_epi16(vv, vv), alpha));
    store(d + 16, _mm_or_si128(_mm_unpackhi_epi16(vv, vv), alpha));
}

// Eight grey words to 64 "RGB6" bytes.
void store_grey_rgb6(std::uint8_t* d, __m128i w)
{
    // Sets words 3 and 7, the fourth word of each of the two pixels in a vector, to 65535.
    const __m128i alpha = _mm_set_epi32(static_cast<int>(0xFFFF0000u), 0, static_cast<int>(0xFFFF0000u), 0);
    const __m128i ww_lo = _mm_unpacklo_epi16(w, w), ww_hi = _mm_unpackhi_epi16(w, w);
    store(d, _mm_or_si128(_mm_unpacklo_epi32(ww_lo, ww_lo), alpha));
    store(d + 16, _mm_or_si128(_mm_unpackhi_epi32(ww_lo, ww_lo), alpha));
    store(d + 32, _mm_or_si128(_mm_unpacklo_epi32(ww_hi, ww_hi), alpha));
    store(d + 48, _mm_or_si128(_mm_unpackhi_epi32(ww_hi, ww_hi), alpha));
}

// Visits plane 0 only and takes the line count from dst, so src must have at least as many lines.
// The callback receives the destination line first.
template <typename Line>
void for_each_line(const img::img_descriptor& dst, const img::img_descriptor& src, Line line)
{
    for (int y = 0; y < dst.height; ++y)
        line(line_of(dst.planes[0], y), line_of(src.planes[0], y));
}

// --- luma -----------------------------------------------------------------

// Masks that gather eight pixels' three channels (blue, green, red) into
// 16-bit lanes from SrcBytes-wide pixels (3, 4, or 8 for "RGB6", whose upper
// bytes count). "BGR3" reads two chunks 8 bytes apart, so that 24 bytes suffice.
template <int SrcBytes>
struct channel_masks {
    // The chunks cover exactly eight pixels: 2 loads reaching byte 24 for "BGR3", 2 reaching 32
    // for "BGR4", 4 reaching 64 for "RGB6".
    static constexpr int chunks = SrcBytes == 3 ? 2 : SrcBytes / 2;
    static constexpr int chunk_step = SrcBytes == 3 ? 8 : 16;
    __m128i m[3][chunks];
    channel_masks()
    {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < chunks; ++k)
                m[c][k] = make_mask([&](int i) {
                    // Zero in the odd bytes widens each 8-bit sample to an unsigned 16-bit lane.
                    if (i & 1)
                        return -1;
                    const int pixel = i / 2;
                    // For "RGB6" the + 1 picks the upper byte of a little-endian word: red (c = 2)
                    // of pixel 1 is byte 8 + 4 + 1 = 13.
                    const int byte = SrcBytes == 8 ? 8 * pixel + 2 * c + 1 : SrcBytes * pixel + c;
                    // With "BGR3", green of pixel 3 is byte 10, which both chunks hold, so only
                    // mask 0 selects it. Red of pixel 5 is byte 17, found only in chunk 1 at local
                    // index 9.
                    const int local = byte - chunk_step * k;
                    // A byte belongs to the first chunk that holds it.
                    const bool earlier = k > 0 && byte - chunk_step * (k - 1) < 16;
                    return local >= 0 && local < 16 && !earlier ? local : -1;
                });
    }
};

template <int SrcBytes>
void gather(const std::uint8_t* p, const channel_masks<SrcBytes>& masks, __m128i* lanes)
{
    // Each wanted byte is selected from one chunk and is zero in the others, so ORing the shuffled
    // chunks assembles a channel without a carry or a blend.
    __m128i chunk[channel_masks<SrcBytes>::chunks];
    for (int k = 0; k < channel_masks<SrcBytes>::chunks; ++k)
        chunk[k] = load(p + channel_masks<SrcBytes>::chunk_step * k);
    for (int c = 0; c < 3; ++c) {
        __m128i acc = _mm_shuffle_epi8(chunk[0], masks.m[c][0]);
        for (int k = 1; k < channel_masks<SrcBytes>::chunks; ++k)
            acc = _mm_or_si128(acc, _mm_shuffle_epi8(chunk[k], masks.m[c][k]));
        lanes[c] = acc;
    }
}

template <int SrcBytes>
void luma_line(std::uint8_t* d, const std::uint8_t* s, int width)
{
    // The weights add up to 255 and each product is rounded on its own before the sum. White gives
    // 76 + 149 + 29 = 254, so the final pack never saturates.
    const __m128i k76 = _mm_set1_epi16(76), k150 = _mm_set1_epi16(150), k29 = _mm_set1_epi16(29);
    const __m128i k127 = _mm_set1_epi16(127);
    // The shift must be logical: 255 * 150 + 127 = 38377 fits an unsigned lane but would be
    // negative as a signed one.
    const auto term = [&](__m128i c, __m128i k) { return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(c, k), k127), 8); };
    if (width < 8)
        return; // the entries never send these: groups of 8 would leave the line
    const channel_masks<SrcBytes> masks;
    // The last group ends at the last pixel.
    for (int x = 0;; x += 8) {
        // Steps back so that the last group overlaps the one before instead of passing the line
        // end. Width 20 gives groups at 0, 8 and 12. Pixels 12 to 15 are computed twice from the
        // source, so dst must not overlap src.
        if (x > width - 8)
            x = width - 8;
        __m128i bgr[3];
        gather<SrcBytes>(s + std::size_t(x) * SrcBytes, masks, bgr);
        const __m128i y = _mm_add_epi16(_mm_add_epi16(term(bgr[2], k76), term(bgr[1], k150)), term(bgr[0], k29));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(y, y));
        if (x == width - 8)
            return;
    }
}

// --- HSV ------------------------------------------------------------------

template <int SrcBytes>
void hsv8_to_bgr4(std::uint8_t* d, const std::uint8_t* s, const channel_masks<SrcBytes>& masks)
{
    // Converts exactly eight pixels in 15-bit fixed point. For hue 0 with saturation and value
    // 255, h15 is 63, the sector is 0 and r6 is 378; the result is blue 0, green 3, red 255.
    __m128i hsv[3]; // hue, saturation, value sit where blue, green, red would
    gather<SrcBytes>(s, masks, hsv);
    const __m128i h = hsv[0], sat = hsv[1], v = hsv[2];
    const __m128i k63 = _mm_set1_epi16(63), k32767 = _mm_set1_epi16(32767);
    // An 8-bit value n becomes n * 128 + 63, at most 32703, so it stays positive in a signed lane
    // and a later shift right by 7 returns n exactly.
    const __m128i h15 = _mm_add_epi16(_mm_slli_epi16(h, 7), k63);
    const __m128i s15 = _mm_add_epi16(_mm_slli_epi16(sat, 7), k63);
    const __m128i v15 = _mm_add_epi16(_mm_slli_epi16(v, 7), k63);
    // sector = h15 / 5461 by counting thresholds (h15 stays below 32767).
    __m128i sector = _mm_setzero_si128();
    // A true comparison is -1, so subtracting it adds one. Hue 85 gives h15 = 10943, which passes
    // the thresholds for 5461 and 10922 only: sector 2, with 21 left over.
    for (int k = 1; k <= 5; ++k)
        sector = _mm_sub_epi16(sector, _mm_cmpgt_epi16(h15, _mm_set1_epi16(static_cast<short>(5461 * k - 1))));
    const __m128i rest = _mm_sub_epi16(h15, _mm_mullo_epi16(sector, _mm_set1_epi16(5461)));
    // The position inside the sector, rescaled to nearly the full 15-bit range. The remainder is
    // at most 5460, so the product is at most 32760 and 32767 - r6 cannot go negative.
    const __m128i r6 = _mm_mullo_epi16(rest, _mm_set1_epi16(6));
    // (x * y + 16384) >> 15 on non-negative 15-bit operands
    const auto rho = [](__m128i x, __m128i y) { return _mm_mulhrs_epi16(x, y); };
    // p is the level of the weakest channel; q falls and t rises as the hue moves through a
    // sector.
    const __m128i p = rho(v15, _mm_sub_epi16(k32767, s15));
    const __m128i q = rho(v15, _mm_sub_epi16(k32767, rho(s15, r6)));
    const __m128i t = rho(v15, _mm_sub_epi16(k32767, rho(s15, _mm_sub_epi16(k32767, r6))));

    // Indexed by sector. In sector 0, red holds the full value, green rises and blue stays lowest;
    // keep the three tables in step when changing one.
    const __m128i b_of[6] = {p, p, t, v15, v15, q};
    const __m128i g_of[6] = {t, v15, v15, q, p, p};
    const __m128i r_of[6] = {v15, q, p, p, t, v15};
    __m128i bb = _mm_setzero_si128(), gg = _mm_setzero_si128(), rr = _mm_setzero_si128();
    for (int k = 0; k < 6; ++k) {
        // A lane matches exactly one sector from 0 to 5, so ORing the masked candidates picks one
        // value per channel.
        const __m128i m = _mm_cmpeq_epi16(sector, _mm_set1_epi16(static_cast<short>(k)));
        bb = _mm_or_si128(bb, _mm_and_si128(m, b_of[k]));
        gg = _mm_or_si128(gg, _mm_and_si128(m, g_of[k]));
        rr = _mm_or_si128(rr, _mm_and_si128(m, r_of[k]));
    }
    // Only the low eight bytes of these packs are used by the unpacks below; the second operand
    // merely fills the upper half.
    const __m128i b8 = _mm_packus_epi16(_mm_srli_epi16(bb, 7), _mm_setzero_si128());
    const __m128i g8 = _mm_packus_epi16(_mm_srli_epi16(gg, 7), _mm_setzero_si128());
    const __m128i r8 = _mm_packus_epi16(_mm_srli_epi16(rr, 7), _mm_set1_epi16(255));
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(-1));
    store(d, _mm_unpacklo_epi16(bg, ra));
    store(d + 16, _mm_unpackhi_epi16(bg, ra));
}

template <int SrcBytes>
void hsv_line(std::uint8_t* d, const std::uint8_t* s, int width)
{
    const channel_masks<SrcBytes> masks;
    int x = 0;
    // Only whole groups are handled here, because the eight-pixel function reads 8 * SrcBytes and
    // writes 32 bytes unconditionally.
    for (; x + 8 <= width; x += 8)
        hsv8_to_bgr4<SrcBytes>(d + 4 * std::size_t(x), s + std::size_t(x) * SrcBytes, masks);
    if (x == width)
        return;
    // A partial group goes through a zero-filled scratch group.
    std::uint8_t in[8 * SrcBytes] = {};
    std::uint8_t out[32];
    // n is 1 to 7. With width 10 and 3-byte pixels, 6 bytes are copied in and 8 out; the results
    // for the zero pixels are dropped, so neither line is touched beyond its end.
    const int n = width - x;
    __builtin_memcpy(in, s + std::size_t(x) * SrcBytes, std::size_t(n) * SrcBytes);
    hsv8_to_bgr4<SrcBytes>(out, in, masks);
    __builtin_memcpy(d + 4 * std::size_t(x), out, 4 * std::size_t(n));
}

} // namespace

void sse41_y800_to_bgr3(img::img_descriptor dst, img::img_descriptor src)
{
    const grey_bgr3_masks masks;
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        int x = 0;
        for (; x + 16 <= dst.width; x += 16)
            store_grey_bgr3(d + 3 * std::size_t(x), load(s + x), masks);
        // Called even when no pixels remain; first then equals width and the range is empty.
        rgb_detail::mono_line_to_colour(d, 3, s, 1, x, dst.width);
    });
}

void sse41_y800_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        int x = 0;
        for (; x + 16 <= dst.width; x += 16) {
            const __m128i v = load(s + x);
            store_grey_bgr4_8(d + 4 * std::size_t(x), v);
            // Shifting by eight bytes brings greys 8 to 15 into the low half, the only half the
            // helper reads.
            store_grey_bgr4_8(d + 4 * std::size_t(x) + 32, _mm_srli_si128(v, 8));
        }
        rgb_detail::mono_line_to_colour(d, 4, s, 1, x, dst.width);
    });
}

void sse41_y800_to_rgb6(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        int x = 0;
        for (; x + 8 <= dst.width; x += 8) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + x));
            // Zero goes into the lower byte and grey into the upper one, so 0x40 becomes 0x4000
            // and 255 becomes 0xFF00, not 0xFFFF.
            store_grey_rgb6(d + 8 * std::size_t(x), _mm_unpacklo_epi8(_mm_setzero_si128(), v));
        }
        rgb_detail::mono_line_to_colour(d, 8, s, 1, x, dst.width);
    });
}

void sse41_y16_to_bgr3(img::img_descriptor dst, img::img_descriptor src)
{
    const grey_bgr3_masks masks;
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        int x = 0;
        for (; x + 16 <= dst.width; x += 16) {
            // Keeps the upper byte without rounding: 0x12FF becomes 0x12. Lanes are then at most
            // 255, so the signed-input pack leaves them unchanged.
            const __m128i a = _mm_srli_epi16(load(s + 2 * std::size_t(x)), 8);
            const __m128i b = _mm_srli_epi16(load(s + 2 * std::size_t(x) + 16), 8);
            store_grey_bgr3(d + 3 * std::size_t(x), _mm_packus_epi16(a, b), masks);
        }
        rgb_detail::mono_line_to_colour(d, 3, s, 2, x, dst.width);
    });
}

void sse41_y16_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        int x = 0;
        for (; x + 8 <= dst.width; x += 8) {
            const __m128i a = _mm_srli_epi16(load(s + 2 * std::size_t(x)), 8);
            // The second operand is only filler, since the helper uses the low eight bytes.
            store_grey_bgr4_8(d + 4 * std::size_t(x), _mm_packus_epi16(a, a));
        }
        rgb_detail::mono_line_to_colour(d, 4, s, 2, x, dst.width);
    });
}

void sse41_y16_to_rgb6(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        int x = 0;
        for (; x + 8 <= dst.width; x += 8)
            store_grey_rgb6(d + 8 * std::size_t(x), load(s + 2 * std::size_t(x)));
        rgb_detail::mono_line_to_colour(d, 8, s, 2, x, dst.width);
    });
}

void sse41_rgb6_to_bgr3(img::img_descriptor dst, img::img_descriptor src)
{
    // Takes the upper bytes of three colour words from each of two pixels and skips the fourth
    // word (bytes 6, 7, 14, 15). lo fills output bytes 0 to 5, hi fills 6 to 11.
    const __m128i lo = _mm_setr_epi8(1, 3, 5, 9, 11, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 1, 3, 5, 9, 11, 13, -1, -1, -1, -1);
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        if (dst.width < 4) {
            rgb_detail::rgb6_line_to_bgr(d, 3, s, 0, dst.width);
            return;
        }
        // Four pixels (32 source bytes) to 12 bytes; the last group ends at the last pixel.
        for (int x = 0;; x += 4) {
            // Overlaps the previous group as needed: width 6 gives groups at 0 and 2.
            if (x > dst.width - 4)
                x = dst.width - 4;
            const std::uint8_t* p = s + 8 * std::size_t(x);
            const __m128i out = _mm_or_si128(_mm_shuffle_epi8(load(p), lo), _mm_shuffle_epi8(load(p + 16), hi));
            // Stores 8 + 4 bytes, because a full 16-byte store would run 4 bytes past the line on
            // the last group.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * std::size_t(x)), out);
            const int tail = _mm_cvtsi128_si32(_mm_srli_si128(out, 8));
            __builtin_memcpy(d + 3 * std::size_t(x) + 8, &tail, 4);
            if (x == dst.width - 4)
                return;
        }
    });
}

void sse41_rgb6_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        if (dst.width < 4) {
            rgb_detail::rgb6_line_to_bgr(d, 4, s, 0, dst.width);
            return;
        }
        for (int x = 0;; x += 4) {
            if (x > dst.width - 4)
                x = dst.width - 4;
            const std::uint8_t* p = s + 8 * std::size_t(x);
            // Shifting first limits lanes to 255, so the pack cannot saturate. The source's fourth
            // word is packed too, but the OR replaces it with 255.
            const __m128i bytes = _mm_packus_epi16(_mm_srli_epi16(load(p), 8), _mm_srli_epi16(load(p + 16), 8));
            store(d + 4 * std::size_t(x), _mm_or_si128(bytes, alpha));
            if (x == dst.width - 4)
                return;
        }
    });
}

void sse41_bgr3_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { luma_line<3>(d, s, dst.width); });
}

void sse41_bgr4_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { luma_line<4>(d, s, dst.width); });
}

void sse41_rgb6_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { luma_line<8>(d, s, dst.width); });
}

void sse41_hsv4_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { hsv_line<4>(d, s, dst.width); });
}

void sse41_hsv3_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { hsv_line<3>(d, s, dst.width); });
}

} // namespace img_filter
