/*
 * Tone maps grey and Bayer images in place: a sample v becomes v / (curve(L) + v), then is
 * stretched by a scale and an offset, where L is the sample itself for grey images and the mean of
 * three neighbouring samples for Bayer ones. The lookup picks a kernel by pixel format; the kernel
 * takes the curve from the work context, brings it up to date for the current factors and rewrites
 * the lines. Curve and tables are cached there between frames, so calls sharing a work context
 * must not overlap while either may be rebuilt.
 */
#include "image_pipeline/kernels/tone_mapping.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <xmmintrin.h>

#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {

using namespace img::fcc;
using portable::line_of;
using portable::load_sample;
using portable::store_sample;
using tonemap_detail::max_or_second;
using tonemap_detail::k_inv_65535;
using tonemap_detail::min_or_second;

namespace {


// Truncates into [0, max]; negative and not-a-number values give 0.
template <typename Out>
Out saturate_trunc(float r, float max)
{
    // The negated comparison also catches not-a-number. Both bounds are tested before the cast,
    // which is undefined for values the target type cannot hold.
    if (!(r >= 0.0f))
        return 0;
    if (r > max)
        return static_cast<Out>(max);
    return static_cast<Out>(r);
}

// x to the power k through polynomial approximations of log2 and exp2: the
// curve needs 65536 of them per frame and a library power is far slower.
float curve_power(float x, float k) noexcept
{
    // Splits x into 2^e * m with m from 1 up to 2. The sign bit is dropped, and zero gives e =
    // -127 and m = 1, so the logarithm stays finite.
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const float e = static_cast<float>(static_cast<int>((bits >> 23) & 0xffu) - 127);
    const float m = std::bit_cast<float>((bits & 0x7fffffu) | 0x3f800000u);
    const float p = (((0.05965155f * m - 0.46572563f) * m + 1.4811665f) * m - 2.5207496f) * m + 2.8882704f;
    // The factor m - 1 vanishes at m = 1, so powers of two get an exact logarithm.
    const float log2_x = e + p * (m - 1.0f);
    const float y = max_or_second(min_or_second(log2_x * k, 129.0f), -126.99999f);
    // Rounding y - 0.5 to nearest leaves f between 0 and 1, the range the next polynomial serves.
    // For x = 4 and k = 0.5, y is 1, n is 0 and f is 1, giving about 1.99985. At the extremes n =
    // -127 builds the factor 0 and n = 128 infinity.
    const int n = static_cast<int>(std::nearbyint(y - 0.5f)); // within [-127, 128]
    const float f = y - static_cast<float>(n);
    const float q = ((0.07802452f * f + 0.22606716f) * f + 0.69583356f) * f + 0.9999252f;
    return q * std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
}

// The processor's 12-bit reciprocal estimate, refined by one Newton step.
float refined_reciprocal(float d)
{
    // The estimate may differ between processor models, so results can vary slightly across
    // machines. For d = 0 the refinement ends in not-a-number, which saturate_trunc turns into 0.
    const float r0 = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
    return (r0 + r0) - (d * r0) * r0;
}

int curve_index_of_float_sum(float sum)
{
    // 21845 is 65535 / 3, so the sum of three samples becomes the curve index of their mean: 1.5
    // gives 32767. The cap of 65536 is itself used as an index, so the curve needs at least 65537
    // entries.
    const float t = sum * 21845.0f;
    if (!(t >= 0.0f))
        return 0;
    if (t > 65536.0f)
        return 65536;
    return static_cast<int>(t);
}

// Runs map(sample, right neighbour, neighbour-line sample, odd column
// other than the last) over every sample, top line first. Every argument is
// an input value: line y + 1 is rewritten only after line y, the neighbour
// line of the last line is the copy of line h - 2 saved in scratch first,
// and the inputs of the current and the previous sample are held while the
// line is rewritten.
template <typename Sample, typename Map>
void tonemap_bayer_lines(const img::img_descriptor& image, std::uint8_t* scratch, Map map)
{
    const int w = image.width;
    const int h = image.height;
    std::memcpy(scratch, line_of(image.planes[0], h - 2), std::size_t(w) * sizeof(Sample));
    const bool even_a = tonemap_detail::even_lines_type_a(image.fourcc);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        const std::uint8_t* below = y + 1 < h ? line_of(image.planes[0], y + 1) : scratch;
        const bool type_a = ((y & 1) == 0) == even_a;
        Sample before = 0;
        Sample current = load_sample<Sample>(line, 0);
        for (int x = 0; x < w; ++x) {
            const bool last = x == w - 1;
            // The last column has no right neighbour and takes the input value of its left one,
            // which the line itself no longer holds.
            const Sample right = last ? before : load_sample<Sample>(line, x + 1);
            // On a type A line even columns look one column to the right in the neighbour line and
            // odd columns straight down; other lines do the reverse. With lines B G B G and G R G
            // R, the three samples are then one of each colour. The last column is handled apart
            // because x + 1 could lie outside the line.
            int c = x + (((x & 1) == 0) == type_a ? 1 : 0);
            if (last)
                c = type_a ? w - 1 : w - 2;
            const Sample n = load_sample<Sample>(below, c);
            store_sample<Sample>(line, x, map(current, right, n, (x & 1) != 0 && !last));
            before = current;
            current = right;
        }
    }
}

// Whether the table of this flag is valid for the factors' stretch.
bool table_valid(const tonemapping_curve& curve, std::uint32_t flag, const tonemapping_factors& f)
{
    // Checks only the stretch, so ensure must run first: it clears the flags when the curve itself
    // changes.
    return (curve.built_tables & flag) && curve.table_stretch[0] == f.scale && curve.table_stretch[1] == f.offset;
}

void mark_table_built(tonemapping_curve& curve, std::uint32_t flag, const tonemapping_factors& f)
{
    // Assigned, not combined with the old flags: the 8-bit grey and Bayer tables both fill
    // tables.bytes, so building one must end the validity of the other.
    curve.built_tables = flag;
    curve.table_stretch[0] = f.scale;
    curve.table_stretch[1] = f.offset;
}

} // namespace

namespace tonemap_detail {

bool even_lines_type_a(img::fourcc_t fourcc) noexcept
{
    switch (fourcc) {
    case BA81:
    case RGGB:
    case BG16:
    case RG16:
    case BGf0:
    case RGf0:
        return true;
    default:
        return false;
    }
}

tonemapping_state* state_of(const tonemapping_kernel_params& params) noexcept
{
    return static_cast<tonemapping_state*>(params.work_context);
}

bool bayer_call_fits(const img::img_descriptor& image, const tonemapping_kernel_params& params) noexcept
{
    // The minimum of 2 by 2 is what lets tonemap_bayer_lines use column w - 2 and line h - 2.
    return params.tonemapping_factors && params.work_context && image.planes[0].data && image.width >= 2
        && image.height >= 2 && params.scratch && params.scratch_bytes >= tonemapping_scratch_size(image);
}

} // namespace tonemap_detail

// --- Curve and tables --------------------------------------------------------

void tonemapping_curve::build(float intensity, float key, float global_brightness, float mean) noexcept
{
    const float i = max_or_second(min_or_second(intensity, 8.0f), -8.0f);
    const float e = std::exp(-i);
    const float a = (1.0f - global_brightness) * k_inv_65535;
    const float b = global_brightness * mean;
    // The base mixes the level with the global mean before the power is taken. With
    // global_brightness 0.25, mean 0.4 and intensity 0, level 32768 gives about 0.75 * 0.5 + 0.1 =
    // 0.475.
    for (int j = 1; j < tonemapping_curve_entries; ++j)
        entries[j] = curve_power((a * static_cast<float>(j) + b) * e, key);
    // With no global share, entry 0 would be a power of zero; black takes the value of the darkest
    // nonzero level instead.
    entries[0] = entries[1];
}

void tonemapping_curve::ensure(const tonemapping_factors& f) noexcept
{
    // Scale and offset are left out, so a new stretch rebuilds only the tables that contain it and
    // keeps the costly curve.
    if (built_for[0] == f.intensity && built_for[1] == f.global_brightness && built_for[2] == f.mean
        && built_for[3] == f.key)
        return;
    rebuild(f.intensity, f.key, f.global_brightness, f.mean);
}

void tonemapping_curve::rebuild(float intensity, float key, float global_brightness, float mean) noexcept
{
    build(intensity, key, global_brightness, mean);
    // Holds the intensity as passed, not as clamped in build; otherwise an intensity of 9 would
    // never match in ensure and the curve would be rebuilt on each call.
    built_for[0] = intensity;
    built_for[1] = global_brightness;
    built_for[2] = mean;
    built_for[3] = key;
    built_tables = 0;
}

const std::uint8_t* tonemapping_curve::y8_table(const tonemapping_factors& f) noexcept
{
    ensure(f);
    if (table_valid(*this, y8_built, f))
        return tables.bytes;
    for (int i = 0; i < 256; ++i) {
        const float fi = static_cast<float>(i);
        // Level i sits at curve index 256 * i, and both terms are scaled by 255, which cancels in
        // the quotient. For i = 51 and a curve value of 0.2, q is 51 / 102 = 0.5, stored as 128
        // with scale 1 and offset 0.
        const float d = entries[256 * i] * 255.0f + fi;
        const float q = fi / d;
        // 256, not 255: the stretched range maps onto whole output steps.
        tables.bytes[i] = saturate_trunc<std::uint8_t>((q * f.scale + f.offset) * 256.0f, 255.0f);
    }
    mark_table_built(*this, y8_built, f);
    return tables.bytes;
}

const std::uint16_t* tonemapping_curve::y16_table(const tonemapping_factors& f) noexcept
{
    ensure(f);
    if (table_valid(*this, y16_built, f))
        return tables.words;
    for (int k = 0; k < 65536; ++k) {
        const float fk = static_cast<float>(k);
        const float r = refined_reciprocal(entries[k] * 65535.0f + fk);
        tables.words[k] = saturate_trunc<std::uint16_t>(((fk * r) * f.scale + f.offset) * 65535.0f, 65535.0f);
    }
    mark_table_built(*this, y16_built, f);
    return tables.words;
}

const std::uint8_t* tonemapping_curve::bayer8_table(const tonemapping_factors& f) noexcept
{
    ensure(f);
    if (table_valid(*this, bayer8_built, f))
        return tables.bytes;
    for (int i = 0; i < 256; ++i) {
        const float v = static_cast<float>(i) * 0.003921569f;
        for (int j = 0; j < 256; ++j) {
            // The row is the sample and the column its luminance, matching the index p * 256 +
            // luminance in tonemap_bayer8.
            const float q = v / (entries[256 * j] + v);
            tables.bytes[i * 256 + j] = saturate_trunc<std::uint8_t>((q * f.scale + f.offset) * 255.0f, 255.0f);
        }
    }
    mark_table_built(*this, bayer8_built, f);
    return tables.bytes;
}

const float* tonemapping_curve::float_table(const tonemapping_factors& f) noexcept
{
    ensure(f);
    // Testing the flag alone is enough, as a changed curve has already cleared it in ensure.
    if (built_tables & float_built) // holds no stretch
        return tables.floats;
    for (int k = 0; k < 65536; ++k)
        tables.floats[k] = entries[k] * 65535.0f;
    mark_table_built(*this, float_built, f);
    return tables.floats;
}

std::uint64_t tonemapping_scratch_size(const img::img_type& image) noexcept
{
    if (image.fourcc == Y800 || image.fourcc == Y16 || image.width <= 0)
        return 0;
    const std::int64_t bits = img::get_fcc_info(image.fourcc).bits_per_pixel;
    if (bits <= 0)
        return 0;
    // Room for two lines, in bytes: 640 pixels of 8 bits give 1280.
    return static_cast<std::uint64_t>(2 * (bits * image.width / 8));
}

std::uint64_t tonemapping_scratch_size(const img::img_descriptor& image) noexcept
{
    return tonemapping_scratch_size(image.type());
}

// --- Lookups and portable kernels ----------------------------------------------

inplace_kernel c_tonemapping_lookup(img::img_type image)
{
    // Mirrors the size check in bayer_call_fits, so a Bayer image that is too small gets no kernel
    // here rather than one that returns without doing anything.
    const bool bayer_size = image.width >= 2 && image.height >= 2;
    switch (image.fourcc) {
    case Y800:
        return tonemap_y8;
    case Y16:
        return tonemap_y16;
    case BA81:
    case GBRG:
    case GRBG:
    case RGGB:
        return bayer_size ? tonemap_bayer8 : nullptr;
    case BG16:
    case GB16:
    case BA16:
    case RG16:
        return bayer_size ? tonemap_bayer16 : nullptr;
    case BGf0:
    case GBf0:
    case BAf0:
    case RGf0:
        return bayer_size ? tonemap_bayer_float : nullptr;
    default:
        return nullptr;
    }
}

void tonemap_y8(const img::img_descriptor& image, const tonemapping_kernel_params& params)
{
    tonemapping_state* state = tonemap_detail::state_of(params);
    if (!state || !params.tonemapping_factors || !image.planes[0].data)
        return;
    const std::uint8_t* table = state->curve.y8_table(*params.tonemapping_factors);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        for (int x = 0; x < image.width; ++x)
            line[x] = table[line[x]];
    }
}

void tonemap_y16(const img::img_descriptor& image, const tonemapping_kernel_params& params)
{
    tonemapping_state* state = tonemap_detail::state_of(params);
    if (!state || !params.tonemapping_factors || !image.planes[0].data)
        return;
    const std::uint16_t* table = state->curve.y16_table(*params.tonemapping_factors);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        for (int x = 0; x < image.width; ++x)
            store_sample<std::uint16_t>(line, x, table[load_sample<std::uint16_t>(line, x)]);
    }
}

void tonemap_bayer8(const img::img_descriptor& image, const tonemapping_kernel_params& params)
{
    if (!tonemap_detail::bayer_call_fits(image, params))
        return;
    const std::uint8_t* table = tonemap_detail::state_of(params)->curve.bayer8_table(*params.tonemapping_factors);
    tonemap_bayer_lines<std::uint8_t>(image, static_cast<std::uint8_t*>(params.scratch),
                                      [table](std::uint8_t p, std::uint8_t right, std::uint8_t n, bool) {
                                          // The sum is formed as int and the mean is at most 255,
                                          // so the index stays within the 65536 entries.
                                          const int luminance = (p + right + n) / 3;
                                          return table[p * 256 + luminance];
                                      });
}

void tonemap_bayer16(const img::img_descriptor& image, const tonemapping_kernel_params& params)
{
    if (!tonemap_detail::bayer_call_fits(image, params))
        return;
    const tonemapping_factors& f = *params.tonemapping_factors;
    tonemapping_curve& curve = tonemap_detail::state_of(params)->curve;
    // Reads the curve directly, because a table over all pairs of 16-bit sample and luminance
    // would be far too large. ensure must therefore be called here, before the entries are used.
    curve.ensure(f);
    const float* t = curve.entries;
    const float s = f.scale * 65535.0f;
    const float o = f.offset * 65535.0f;
    tonemap_bayer_lines<std::uint16_t>(
        image, static_cast<std::uint8_t*>(params.scratch),
        [t, s, o](std::uint16_t p, std::uint16_t right, std::uint16_t n, bool) {
            const float v = static_cast<float>(p) * k_inv_65535;
            const int luminance = static_cast<int>(static_cast<float>(p + right + n) * 0.33333334f);
            const float q = v / (t[luminance] + v);
            return saturate_trunc<std::uint16_t>(q * s + o, 65535.0f);
        });
}

void tonemap_bayer_float(const img::img_descriptor& image, const tonemapping_kernel_params& params)
{
    if (!tonemap_detail::bayer_call_fits(image, params))
        return;
    const tonemapping_factors& f = *params.tonemapping_factors;
    tonemapping_curve& curve = tonemap_detail::state_of(params)->curve;
    curve.ensure(f);
    const float* t = curve.entries;
    const float s = f.scale;
    const float o = f.offset;
    tonemap_bayer_lines<float>(image, static_cast<std::uint8_t*>(params.scratch),
                               [t, s, o](float p, float right, float n, bool inner_odd) {
                                   // Float addition is not associative, so the two orders can
                                   // differ in the last bit and so pick another curve index. The
                                   // last column uses the even-column order even when it is odd.
                                   const float sum = inner_odd ? (right + n) + p : (p + right) + n;
                                   const float q = p / (t[curve_index_of_float_sum(sum)] + p);
                                   return max_or_second(min_or_second(q * s + o, 1.0f), 0.0f);
                               });
}

} // namespace img_filter
