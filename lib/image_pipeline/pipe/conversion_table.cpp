/*
 * Maps pairs of source and destination FourCCs to the factories that build their conversion steps,
 * all from one constant table. A lookup walks the rows from the top and calls the factory of the
 * first row that lists both codes, so row order decides between overlapping rows. The capability
 * queries run the same lookup on probe images, while the format lists merge the rows' codes,
 * leaving hidden rows out. Apart from the in-place queries, which go to the in-place table, all
 * answers come from these rows, so a new row changes lookup, capabilities and lists together.
 */
#include "image_pipeline/pipe/conversion_table.h"

#include <algorithm>

#include "image_pipeline/pipe/conversion_steps.h"
#include "image_pipeline/pipe/inplace_transform_table.h"

namespace img_pipe {
namespace {

using namespace img::fcc;

// Copies the two braced lists into the row's fixed arrays and counts them as it goes. Each list
// may hold at most eight codes, the capacity of the arrays; the longest in the table has seven.
constexpr conversion_table_row row(std::initializer_list<img::fourcc_t> sources,
                                   std::initializer_list<img::fourcc_t> destinations, conversion_factory factory,
                                   bool hidden = false)
{
    conversion_table_row out;
    for (const img::fourcc_t fourcc : sources)
        out.sources[out.source_count++] = fourcc;
    for (const img::fourcc_t fourcc : destinations)
        out.destinations[out.destination_count++] = fourcc;
    out.factory = factory;
    out.hidden = hidden;
    return out;
}

// Each macro expands to a bare comma list inside the braces of a row's source list. Both are
// undefined after the table so that the names do not leak into the code below.
#define BAYER8 BA81, GBRG, GRBG, RGGB
#define MONO_PACKED Y10, Y10p, Y10P, Y12, Y12P, Y1DP, Y12p

// The order of the rows is also the order in which the format lists name their codes, so moving a
// row changes what callers see. The size is written out: a row too many does not compile, while
// one too few leaves a default row whose null factory the lookup skips and whose empty lists add
// nothing. The two hidden rows serve BGR4 to BGR4 and BGR3 to BGR3 as copies, yet the listed
// outputs of BGR4 are just Y800.
const std::array<conversion_table_row, 84> k_table = {
    row({Y16}, {Y16}, make_mono_to_mono_step),
    row({Y16}, {BGR4}, make_monoxx_to_bgra32_step),
    row({Y16}, {Y800}, make_monoxx_to_mono_step),
    row({Y16}, {I420, YV12}, make_monoxx_to_yv12_step),
    row({Y800}, {Y800}, make_mono_to_mono_step),
    row({Y800}, {BGR3, BGR4}, make_mono8_to_bgrx_step),
    row({Y800}, {I420, YV12}, make_mono8_to_yv12_step),
    row({MONO_PACKED}, {Y16, Y800}, make_monoxx_to_mono_step),
    row({MONO_PACKED}, {BGR4}, make_monoxx_to_bgra32_step),
    row({MONO_PACKED}, {I420, YV12}, make_monoxx_to_yv12_step),
    row({BAYER8}, {BGR4, BGR3}, make_bayer8_to_bgr_step),
    row({BG10, GB10, BA10, RG10}, {RGB6}, make_bayerxx_to_bgra64_step),
    row({BGAp, GBAp, GRAp, RGAp}, {RGB6}, make_bayerxx_to_bgra64_step),
    row({BGAP, GBAP, GRAP, RGAP}, {RGB6}, make_bayerxx_to_bgra64_step),
    row({BG12, GB12, BA12, RG12}, {RGB6}, make_bayerxx_to_bgra64_step),
    row({BGCp, GBCp, GRCp, RGCp}, {RGB6}, make_bayerxx_to_bgra64_step),
    row({BGCP, GBCP, GRCP, RGCP}, {RGB6}, make_bayerxx_to_bgra64_step),
    row({BGDP, GBDP, GRDP, RGDP}, {RGB6}, make_bayerxx_to_bgra64_step),
    row({BG16, GB16, BA16, RG16}, {RGB6}, make_bayerxx_to_bgra64_step),
    row({BG10, GB10, BA10, RG10}, {BGR4, BGR3}, make_bayerxx_to_bgra32_step),
    row({BGAp, GBAp, GRAp, RGAp}, {BGR4, BGR3}, make_bayerxx_to_bgra32_step),
    row({BGAP, GBAP, GRAP, RGAP}, {BGR4, BGR3}, make_bayerxx_to_bgra32_step),
    row({BGCp, GBCp, GRCp, RGCp}, {BGR4, BGR3}, make_bayerxx_to_bgra32_step),
    row({BGCP, GBCP, GRCP, RGCP}, {BGR4, BGR3}, make_bayerxx_to_bgra32_step),
    row({BGDP, GBDP, GRDP, RGDP}, {BGR4, BGR3}, make_bayerxx_to_bgra32_step),
    row({BG12, GB12, BA12, RG12}, {BGR4, BGR3}, make_bayerxx_to_bgra32_step),
    row({BG16, GB16, BA16, RG16}, {BGR4, BGR3}, make_bayerxx_to_bgra32_step),
    row({BAYER8}, {YV12, I420}, make_bayer8_to_bgr_step),
    row({BG10, GB10, BA10, RG10}, {YV12, I420}, make_bayerxx_to_bgra32_step),
    row({BGAp, GBAp, GRAp, RGAp}, {YV12, I420}, make_bayerxx_to_bgra32_step),
    row({BGAP, GBAP, GRAP, RGAP}, {YV12, I420}, make_bayerxx_to_bgra32_step),
    row({BGCp, GBCp, GRCp, RGCp}, {YV12, I420}, make_bayerxx_to_bgra32_step),
    row({BGCP, GBCP, GRCP, RGCP}, {YV12, I420}, make_bayerxx_to_bgra32_step),
    row({BGDP, GBDP, GRDP, RGDP}, {YV12, I420}, make_bayerxx_to_bgra32_step),
    row({BG12, GB12, BA12, RG12}, {YV12, I420}, make_bayerxx_to_bgra32_step),
    row({BG16, GB16, BA16, RG16}, {YV12, I420}, make_bayerxx_to_bgra32_step),
    row({BA10, GRAp, GRAP, BA12, GRCP, GRCp, GRDP}, {BA16, GRBG, RAW1}, make_bayer_repack_step),
    row({RG10, RGAp, RGAP, RG12, RGCP, RGCp, RGDP}, {RG16, RGGB, RAW1}, make_bayer_repack_step),
    row({GB10, GBAp, GBAP, GB12, GBCP, GBCp, GBDP}, {GB16, GBRG, RAW1}, make_bayer_repack_step),
    row({BG10, BGAp, BGAP, BG12, BGCP, BGCp, BGDP}, {BG16, BA81, RAW1}, make_bayer_repack_step),
    row({BA81}, {BA81, RAW1}, make_bayer8_to_raw8_step),
    row({GBRG}, {GBRG, RAW1}, make_bayer8_to_raw8_step),
    row({GRBG}, {GRBG, RAW1}, make_bayer8_to_raw8_step),
    row({RGGB}, {RGGB, RAW1}, make_bayer8_to_raw8_step),
    row({BG16}, {BG16, RAW2}, make_bayer16_to_raw16_step),
    row({GB16}, {GB16, RAW2}, make_bayer16_to_raw16_step),
    row({BA16}, {BA16, RAW2}, make_bayer16_to_raw16_step),
    row({RG16}, {RG16, RAW2}, make_bayer16_to_raw16_step),
    row({BA10, GRAp, GRAP, BA12, GRCP, GRCp, GRDP}, {RAW2}, make_bayerxx_to_raw16_step),
    row({RG10, RGAp, RGAP, RG12, RGCP, RGCp, RGDP}, {RAW2}, make_bayerxx_to_raw16_step),
    row({GB10, GBAp, GBAP, GB12, GBCP, GBCp, GBDP}, {RAW2}, make_bayerxx_to_raw16_step),
    row({BG10, BGAp, BGAP, BG12, BGCP, BGCp, BGDP}, {RAW2}, make_bayerxx_to_raw16_step),
    row({YUY2}, {YUY2}, make_yuv_to_yuv_step),
    row({Y412}, {Y412}, make_yuv_to_yuv_step),
    row({Y411}, {Y411}, make_yuv_to_yuv_step),
    row({YUY2}, {BGR3, BGR4}, make_plain_conversion_step),
    row({UYVY}, {BGR3, BGR4}, make_plain_conversion_step),
    row({Y412}, {BGR3, BGR4}, make_plain_conversion_step),
    row({Y411}, {BGR3, BGR4}, make_plain_conversion_step),
    row({PWL1, PWL2, PWL3}, {RGf0}, make_pwl_to_float_step),
    row({PWL1, PWL2, PWL3}, {BGR4}, make_pwl_to_bgr_step),
    row({BGR4}, {BGR4}, make_copy_step, true),
    row({BGR3}, {BGR3}, make_copy_step, true),
    row({RGB6}, {BGR4}, make_plain_conversion_step),
    row({RGB6}, {BGR3}, make_plain_conversion_step),
    row({RGB6, BGR4, BGR3}, {Y800}, make_plain_conversion_step),
    row({YUY2, Y412, Y411}, {Y800}, make_plain_conversion_step),
    row({BAYER8}, {Y800}, make_bayer8_to_mono8_step),
    row({BG10, GB10, BA10, RG10}, {Y800}, make_bayerxx_to_mono8_step),
    row({BGAp, GBAp, GRAp, RGAp}, {Y800}, make_bayerxx_to_mono8_step),
    row({BGAP, GBAP, GRAP, RGAP}, {Y800}, make_bayerxx_to_mono8_step),
    row({BGCp, GBCp, GRCp, RGCp}, {Y800}, make_bayerxx_to_mono8_step),
    row({BGCP, GBCP, GRCP, RGCP}, {Y800}, make_bayerxx_to_mono8_step),
    row({BGDP, GBDP, GRDP, RGDP}, {Y800}, make_bayerxx_to_mono8_step),
    row({BG12, GB12, BA12, RG12}, {Y800}, make_bayerxx_to_mono8_step),
    row({BG16, GB16, BA16, RG16}, {Y800}, make_bayerxx_to_mono8_step),
    row({P180}, {RAW1, ADI1, PPM1, BGR4}, make_polarization_step),
    row({P116}, {RAW2, ADI2, PPM2}, make_polarization_step),
    row({P1CP}, {RAW2, ADI2, PPM2}, make_polarization_step),
    row({P1Cp}, {RAW2, ADI2, PPM2}, make_polarization_step),
    row({P280}, {RAW1, ADC1, PPB1, BGR4}, make_polarization_step),
    row({P216}, {RAW2, ADC2, PPB2}, make_polarization_step),
    row({P2CP}, {RAW2, ADC2, PPB2}, make_polarization_step),
    row({P2Cp}, {RAW2, ADC2, PPB2}, make_polarization_step),
};

#undef BAYER8
#undef MONO_PACKED

// Because the scan stops at a 0 entry, searching for code 0 is never a match. The count is capped
// at the array's capacity, so an oversized count cannot read past its end.
template <std::size_t N>
bool lists(const std::array<img::fourcc_t, N>& fourccs, std::uint64_t count, img::fourcc_t fourcc) noexcept
{
    // A 0 entry ends a list early.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, N) && fourccs[i] != 0; ++i) {
        if (fourccs[i] == fourcc)
            return true;
    }
    return false;
}

// Appends the codes that `out` does not hold yet, keeping the order of first appearance. The
// linear search also sees what the caller put there beforehand, which list_transform_outputs
// relies on.
template <std::size_t N>
void append_unique(std::vector<img::fourcc_t>& out, const std::array<img::fourcc_t, N>& fourccs, std::uint64_t count)
{
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, N) && fourccs[i] != 0; ++i) {
        if (std::find(out.begin(), out.end(), fourccs[i]) == out.end())
            out.push_back(fourccs[i]);
    }
}

// The factories size scratch memory from image dimensions, so the capability queries, which have
// only a FourCC, need some concrete width and height.
constexpr std::int32_t k_probe_size = 256;

} // namespace

// The span views the static table, so it stays valid for the life of the program and nobody has to
// free it.
std::span<const conversion_table_row> transform_conversion_table() noexcept
{
    return k_table;
}

// Takes the destination first, like the factories. A pair such as YUY2 to RGB6, which no row
// lists, gives nullopt; conversions are not chained through a third format here.
std::optional<transform_step> find_conversion_step(const img::img_type& dst, const img::img_type& src)
{
    // Code 0 means "every FourCC" to the list functions, but a step needs two definite formats.
    if (dst.fourcc == 0 || src.fourcc == 0)
        return std::nullopt;
    for (const conversion_table_row& entry : k_table) {
        if (entry.factory != nullptr && lists(entry.sources, entry.source_count, src.fourcc)
            && lists(entry.destinations, entry.destination_count, dst.fourcc))
            return entry.factory(dst, src);
    }
    return std::nullopt;
}

// Builds a complete step for the probe types and keeps only its flags. The parameters run source
// first, the reverse of find_conversion_step, so the two are swapped in the call.
std::optional<std::array<std::uint8_t, 10>> can_transform(img::fourcc_t src, img::fourcc_t dst)
{
    const auto step = find_conversion_step(make_img_type(dst, k_probe_size, k_probe_size),
                                           make_img_type(src, k_probe_size, k_probe_size));
    if (!step)
        return std::nullopt;
    return step->capabilities;
}

// Same probing as can_transform, but through the in-place table, where a single format is both
// input and output.
std::optional<std::array<std::uint8_t, 10>> can_transform_inplace(img::fourcc_t fourcc)
{
    const auto step = find_inplace_step(make_img_type(fourcc, k_probe_size, k_probe_size));
    if (!step)
        return std::nullopt;
    return step->capabilities;
}

// Collects the sources of the visible rows that can produce `dst`. For BGR3 the list starts with
// Y800 and does not name BGR3 itself, since the row copying it is hidden. A code no visible row
// produces gives an empty list.
std::vector<img::fourcc_t> list_transform_inputs(img::fourcc_t dst)
{
    std::vector<img::fourcc_t> out;
    for (const conversion_table_row& entry : k_table) {
        if (entry.hidden || (dst != 0 && !lists(entry.destinations, entry.destination_count, dst)))
            continue;
        append_unique(out, entry.sources, entry.source_count);
    }
    return out;
}

// Mirror of list_transform_inputs: for BA81 the matching rows give BGR4, BGR3, YV12, I420, BA81,
// RAW1 and Y800, in that order.
std::vector<img::fourcc_t> list_transform_outputs(img::fourcc_t src)
{
    std::vector<img::fourcc_t> out;
    // Seeding puts these four at the front of the full list. Visible rows produce all of them, so
    // the seed changes the order and not the contents: the list runs BGR4, RGB6, Y800, Y16, I420,
    // YV12 and on, where table order alone would start with Y16.
    if (src == 0)
        out = {BGR4, RGB6, Y800, Y16};
    for (const conversion_table_row& entry : k_table) {
        if (entry.hidden || (src != 0 && !lists(entry.sources, entry.source_count, src)))
            continue;
        append_unique(out, entry.destinations, entry.destination_count);
    }
    return out;
}

// Reads the in-place table rather than the rows above, with the same rules: hidden rows are
// skipped and a code shared by several rows is named once.
std::vector<img::fourcc_t> list_inplace_formats()
{
    std::vector<img::fourcc_t> out;
    for (const inplace_table_row& entry : transform_inplace_table()) {
        if (!entry.hidden)
            append_unique(out, entry.fourccs, entry.count);
    }
    return out;
}

} // namespace img_pipe
