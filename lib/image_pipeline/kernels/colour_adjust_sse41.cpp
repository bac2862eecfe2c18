// SSE4.1 colour adjustments. Compiled alone with -msse4.1; kernels only, no
// shared inline code. Every line ends with one register-wide block aligned
// to the line's end, computed from the line's input values, so a block that
// overlaps the one before it reads its input before anything is written.

#include "image_pipeline/kernels/colour_adjust.h"

#include <smmintrin.h>

#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

// Runs block(x) over a line of `width` samples in blocks of `n`; the last
// block starts at width - n. Its input is loaded before the previous blocks'
// results overlap it: block() gets the loaded input of the last block first.
template <typename Load, typename Compute>
void blocks_of_line(int width, int n, Load load_block, Compute compute)
{
    // Needs width >= n, or the last block would start before the line. With width 20 and n 16,
    // last is 4: the loop handles samples 0 to 15, and the tail then writes 4 to 19.
    const int last = width - n;
    // Loading the tail after the loop would pick up samples already adjusted, 4 to 15 in that
    // example, and adjust them a second time. Loaded first, it writes the same values there again.
    const auto tail = load_block(last); // input of the last block, before any write
    // Blocks in the loop start at multiples of n and end before the line's end. When width equals
    // n the loop does not run and the tail does all the work.
    for (int x = 0; x < last; x += n)
        compute(x, load_block(x));
    compute(last, tail);
}

} // namespace

void sse41_whitebalance_bayer8(const img::img_descriptor& image, const inplace_params& params)
{
    // The width test repeats the lookup's, because a direct call with a narrower image would make
    // blocks_of_line read and write before the line's start.
    if (!params.white_balance_enable || image.width < 16)
        return;
    int q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = adjust_detail::gain_byte(params.white_balance_gains[i]);
    if (q[0] == 64 && q[1] == 64 && q[2] == 64 && q[3] == 64)
        return;
    const auto sites = adjust_detail::bayer_sites(image.fourcc);
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        // gain_byte returns 0 to 255, so the narrowing to short loses nothing.
        const short g0 = static_cast<short>(q[sites.index[y & 1][0]]), g1 = static_cast<short>(q[sites.index[y & 1][1]]);
        const __m128i even = _mm_setr_epi16(g0, g1, g0, g1, g0, g1, g0, g1);
        // Only needed for the tail: the other blocks start at multiples of 16, but a width of 17
        // puts the tail at column 1.
        const __m128i odd = _mm_setr_epi16(g1, g0, g1, g0, g1, g0, g1, g0);
        blocks_of_line(
            image.width, 16, [&](int x) { return load(line + x); },
            [&](int x, __m128i v) {
                // A block starting on an odd column takes the gains in swapped order.
                const __m128i g = (x & 1) ? odd : even;
                // p * Q <= 255 * 255 fits an unsigned 16-bit lane; packus saturates to 255.
                const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), g), 6);
                // The unpacks put samples 0 to 7 and 8 to 15 into lanes 0 to 7, so a lane's parity
                // equals the sample's parity within the block and one gain vector fits both
                // halves. After the shift a lane holds 1016 at most, which packus reads as
                // positive and limits to 255.
                const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), g), 6);
                store(line + x, _mm_packus_epi16(lo, hi));
            });
    }
}

// Works like the 8-bit kernel, but on eight samples per block in 32-bit lanes, since a 16-bit
// sample times a gain byte can reach 16711425.
void sse41_whitebalance_bayer16(const img::img_descriptor& image, const inplace_params& params)
{
    if (!params.white_balance_enable || image.width < 16)
        return;
    int q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = adjust_detail::gain_byte(params.white_balance_gains[i]);
    if (q[0] == 64 && q[1] == 64 && q[2] == 64 && q[3] == 64)
        return;
    const auto sites = adjust_detail::bayer_sites(image.fourcc);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        const int g0 = q[sites.index[y & 1][0]], g1 = q[sites.index[y & 1][1]];
        const __m128i even = _mm_setr_epi32(g0, g1, g0, g1);
        const __m128i odd = _mm_setr_epi32(g1, g0, g1, g0);
        // x counts samples while line is a byte pointer, hence the factor 2 in the load and in the
        // store.
        blocks_of_line(
            image.width, 8, [&](int x) { return load(line + 2 * x); },
            [&](int x, __m128i v) {
                const __m128i g = (x & 1) ? odd : even;
                const __m128i lo = _mm_srli_epi32(_mm_mullo_epi32(_mm_cvtepu16_epi32(v), g), 6);
                // The byte shift by 8 brings samples 4 to 7 down to where the widening reads them.
                // Their lanes keep the column parity, so g applies unchanged.
                const __m128i hi = _mm_srli_epi32(_mm_mullo_epi32(_mm_cvtepu16_epi32(_mm_srli_si128(v, 8)), g), 6);
                // Lanes can reach 261116 here; packus limits them to 65535.
                store(line + 2 * x, _mm_packus_epi32(lo, hi));
            });
    }
}

void sse41_brightness_contrast8(const img::img_descriptor& image, const inplace_params& params)
{
    const auto go = adjust_detail::brightness_contrast_fixed(params, false);
    if (go.unchanged || image.width < 16)
        return;
    const __m128i gain = _mm_set1_epi16(static_cast<short>(go.gain));
    // The offset is in whole 8-bit sample steps and is added after the shift, in the same order as
    // in the plain C++ kernel.
    const __m128i offset = _mm_set1_epi16(static_cast<short>(go.offset));
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        blocks_of_line(
            image.width, 16, [&](int x) { return load(line + x); },
            [&](int x, __m128i v) {
                // G * p <= 192 * 255: an unsigned 16-bit product, then a logical shift.
                const __m128i lo = _mm_adds_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), gain), 6), offset);
                // The product can exceed 32767, so an arithmetic shift would turn bright samples
                // negative. The shifted value is at most 765, and the signed saturating add then
                // keeps a negative sum negative.
                const __m128i hi = _mm_adds_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), gain), 6), offset);
                // packus does the clamping: with gain 96 and offset -20, a sample of 200 gives 280
                // and is stored as 255, while 10 gives -5 and is stored as 0.
                store(line + x, _mm_packus_epi16(lo, hi));
            });
    }
}

void sse41_brightness_contrast16(const img::img_descriptor& image, const inplace_params& params)
{
    const auto go = adjust_detail::brightness_contrast_fixed(params, true);
    if (go.unchanged || image.width < 16)
        return;
    // 32-bit lanes are needed here: even a gain of 1.0, which is 64, takes a 16-bit sample to 64 *
    // 65535.
    const __m128i gain = _mm_set1_epi32(go.gain);
    const __m128i offset = _mm_set1_epi32(go.offset);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        blocks_of_line(
            image.width, 8, [&](int x) { return load(line + 2 * x); },
            [&](int x, __m128i v) {
                const __m128i lo = _mm_add_epi32(_mm_srli_epi32(_mm_mullo_epi32(_mm_cvtepu16_epi32(v), gain), 6), offset);
                const __m128i hi = _mm_add_epi32(
                    _mm_srli_epi32(_mm_mullo_epi32(_mm_cvtepu16_epi32(_mm_srli_si128(v, 8)), gain), 6), offset);
                // The signed saturation replaces both clamps of the plain C++ kernel: sums below 0
                // become 0, sums above 65535 become 65535.
                store(line + 2 * x, _mm_packus_epi32(lo, hi));
            });
    }
}

void sse41_saturation_hue8(const img::img_descriptor& image, const inplace_params& params)
{
    const auto mix = adjust_detail::saturation_hue_fixed(params, false);
    if (mix.unchanged || image.width < 16)
        return;
    const __m128i e = _mm_set1_epi16(static_cast<short>(mix.e)), d = _mm_set1_epi16(static_cast<short>(mix.d));
    const __m128i k = _mm_set1_epi16(static_cast<short>(mix.k));
    const __m128i zero = _mm_setzero_si128();
    // K + (E * a) >> 5 + (D * b) >> 5; |E|, |D| <= 128 keep the products in 16 bits.
    const auto mix8 = [&](__m128i a, __m128i b) {
        // Each product reaches up to 32640 in magnitude, so two of them could overflow a 16-bit
        // lane if added first. They are shifted separately and each rounds down: products of 48
        // and 48 give 1 + 1 = 2, where dividing their sum 96 by 32 would give 3.
        return _mm_add_epi16(k, _mm_add_epi16(_mm_srai_epi16(_mm_mullo_epi16(e, a), 5), _mm_srai_epi16(_mm_mullo_epi16(d, b), 5)));
    };
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* u = line_of(image.planes[1], y);
        std::uint8_t* v = line_of(image.planes[2], y);
        // Pairs the two inputs so that blocks_of_line loads the tails of both planes before either
        // plane is written.
        struct uv { __m128i u, v; };
        blocks_of_line(
            image.width, 16, [&](int x) { return uv{load(u + x), load(v + x)}; },
            [&](int x, uv in) {
                const __m128i ul = _mm_unpacklo_epi8(in.u, zero), uh = _mm_unpackhi_epi8(in.u, zero);
                const __m128i vl = _mm_unpacklo_epi8(in.v, zero), vh = _mm_unpackhi_epi8(in.v, zero);
                store(u + x, _mm_packus_epi16(mix8(ul, vl), mix8(uh, vh)));
                // The same mix with the roles of u and v swapped. It uses the loaded inputs, not
                // the u samples just stored.
                store(v + x, _mm_packus_epi16(mix8(vl, ul), mix8(vh, uh)));
            });
    }
}

void sse41_saturation_hue16(const img::img_descriptor& image, const inplace_params& params)
{
    const auto mix = adjust_detail::saturation_hue_fixed(params, true);
    if (mix.unchanged || image.width < 16)
        return;
    const __m128i e = _mm_set1_epi32(mix.e), d = _mm_set1_epi32(mix.d), k = _mm_set1_epi32(mix.k);
    // K + (E * a + D * b) >> 6, flooring.
    const auto mix16 = [&](__m128i a, __m128i b) {
        // With 32-bit lanes the products can be added before the shift, so there is one rounding
        // instead of two. It rounds down: a sum of -65 gives -2, where the plain C++ division by
        // 64 gives -1.
        return _mm_add_epi32(k, _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(e, a), _mm_mullo_epi32(d, b)), 6));
    };
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* u = line_of(image.planes[1], y);
        std::uint8_t* v = line_of(image.planes[2], y);
        struct uv { __m128i u, v; };
        blocks_of_line(
            image.width, 8, [&](int x) { return uv{load(u + 2 * x), load(v + 2 * x)}; },
            [&](int x, uv in) {
                // Zero-extends four samples per half, so values above 32767 stay positive in the
                // signed multiplication.
                const __m128i ul = _mm_cvtepu16_epi32(in.u), uh = _mm_cvtepu16_epi32(_mm_srli_si128(in.u, 8));
                const __m128i vl = _mm_cvtepu16_epi32(in.v), vh = _mm_cvtepu16_epi32(_mm_srli_si128(in.v, 8));
                store(u + 2 * x, _mm_packus_epi32(mix16(ul, vl), mix16(uh, vh)));
                store(v + 2 * x, _mm_packus_epi32(mix16(vl, ul), mix16(vh, uh)));
            });
    }
}

} // namespace img_filter
