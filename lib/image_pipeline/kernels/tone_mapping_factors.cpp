/*
 * Derives the tone-mapping factors of a frame from two sparse passes over plane 0, visiting every
 * eighth column and row. The first pass estimates luminance and turns its logarithmic mean,
 * minimum and maximum into a key, which is smoothed over frames and used to rebuild the curve in
 * the caller's state. The second pass sends samples through that new curve, so it cannot run
 * before the rebuild, and its smoothed extremes become scale and offset. Both passes bring integer
 * formats, packed ones included, to a 16-bit scale or to 0..1. The smoothers carry over from call
 * to call, so the result depends on earlier frames until the state is reset.
 */
#include "image_pipeline/kernels/tone_mapping_factors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "image_pipeline/img/packed_bayer_info.h"
#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {

using namespace img::fcc;
using portable::line_of;
using portable::load_sample;
using tonemap_detail::max_or_second;
using tonemap_detail::k_inv_65535;
using tonemap_detail::min_or_second;

namespace {

// The factors with a 3 average three samples and normalise them in one multiplication: 3 x 65535 =
// 196605 gives 1.0.
constexpr float k_inv_3x65535 = 5.086341e-6f;
constexpr float k_inv_3x255 = 0.0013071897f;
constexpr float k_inv_255 = 0.003921569f;
constexpr float k_third = 0.33333334f;

int clamp_index(float t, int last)
{
    // Written as a negated comparison so that NaN also ends at index 0. Both limits are tested
    // before the cast, because converting a float outside the range of int is undefined.
    if (!(t >= 0.0f))
        return 0;
    if (t > static_cast<float>(last))
        return last;
    return static_cast<int>(t);
}

// --- Packed samples, placed in the top bits of 16 ------------------------------

std::uint32_t bits_at(const std::uint8_t* line, std::size_t bit, int count)
{
    // Two bytes are enough only while bit % 8 + count stays within 16. Ten-bit samples start at
    // bit 0, 2, 4 or 6 of a byte and twelve-bit ones at 0 or 4, so column 3 of a 10-bit line
    // starts at bit 30, which is byte 3 with shift 6, and ends exactly at bit 16.
    const std::size_t byte = bit / 8;
    std::uint32_t v = line[byte] | std::uint32_t(line[byte + 1]) << 8;
    return (v >> (bit % 8)) & ((1u << count) - 1);
}

// Full scale stays slightly below 65535, since the low bits are filled with zeros: 1023 becomes
// 65472 and 4095 becomes 65520.
std::uint32_t packed_sample(img::packing_kind kind, const std::uint8_t* line, int x)
{
    const std::size_t ux = static_cast<std::size_t>(x);
    switch (kind) {
    case img::packing_kind::word10:
        // Stray high bits must not lift the value past 16 bits.
        return (load_sample<std::uint16_t>(line, x) & 0x3ffu) << 6;
    // Four bytes with the high bits are followed by one byte holding the four low-bit pairs.
    // Column 5 takes its high bits from byte 6 and its low bits from bits 2 and 3 of byte 9.
    case img::packing_kind::mipi_raw10: {
        const std::uint8_t* group = line + ux / 4 * 5;
        const std::uint32_t low = (group[4] >> (2 * (ux % 4))) & 0x3u;
        return std::uint32_t(group[ux % 4]) << 8 | low << 6;
    }
    case img::packing_kind::pfnc_10p:
        return bits_at(line, ux * 10, 10) << 6;
    case img::packing_kind::word12:
        return (load_sample<std::uint16_t>(line, x) & 0xfffu) << 4;
    case img::packing_kind::mipi_raw12: {
        const std::uint8_t* group = line + ux / 2 * 3;
        const std::uint32_t low = ux % 2 ? group[2] >> 4 : group[2] & 0xfu;
        return std::uint32_t(group[ux % 2]) << 8 | low << 4;
    }
    // The shared low-bit byte sits between the two high bytes here, not after them as in
    // mipi_raw12.
    case img::packing_kind::pfnc_12packed: {
        const std::uint8_t* group = line + ux / 2 * 3;
        const std::uint32_t low = ux % 2 ? group[1] >> 4 : group[1] & 0xfu;
        return std::uint32_t(ux % 2 ? group[2] : group[0]) << 8 | low << 4;
    }
    case img::packing_kind::pfnc_12p:
        return bits_at(line, ux * 12, 12) << 4;
    default:
        return 0;
    }
}

// Columns whose samples can be read whole: a packed line's incomplete last
// group is left out, since its low-bit byte may lie past the line.
int readable_columns(const img::img_descriptor& image)
{
    int sites = 0;
    int bytes = 0;
    switch (img::get_packed_bayer_info(image.fourcc).kind) {
    case img::packing_kind::mipi_raw10:
    case img::packing_kind::pfnc_10p:
        sites = 4;
        bytes = 5;
        break;
    case img::packing_kind::mipi_raw12:
    case img::packing_kind::pfnc_12packed:
    case img::packing_kind::pfnc_12p:
        sites = 2;
        bytes = 3;
        break;
    default:
        return image.width;
    }
    // Width 10 at 10 bits gives 12 whole bytes, hence two full groups and 8 readable columns. The
    // product is formed in 64 bits so that a large width cannot overflow.
    const std::int64_t line_bytes = std::int64_t{image.width} * (sites == 4 ? 10 : 12) / 8;
    return static_cast<int>(line_bytes / bytes * sites);
}

// Grid columns run while x < this, so that every sample a point reads
// (up to x + 2 unpacked, x + 1 packed) exists.
int grid_column_end(const img::img_descriptor& image)
{
    return std::min(image.width - 2, readable_columns(image) - 1);
}

// --- Key measurement -----------------------------------------------------------

struct key_result {
    // A key of zero means that the frame could not be measured; a measured one starts at 0.3.
    float key = 0;
    float mean = 0;
};

// Luminance estimate m of the grid point (x, y), in [0, 1] for valid samples.
// Returns false for a format that cannot be measured.
class key_sampler {
public:
    // Keeps a reference to the descriptor, which must outlive the sampler.
    explicit key_sampler(const img::img_descriptor& image) : m_image(image), m_packed(img::get_packed_bayer_info(image.fourcc)) {}

    // Must be asked before point(), whose default branch treats every other format as packed and
    // would read an unknown one as zeros.
    bool known() const
    {
        switch (m_image.fourcc) {
        case BG16: case RG16: case GB16: case BA16: case BA81: case RGGB: case GBRG: case GRBG:
        case BGf0: case RGf0: case GBf0: case BAf0: case Y16: case Y800:
            return true;
        default:
            return m_packed.kind != img::packing_kind::other;
        }
    }

    // Averages the estimates at x and x + 1, so a mosaic contributes both an even and an odd
    // column.
    float point(int x, int y) const
    {
        const std::uint8_t* l0 = line_of(m_image.planes[0], y);
        const std::uint8_t* l1 = line_of(m_image.planes[0], y + 1);
        switch (m_image.fourcc) {
        case Y16:
            return (load_sample<std::uint16_t>(l0, x) * k_inv_65535 + load_sample<std::uint16_t>(l0, x + 1) * k_inv_65535) * 0.5f;
        case Y800:
            return (l0[x] * k_inv_255 + l0[x + 1] * k_inv_255) * 0.5f;
        case BGf0: case RGf0: case GBf0: case BAf0:
            return (float_sample(l0, l1, x) + float_sample(l0, l1, x + 1)) * 0.5f;
        case BG16: case RG16: case GB16: case BA16:
            return (int_sample<std::uint16_t>(l0, l1, x, k_inv_3x65535) + int_sample<std::uint16_t>(l0, l1, x + 1, k_inv_3x65535)) * 0.5f;
        case BA81: case RGGB: case GBRG: case GRBG:
            return (int_sample<std::uint8_t>(l0, l1, x, k_inv_3x255) + int_sample<std::uint8_t>(l0, l1, x + 1, k_inv_3x255)) * 0.5f;
        default:
            return packed_point(l0, l1, x);
        }
    }

private:
    // The third sample is the one below the right neighbour for BGGR and RGGB
    // (x + 1, y + 1) and the one below the sample for GBRG and GRBG.
    bool below_right() const
    {
        switch (m_image.fourcc) {
        case BG16: case RG16: case BA81: case RGGB: case BGf0: case RGf0:
            return true;
        default:
            return false;
        }
    }

    template <typename Sample>
    float int_sample(const std::uint8_t* l0, const std::uint8_t* l1, int x, float scale) const
    {
        const int third = load_sample<Sample>(l1, below_right() ? x + 1 : x);
        const int sum = load_sample<Sample>(l0, x) + load_sample<Sample>(l0, x + 1) + third;
        return static_cast<float>(sum) * scale;
    }

    // Float samples are not limited here, so values outside 0..1 and NaN reach the caller, which
    // has to cope with them.
    float float_sample(const std::uint8_t* l0, const std::uint8_t* l1, int x) const
    {
        const float p = load_sample<float>(l0, x);
        const float right = load_sample<float>(l0, x + 1);
        if (below_right())
            return ((right + p) + load_sample<float>(l1, x + 1)) * k_third;
        return ((p + right) + load_sample<float>(l1, x)) * k_third;
    }

    float packed_point(const std::uint8_t* l0, const std::uint8_t* l1, int x) const
    {
        // A mosaic averages the whole 2 x 2 block, which holds the same set of colours for each
        // Bayer pattern, so no pattern test is needed. Mono images use only the two samples of the
        // upper line.
        const std::uint32_t a = packed_sample(m_packed.kind, l0, x) + packed_sample(m_packed.kind, l0, x + 1);
        if (m_packed.mono)
            return static_cast<float>(a) * 0.5f * k_inv_65535;
        const std::uint32_t b = packed_sample(m_packed.kind, l1, x) + packed_sample(m_packed.kind, l1, x + 1);
        return static_cast<float>(a + b) * 0.25f * k_inv_65535;
    }

    const img::img_descriptor& m_image;
    img::packed_bayer_info m_packed;
};

// The key tells where the geometric mean lies between the extremes on a logarithmic scale. With lo
// 0.01, hi 1 and a geometric mean of 0.1, base is 0.5 and the key about 0.3 + 0.7 x 0.379 = 0.565.
// Darker averages move it towards 1, brighter ones towards 0.3.
key_result measure_key(const img::img_descriptor& image)
{
    const key_sampler sampler(image);
    // These minimum sizes guarantee that the grid point (2, 2) exists, so n is at least 1 in the
    // divisions below.
    if (!sampler.known() || image.height < 4 || image.width < 5 || !image.planes[0].data)
        return {};
    const float* log_table = tonemapping_log_table();
    int n = 0;
    float sum = 0;
    float log_sum = 0;
    float lo = 0;
    float hi = 0;
    const int column_end = grid_column_end(image);
    for (int y = 2; y < image.height - 1; y += 8) {
        for (int x = 2; x < column_end; x += 8) {
            const float m = sampler.point(x, y);
            // The first point seeds both extremes. If it is NaN they stay NaN, and the contrast
            // test after the loops rejects the frame.
            if (n == 0 || m < lo)
                lo = m;
            if (n == 0 || m > hi)
                hi = m;
            ++n;
            sum += m;
            log_sum += log_table[clamp_index(m * 65535.0f, 65535)];
        }
    }
    // Negated so that NaN is rejected too. The minimum contrast also keeps the denominator of base
    // away from zero.
    if (!(hi - lo >= 0.0001f))
        return {};
    const float mean = sum / static_cast<float>(n);
    const float log_geometric = std::log(std::exp(log_sum / static_cast<float>(n)));
    const float log_hi = std::log(hi);
    // A black grid point makes lo 0 and its logarithm minus infinity, so base becomes 0 and the
    // key 0.3.
    const float base = (log_hi - log_geometric) / (log_hi - std::log(lo));
    // The small offset inside the log table can lift the geometric mean of a dark frame above hi.
    // Base is then negative, and pow with the exponent 1.4 would return NaN.
    const float key = base < 0.0f ? 0.3f : std::pow(base, 1.4f) * 0.7f + 0.3f;
    return {key, mean};
}

// --- Range measurement ---------------------------------------------------------

struct range_point {
    // The sample itself, normalised to 0..1 for integer formats, and the curve index of its local
    // luminance.
    float v;
    int index;
};

// The neighbour rule is the one for even lines, so y must be even; the range grid visits 0, 8, 16
// and so on.
range_point range_sample(const img::img_descriptor& image, const img::packed_bayer_info& packed, int x, int y)
{
    const std::uint8_t* l0 = line_of(image.planes[0], y);
    const std::uint8_t* l1 = line_of(image.planes[0], y + 1);
    const bool below_right = tonemap_detail::even_lines_type_a(image.fourcc);
    switch (image.fourcc) {
    case BG16: case RG16: case GB16: case BA16: {
        const int p = load_sample<std::uint16_t>(l0, x);
        const int sum = p + load_sample<std::uint16_t>(l0, x + 1) + load_sample<std::uint16_t>(l1, below_right ? x + 1 : x);
        return {static_cast<float>(p) * k_inv_65535, static_cast<int>(static_cast<float>(sum) * k_third)};
    }
    case BA81: case RGGB: case GBRG: case GRBG: {
        const int p = l0[x];
        const int sum = p + l0[x + 1] + l1[below_right ? x + 1 : x];
        // The factor is 257 / 3: it averages three samples and widens 8 bits to 16, so a sum of
        // 765 gives index 65535.
        return {static_cast<float>(p) * k_inv_255, static_cast<int>(static_cast<float>(sum) * 85.66668f)};
    }
    case BGf0: case RGf0: case GBf0: case BAf0: {
        const float p = load_sample<float>(l0, x);
        const float sum = (load_sample<float>(l1, x) + load_sample<float>(l1, x + 1)) + (load_sample<float>(l0, x + 1) + p);
        // A quarter of 65535 averages the 2 x 2 block, so four samples of 1.0 give 65535. The
        // clamp handles NaN, negative and oversized sums, up to the curve's last entry.
        return {p, clamp_index(sum * 16383.75f, 65536)};
    }
    case Y16: {
        const float v = static_cast<float>(load_sample<std::uint16_t>(l0, x)) * k_inv_65535;
        return {v, static_cast<int>(v * 65535.0f)};
    }
    case Y800: {
        const float v = static_cast<float>(l0[x]) * k_inv_255;
        return {v, static_cast<int>(v * 65535.0f)};
    }
    default:
        break;
    }
    const float v = static_cast<float>(packed_sample(packed.kind, l0, x)) * k_inv_65535;
    if (packed.mono)
        return {v, static_cast<int>(v * 65535.0f)};
    const std::uint32_t sum = packed_sample(packed.kind, l0, x) + packed_sample(packed.kind, l0, x + 1)
                            + packed_sample(packed.kind, l1, x) + packed_sample(packed.kind, l1, x + 1);
    return {v, static_cast<int>(static_cast<float>(sum) * 0.25f)};
}

// Finds the extremes of the mapped values before any stretch. It does not check format or size
// itself and relies on measure_key having accepted the image.
void measure_range(const img::img_descriptor& image, const float* curve, float& lo, float& hi)
{
    lo = 1000000.0f;
    hi = -1000000.0f;
    const img::packed_bayer_info packed = img::get_packed_bayer_info(image.fourcc);
    const int column_end = grid_column_end(image);
    for (int y = 0; y < image.height - 1; y += 8) {
        for (int x = 0; x < column_end; x += 8) {
            const range_point point = range_sample(image, packed, x, y);
            const float f = point.v / (curve[std::clamp(point.index, 0, tonemapping_curve_entries - 1)] + point.v);
            // With the running value as first argument, std::min and std::max keep it when f is
            // NaN, such as from 0 / 0.
            lo = std::min(lo, f);
            hi = std::max(hi, f);
        }
    }
}

// The table must hold what the library's logf answers at run time. Built
// by a lambda, or with the argument known, the compiler evaluates it at
// build time with its own correctly rounded logarithm, which differs from
// logf in the last bit for some entries: so a function that is not
// constexpr, and an argument read back through a volatile.
std::array<float, 65536> build_log_table() noexcept
{
    std::array<float, 65536> table{};
    for (int i = 0; i < 65536; ++i) {
        // The offset keeps entry 0 finite, at about -10.68, so black samples do not turn the sum
        // of logarithms into minus infinity.
        volatile float argument = static_cast<float>(i) * k_inv_65535 + 2.3e-5f;
        table[i] = std::log(static_cast<float>(argument));
    }
    return table;
}

} // namespace

const float* tonemapping_log_table() noexcept
{
    // A function-local static: built by the first caller, the others wait.
    static const std::array<float, 65536> table = build_log_table();
    return table.data();
}

float tonemapping_smoother::update(float x) noexcept
{
    // An empty or out-of-range count starts afresh with x itself, so a value preset by the caller
    // does not influence the result.
    if (count <= 0 || count > history_size) {
        value = x;
        history[0] = x;
        count = 1;
        return value;
    }
    if (count < history_size) {
        history[count] = x;
        ++count;
        // Moves a fifth of the way to the input: from 0.5 with input 1.0 to 0.6. The 21st input
        // still takes this path; the median starts with the 22nd.
        value = (x - value) * 0.2f + value;
        return value;
    }
    // Drops the oldest entry. The ranges overlap, which memcpy would not allow.
    std::memmove(history, history + 1, sizeof(float) * (history_size - 1));
    history[history_size - 1] = x;
    // Selecting the median reorders the elements, so it works on a copy and history keeps its
    // arrival order. Index 10 of 21 has ten values on either side, so a single outlying frame
    // barely moves the target.
    float sorted[history_size];
    std::copy(std::begin(history), std::end(history), sorted);
    std::nth_element(sorted, sorted + history_size / 2, sorted + history_size);
    value = (sorted[history_size / 2] - value) * 0.2f + value;
    return value;
}

tonemapping_factors& calc_tonemapping_factors(tonemapping_factors& out, const img::img_descriptor& image,
                                              tonemapping_state& state, float intensity,
                                              float global_brightness) noexcept
{
    // The order of the operands decides what NaN becomes: the upper limit, here 8 and for the
    // brightness 1.
    const float i = max_or_second(min_or_second(intensity, 8.0f), -8.0f);
    const float g = max_or_second(min_or_second(global_brightness, 1.0f), 0.0f);
    if (!state.valid) {
        state.key_smoother = {};
        state.key_smoother.value = 0.5f;
        state.low_smoother = {};
        state.high_smoother = {};
        state.high_smoother.value = 1.0f;
        state.valid = 1;
    }
    // Cleared first, so that each early return below hands back all-zero factors.
    out = {};
    const key_result measured = measure_key(image);
    // NaN fails both comparisons, as when a float frame has a negative minimum whose logarithm is
    // undefined. Returning here leaves the smoothers and the curve as the previous frame left
    // them.
    if (!(measured.key > 0.0f || measured.key < 0.0f))
        return out;
    const float k = state.key_smoother.update(measured.key);
    // Rebuilt even for unchanged factors: each frame's curve is built anew.
    state.curve.rebuild(i, k, g, measured.mean);
    float lo = 0;
    float hi = 0;
    measure_range(image, state.curve.entries, lo, hi);
    const float h_smoothed = state.high_smoother.update(hi);
    const float l_smoothed = state.low_smoother.update(lo);
    // Also catches NaN. By this point the smoothers have already taken in this frame, although it
    // gets no factors.
    if (!(h_smoothed - l_smoothed > 0.0f))
        return out;
    // Scale and offset map the smoothed low to 0 and the smoothed high to 1. With 0.2 and 0.7 they
    // are 2 and -0.4, so 0.2 gives 0 and 0.7 gives 1.
    out = {i, g, measured.mean, k, 1.0f / (h_smoothed - l_smoothed), l_smoothed / (l_smoothed - h_smoothed)};
    return out;
}

} // namespace img_filter
