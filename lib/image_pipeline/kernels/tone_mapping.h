#pragma once
// Tone mapping of mono images and Bayer mosaics in place (slot tonemapping),
// and the per-frame factors it applies. Each sample v becomes v / (v + σ(L))
// with L a local luminance and σ a curve kept from frame to frame, then the
// quotient is stretched by the frame's scale and offset. The curve and one
// derived table at a time live in the tone-mapping state of the pipeline's
// work context; the kernels are called once per frame on the whole image.

#include <cstddef>
#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

inline constexpr int tonemapping_curve_entries = 65537;
inline constexpr int tonemapping_table_bytes = 262144;

// The curve σ and its derived table, rebuilt only when the factors change.
struct tonemapping_curve {
    // Flag bytes of built_tables, one per derived table.
    static constexpr std::uint32_t y8_built = 0x1;
    static constexpr std::uint32_t y16_built = 0x100;
    static constexpr std::uint32_t bayer8_built = 0x10000;
    static constexpr std::uint32_t float_built = 0x1000000;

    // intensity, global brightness, mean and key of the curve; the initial
    // values match no factors, so the first use builds it.
    float built_for[4] = {-1000.0f, -1.0f, -1.0f, -1.0f};
    float entries[tonemapping_curve_entries] = {};
    // One derived table at a time; built_tables says which one is valid.
    union derived_tables {
        std::uint8_t bytes[tonemapping_table_bytes]; // "Y800" (256) or 8-bit Bayer (65536)
        std::uint16_t words[tonemapping_table_bytes / 2]; // "Y16 " (65536)
        float floats[tonemapping_table_bytes / 4];        // the float table (65536)
    } tables = {};
    std::uint32_t built_tables = 0;
    // Scale and offset folded into the valid derived table: a table built
    // for other ones is stale even when the curve is not.
    float table_stretch[2] = {};

    // Fills entries for these values; leaves built_for and built_tables alone.
    void build(float intensity, float key, float global_brightness, float mean) noexcept;
    // Builds the curve for these values, records them in built_for and
    // forgets the derived table.
    void rebuild(float intensity, float key, float global_brightness, float mean) noexcept;
    // Rebuilds the curve (and forgets the derived table) unless it was built
    // for exactly these factors.
    void ensure(const tonemapping_factors& factors) noexcept;

    // Each brings the curve up to date and builds its table unless valid.
    const std::uint8_t* y8_table(const tonemapping_factors& factors) noexcept;     // 256 entries
    const std::uint16_t* y16_table(const tonemapping_factors& factors) noexcept;   // 65536 entries
    const std::uint8_t* bayer8_table(const tonemapping_factors& factors) noexcept; // [value * 256 + luminance]
    const float* float_table(const tonemapping_factors& factors) noexcept;         // entries x 65535
};

// Exponential smoothing of one factor over frames, toward the median of the
// last 21 inputs once that many arrived.
struct tonemapping_smoother {
    static constexpr int history_size = 21;

    float value = 0;
    float history[history_size] = {}; // arrival order
    std::int32_t count = 0;           // valid history entries

    float update(float x) noexcept;
};

// The tone-mapping state at the start of the pipeline's work context. It is
// created zero-filled apart from the curve's built_for.
struct tonemapping_state {
    tonemapping_smoother key_smoother;
    tonemapping_smoother low_smoother;
    tonemapping_smoother high_smoother;
    std::uint8_t valid = 0; // 0: the next calculation starts the smoothing afresh
    tonemapping_curve curve;

    void reset() noexcept { valid = 0; }
};

static_assert(sizeof(tonemapping_smoother) == 92);
static_assert(offsetof(tonemapping_state, valid) == 276);
static_assert(offsetof(tonemapping_state, curve) == 280);
static_assert(offsetof(tonemapping_curve, entries) == 16);
static_assert(offsetof(tonemapping_curve, built_tables) == 16 + 4 * tonemapping_curve_entries + tonemapping_table_bytes);

// The kernels' parameter record is the in-place record: they read its
// tonemapping_factors, work_context (whose first member is the
// tonemapping_state), scratch and scratch_bytes.
using tonemapping_kernel_params = inplace_params;

// Scratch bytes the kernel for this image needs: two lines for Bayer
// mosaics, none for mono images.
std::uint64_t tonemapping_scratch_size(const img::img_type& image) noexcept;
std::uint64_t tonemapping_scratch_size(const img::img_descriptor& image) noexcept;

// Slot tonemapping. The SSE4.1 lookup serves only 16-bit and float Bayer
// images at least 16 pixels wide; the rest goes to the portable set.
inplace_kernel c_tonemapping_lookup(img::img_type image);
inplace_kernel sse41_tonemapping_lookup(img::img_type image);

void tonemap_y8(const img::img_descriptor& image, const tonemapping_kernel_params& params);
void tonemap_y16(const img::img_descriptor& image, const tonemapping_kernel_params& params);
void tonemap_bayer8(const img::img_descriptor& image, const tonemapping_kernel_params& params);
void tonemap_bayer16(const img::img_descriptor& image, const tonemapping_kernel_params& params);
void tonemap_bayer_float(const img::img_descriptor& image, const tonemapping_kernel_params& params);
void sse41_tonemap_bayer16(const img::img_descriptor& image, const tonemapping_kernel_params& params);
void sse41_tonemap_bayer_float(const img::img_descriptor& image, const tonemapping_kernel_params& params);

namespace tonemap_detail {

// Minimum and maximum as the vector instructions take them: a NaN first
// operand yields the second.
inline float min_or_second(float a, float b) noexcept { return a < b ? a : b; }
inline float max_or_second(float a, float b) noexcept { return a > b ? a : b; }

// 1 / 65535 as the vector code rounds it.
inline constexpr float k_inv_65535 = 1.5259022e-5f;

// True when even lines of this Bayer FourCC have the neighbour-line column
// rule of row type A (BGGR and RGGB patterns).
bool even_lines_type_a(img::fourcc_t fourcc) noexcept;

// The tone-mapping state behind a kernel's work-context pointer, or null.
tonemapping_state* state_of(const tonemapping_kernel_params& params) noexcept;

// Checks shared by the Bayer kernels: factors and state present, image at
// least 2 x 2 with a plane, and enough scratch.
bool bayer_call_fits(const img::img_descriptor& image, const tonemapping_kernel_params& params) noexcept;

} // namespace tonemap_detail

} // namespace img_filter
