/*
 * Turns a gamma value into lookup tables and runs plane 0 of an image through them in place.
 * build_gamma_luts fills the 8-bit and 16-bit tables; build_gamma_pair_table expands the finished
 * 8-bit one, so it has to run second. The two apply_lut_kernel overloads choose by FourCC between
 * the 16-bit loop and an 8-bit loop, which works on byte pairs if a pair table is passed. No state
 * is kept here: the caller owns tables and image.
 */
#include "image_pipeline/kernels/gamma_tables.h"

#include <cstring>

#include <xmmintrin.h>

#include "image_pipeline/kernels/sample_io.h"

// The four-lane single-precision power of glibc's libmvec (x86-64 vector
// function ABI, SSE variant).
extern "C" __m128 _ZGVbN4vv_powf(__m128 x, __m128 y);

namespace img_filter {
namespace {

using portable::line_of;

using namespace img::fcc;

// Truncates toward zero; not-a-number and values outside the 32-bit range
// give INT32_MIN, as the processor's conversion does.
std::int32_t to_int32(float v)
{
    // Negated range test, so that not-a-number, which fails the comparisons, takes this branch
    // too. The lower bound is the next float below -2^31, so -2^31 itself still converts; outside
    // the range the cast would be undefined.
    if (!(v > -2147483904.0f && v < 2147483648.0f))
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// Entry i is (i * step) ^ gamma * scale, cut to an integer: with gamma 2 the 8-bit entry 128 is
// 0.252 * 255 = 64.25, stored as 64. N must be a multiple of 4, since each round writes four
// entries.
template <typename Entry, std::size_t N>
void fill_table(Entry (&table)[N], float gamma, float step, float scale, std::int32_t max)
{
    const __m128 exponent = _mm_set1_ps(gamma);
    for (std::size_t i = 0; i < N; i += 4) {
        alignas(16) float x[4];
        for (std::size_t j = 0; j < 4; ++j)
            x[j] = static_cast<float>(i + j) * step;
        alignas(16) float p[4];
        _mm_store_ps(p, _ZGVbN4vv_powf(_mm_load_ps(x), exponent));
        for (std::size_t j = 0; j < 4; ++j) {
            const std::int32_t v = to_int32(p[j] * scale);
            // Clamped before narrowing, as the cast to Entry would wrap. An INT32_MIN from
            // to_int32 ends as 0 here, not as max.
            table[i + j] = static_cast<Entry>(v < 0 ? 0 : (v > max ? max : v));
        }
    }
}

} // namespace

void build_gamma_luts(gamma_lut_block& block, float gamma) noexcept
{
    fill_table(block.lut8, gamma, 0.003921568859368563f, 255.0f, 255);
    fill_table(block.lut16, gamma, 1.0f / 65536.0f, 65280.0f, 65535);
}

void apply_lut8(const img::img_descriptor& image, const std::uint8_t* lut) noexcept
{
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        int x = 0;
        for (; x + 4 <= image.width; x += 4) {
            line[x] = lut[line[x]];
            line[x + 1] = lut[line[x + 1]];
            line[x + 2] = lut[line[x + 2]];
            line[x + 3] = lut[line[x + 3]];
        }
        for (; x < image.width; ++x)
            line[x] = lut[line[x]];
    }
}

void build_gamma_pair_table(gamma_pair_table& out, const std::uint8_t* lut8) noexcept
{
    for (int hi = 0; hi < 256; ++hi) {
        const auto high = static_cast<std::uint16_t>(lut8[hi] << 8);
        std::uint16_t* row = out.pairs + 256 * hi;
        for (int lo = 0; lo < 256; ++lo)
            row[lo] = static_cast<std::uint16_t>(high | lut8[lo]);
    }
}

// Eight bytes per step as four pair look-ups; the 128 KiB table stays in
// the second-level cache, and the look-ups are half as many as bytes.
void apply_lut8_pairs(const img::img_descriptor& image, const gamma_pair_table& pairs) noexcept
{
    const std::uint16_t* table = pairs.pairs;
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        int x = 0;
        for (; x + 8 <= image.width; x += 8) {
            std::uint64_t v;
            std::memcpy(&v, line + x, 8);
            // Each byte of v is replaced where it stands: on x86 the bytes 0x10, 0x20 give index
            // 0x2010, whose entry has lut8[0x10] low and lut8[0x20] high. The last index needs no
            // mask, as the shift leaves 16 bits.
            const std::uint64_t out = std::uint64_t{table[v & 0xFFFF]} | std::uint64_t{table[(v >> 16) & 0xFFFF]} << 16
                                    | std::uint64_t{table[(v >> 32) & 0xFFFF]} << 32 | std::uint64_t{table[v >> 48]} << 48;
            std::memcpy(line + x, &out, 8);
        }
        for (; x < image.width; ++x)
            line[x] = static_cast<std::uint8_t>(table[line[x]]); // high byte 0: the low byte is lut8[b]
    }
}

void apply_lut16(const img::img_descriptor& image, const std::uint16_t* lut) noexcept
{
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        for (int x = 0; x < image.width; ++x) {
            std::uint16_t v;
            // memcpy because a byte pointer promises no alignment for 16-bit access.
            std::memcpy(&v, line + 2 * std::size_t(x), 2);
            v = lut[v];
            std::memcpy(line + 2 * std::size_t(x), &v, 2);
        }
    }
}

// 8-bit images depend on pairs alone here; block.lut8 is not read, so a pair table left from an
// earlier gamma would go unnoticed.
void apply_lut_kernel(const img::img_descriptor& image, const gamma_lut_block& block,
                      const gamma_pair_table& pairs) noexcept
{
    if (image.fourcc == Y16 || image.fourcc == YUGp)
        apply_lut16(image, block.lut16);
    else if (image.fourcc == Y800 || image.fourcc == YU8p)
        apply_lut8_pairs(image, pairs);
}

void apply_lut_kernel(const img::img_descriptor& image, const gamma_lut_block& block) noexcept
{
    if (image.fourcc == Y16 || image.fourcc == YUGp)
        apply_lut16(image, block.lut16);
    else if (image.fourcc == Y800 || image.fourcc == YU8p)
        apply_lut8(image, block.lut8);
}

} // namespace img_filter
