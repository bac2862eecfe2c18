/*
 * Classifies a 10- or 12-bit FourCC by searching one constant table, whose rows stand for packings
 * and whose columns stand for Bayer patterns or mono.
 */
#include "image_pipeline/img/packed_bayer_info.h"

namespace img {
namespace {

struct packing_row {
    packing_kind kind;
    fourcc_t bggr, gbrg, grbg, rggb, mono;
};

// The initialisers are positional, so each row must keep the order BGGR, GBRG, GRBG, RGGB, mono; a
// swap would still compile.
constexpr packing_row k_rows[] = {
    {packing_kind::word10, fcc::BG10, fcc::GB10, fcc::BA10, fcc::RG10, fcc::Y10},
    {packing_kind::mipi_raw10, fcc::BGAP, fcc::GBAP, fcc::GRAP, fcc::RGAP, fcc::Y10P},
    {packing_kind::pfnc_10p, fcc::BGAp, fcc::GBAp, fcc::GRAp, fcc::RGAp, fcc::Y10p},
    {packing_kind::word12, fcc::BG12, fcc::GB12, fcc::BA12, fcc::RG12, fcc::Y12},
    {packing_kind::mipi_raw12, fcc::BGDP, fcc::GBDP, fcc::GRDP, fcc::RGDP, fcc::Y1DP},
    {packing_kind::pfnc_12packed, fcc::BGCP, fcc::GBCP, fcc::GRCP, fcc::RGCP, fcc::Y12P},
    {packing_kind::pfnc_12p, fcc::BGCp, fcc::GBCp, fcc::GRCp, fcc::RGCp, fcc::Y12p},
};

} // namespace

packed_bayer_info get_packed_bayer_info(fourcc_t fourcc) noexcept
{
    for (const auto& row : k_rows) {
        if (fourcc == row.bggr)
            return {row.kind, false, bayer_pattern::bggr};
        if (fourcc == row.gbrg)
            return {row.kind, false, bayer_pattern::gbrg};
        if (fourcc == row.grbg)
            return {row.kind, false, bayer_pattern::grbg};
        if (fourcc == row.rggb)
            return {row.kind, false, bayer_pattern::rggb};
        if (fourcc == row.mono)
            return {row.kind, true, bayer_pattern::rggb};
    }
    // An unlisted FourCC gets kind other with pattern rggb, so the pattern means something only
    // after kind and mono are checked.
    return {};
}

} // namespace img
