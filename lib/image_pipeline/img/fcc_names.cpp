/*
 * Translates between FourCCs, display names and PFNC values by linear search through constant
 * tables. Names come from one table; PFNC values come from two, the standard one and the maker's,
 * which are searched in a fixed order that decides the answer when a FourCC occurs more than once.
 * The mapping is not symmetric: several values can lead to one FourCC, and some values that are
 * understood on input have no way back. The descriptor texts build on the name lookup and fall
 * back to the raw characters of the code.
 */
#include "image_pipeline/img/fcc_names.h"

#include <fmt/format.h>

#include "image_pipeline/img/fcc_info.h"

namespace img {
namespace {

// The view refers to a string literal, so a name handed out by fcc_to_name stays valid for the
// whole run of the program.
struct fcc_name {
    fourcc_t fourcc;
    std::string_view name;
};

// The Bayer prefix does not mean the same in every group: BA81 is BGGR, while BA10, BA12 and BA16
// are GRBG. Go by this table rather than by the letters when adding a row.
constexpr fcc_name k_names[] = {
    {fcc::Y800, "Mono8"}, {fcc::Y10, "Mono10"}, {fcc::Y12, "Mono12"}, {fcc::Y16, "Mono16"},
    {fcc::RAW1, "Raw8"}, {fcc::RAW2, "Raw16"}, {fcc::RAW3, "Raw24"}, {fcc::RAW4, "Raw32"},
    {fcc::MONf, "Mono float"}, {fcc::RAWf, "RawFloat"},
    {fcc::Y10P, "MONO10_MIPI_PACKED"}, {fcc::Y10p, "MONO10_PACKED"}, {fcc::Y12P, "MONO12_PACKED"},
    {fcc::Y12p, "MONO12_SPACKED"}, {fcc::Y1DP, "MONO12_MIPI_PACKED"},
    {fcc::BA81, "BGGR8"}, {fcc::GBRG, "GBRG8"}, {fcc::GRBG, "GRBG8"}, {fcc::RGGB, "RGGB8"},
    {fcc::BA10, "GRBG10"}, {fcc::GB10, "GBRG10"}, {fcc::BG10, "BGGR10"}, {fcc::RG10, "RGGB10"},
    {fcc::BA12, "GRBG12"}, {fcc::GB12, "GBRG12"}, {fcc::BG12, "BGGR12"}, {fcc::RG12, "RGGB12"},
    {fcc::BA16, "GRBG16"}, {fcc::GB16, "GBRG16"}, {fcc::BG16, "BGGR16"}, {fcc::RG16, "RGGB16"},
    {fcc::BAf0, "GRBGFloat"}, {fcc::GBf0, "GBRGFloat"}, {fcc::BGf0, "BGGRFloat"}, {fcc::RGf0, "RGGBFloat"},
    {fcc::GBAP, "GBRG10_MIPI_PACKED"}, {fcc::BGAP, "BGGR10_MIPI_PACKED"},
    {fcc::RGAP, "RGGB10_MIPI_PACKED"}, {fcc::GRAP, "GRBG10_MIPI_PACKED"},
    {fcc::GBAp, "GBRG10_SPACKED"}, {fcc::BGAp, "BGGR10_SPACKED"},
    {fcc::RGAp, "RGGB10_SPACKED"}, {fcc::GRAp, "GRBG10_SPACKED"},
    {fcc::GBCP, "GBRG12_PACKED"}, {fcc::BGCP, "BGGR12_PACKED"},
    {fcc::RGCP, "RGGB12_PACKED"}, {fcc::GRCP, "GRBG12_PACKED"},
    {fcc::GBCp, "GBRG12_SPACKED"}, {fcc::BGCp, "BGGR12_SPACKED"},
    {fcc::RGCp, "RGGB12_SPACKED"}, {fcc::GRCp, "GRBG12_SPACKED"},
    {fcc::GBDP, "GBRG12_MIPI_PACKED"}, {fcc::BGDP, "BGGR12_MIPI_PACKED"},
    {fcc::RGDP, "RGGB12_MIPI_PACKED"}, {fcc::GRDP, "GRBG12_MIPI_PACKED"},
    {fcc::BGR3, "BGR24"}, {fcc::BGR4, "BGRA32"}, {fcc::RGB6, "BGRA64"},
    {fcc::HSV3, "HSV24"}, {fcc::HSV4, "HSVx32"},
    {fcc::YUY2, "YUY2"}, {fcc::UYVY, "UYVY"}, {fcc::IYU2, "IYU2"}, {fcc::I420, "I420"},
    {fcc::YV12, "YV12"}, {fcc::NV12, "NV12"}, {fcc::Y411, "YCbCr411_8_CbYYCrYY"},
    {fcc::Y412, "YCbCr411_8"}, {fcc::YU8p, "YUV8 planar"}, {fcc::YUGp, "YUV16 planar"},
    {fcc::YUfp, "YUV32 planar"},
    {fcc::P180, "Polarization Mono8 90 45 135 0"}, {fcc::P280, "Polarization Bayer8 90 45 135 0"},
    {fcc::P116, "Polarization Mono16 90 45 135 0"}, {fcc::P216, "Polarization Bayer16 90 45 135 0"},
    {fcc::P1CP, "Polarization Mono12 packed 90 45 135 0"},
    {fcc::P2CP, "Polarization Bayer12 packed 90 45 135 0"},
    {fcc::P1Cp, "Polarization Mono12 spacked 90 45 135 0"},
    {fcc::P2Cp, "Polarization Bayer12 spacked 90 45 135 0"},
    {fcc::ADI1, "Polarization ADI Mono8"}, {fcc::ADI2, "Polarization ADI Mono16"},
    {fcc::ADC1, "Polarization ADI RGB8"}, {fcc::ADC2, "Polarization ADI RGB16"},
    {fcc::ADp1, "Polarization ADI Mono8 planar"}, {fcc::ADp2, "Polarization ADI Mono16 planar"},
    {fcc::PPM1, "Polarization Packed8"}, {fcc::PPM2, "Polarization Packed16"},
    {fcc::PPB1, "Polarization Packed8 Bayer BG"}, {fcc::PPB2, "Polarization Packed16 Bayer BG"},
    {fcc::PWL1, "PWL RGGB 12-bit mipi-packed"}, {fcc::PWL2, "PWL RGGB 16-bit, lowest 12-bit data"},
    {fcc::PWL3, "PWL RGGB 16-bit, highest 12-bit data"},
    {fcc::MJPG, "MJPG"},
};

// Used in both directions: pfnc_to_fcc matches the first field, fcc_to_pfnc the second.
struct pfnc_entry {
    std::uint32_t pfnc;
    fourcc_t fourcc;
};

// In search order: where two values give one FourCC, the first is the one
// fcc_to_pfnc answers with (YCbCr422_8 for "YUY2").
constexpr pfnc_entry k_standard[] = {
    {0x01080001, fcc::Y800}, {0x01100003, fcc::Y10}, {0x01100005, fcc::Y12}, {0x01100007, fcc::Y16},
    {0x010A0046, fcc::Y10p}, {0x010C0006, fcc::Y12P}, {0x010C0047, fcc::Y12p},
    {0x01080116, fcc::RAW1}, {0x01100118, fcc::RAW2}, {0x0120011A, fcc::RAW4}, {0x0120011C, fcc::RAWf},
    {0x01080008, fcc::GRBG}, {0x01080009, fcc::RGGB}, {0x0108000A, fcc::GBRG}, {0x0108000B, fcc::BA81},
    {0x0110000C, fcc::BA10}, {0x0110000D, fcc::RG10}, {0x0110000E, fcc::GB10}, {0x0110000F, fcc::BG10},
    {0x01100010, fcc::BA12}, {0x01100011, fcc::RG12}, {0x01100012, fcc::GB12}, {0x01100013, fcc::BG12},
    {0x0110002E, fcc::BA16}, {0x0110002F, fcc::RG16}, {0x01100030, fcc::GB16}, {0x01100031, fcc::BG16},
    {0x010A0052, fcc::BGAp}, {0x010A0054, fcc::GBAp}, {0x010A0056, fcc::GRAp}, {0x010A0058, fcc::RGAp},
    {0x010C002A, fcc::GRCP}, {0x010C002B, fcc::RGCP}, {0x010C002C, fcc::GBCP}, {0x010C002D, fcc::BGCP},
    {0x010C0053, fcc::BGCp}, {0x010C0055, fcc::GBCp}, {0x010C0057, fcc::GRCp}, {0x010C0059, fcc::RGCp},
    {0x0210003B, fcc::YUY2}, {0x02100032, fcc::YUY2}, {0x02100043, fcc::UYVY},
    {0x020C003C, fcc::Y411}, {0x020C005A, fcc::Y412}, {0x020C0114, fcc::NV12}, {0x0218003A, fcc::IYU2},
    {0x02180015, fcc::BGR3}, {0x02200017, fcc::BGR4}, {0x02400051, fcc::RGB6},
};

// A fourcc of 0 marks a value whose name is known but which has no FourCC. pfnc_to_fcc then
// answers 0, just as for an unknown value, while pfnc_to_name still finds the name.
struct maker_entry {
    std::uint32_t pfnc;
    const char* name;
    fourcc_t fourcc;
};

// No value here also occurs in k_standard, so the two tables cannot contradict each other on
// input. The rows that are not polarization formats, such as the one for I420, serve only the
// lookups by value, because fcc_to_pfnc stops before this table for them.
constexpr maker_entry k_maker[] = {
    {0x80100003, "QRNFormat_YGB0Packed", 0},
    {0x81100003, "QRNFormat_YGB0_Mono_Packed", 0},
    {0x80100005, "QRNFormat_YUY2Packed", fcc::YUY2},
    {0x80080042, "QRNFormat_CMY8", 0},
    {0x80100007, "QRNFormat_YV16Planar", fcc::YUGp},
    {0x800C0006, "QRNFormat_I420Planar", fcc::I420},
    {0x82200100, "PolarizedADIMono8", fcc::ADI1},
    {0x82400101, "PolarizedADIMono16", fcc::ADI2},
    {0x82400102, "PolarizedADIRGB8", fcc::ADC1},
    {0x82800103, "PolarizedADIRGB16", fcc::ADC2},
    {0x8108000A, "PolarizedMono8", fcc::P180},
    {0x810C000B, "PolarizedMono12p", fcc::P1Cp},
    {0x8110000C, "PolarizedMono16", fcc::P116},
    {0x810C0010, "PolarizedMono12Packed", fcc::P1CP},
    {0x8108000D, "PolarizedBayerBG8", fcc::P280},
    {0x810C000E, "PolarizedBayerBG12p", fcc::P2Cp},
    {0x8110000F, "PolarizedBayerBG16", fcc::P216},
    {0x810C0011, "PolarizedBayerBG12Packed", fcc::P2CP},
    {0x82200104, "PolarizedQuadMono8", fcc::PPM1},
    {0x82400105, "PolarizedQuadMono16", fcc::PPM2},
    {0x82200106, "PolarizedQuadBG8", fcc::PPB1},
    {0x82400107, "PolarizedQuadBG16", fcc::PPB2},
};

// Names without a FourCC column: a value found only here can be shown to the user but not
// converted.
struct pfnc_name {
    std::uint32_t pfnc;
    const char* name;
};

// The included text has to be one complete braced initialiser list of value and name pairs; the
// semicolon after it ends the declaration.
constexpr pfnc_name k_pfnc_names[] =
#include "image_pipeline/img/pfnc_names.inc"
    ;

// Gives a non-empty text for any code, unlike fcc_to_name, which lets the descriptor texts print
// formats that have no table entry.
std::string display_name(fourcc_t fourcc)
{
    const std::string_view name = fcc_to_name(fourcc);
    if (!name.empty())
        return std::string(name);
    // Sized to four up front because the loop assigns by index. The characters are taken from the
    // lowest byte upwards, the order in which make_fcc packed them, and are copied as they are,
    // printable or not.
    std::string chars(4, ' ');
    for (int i = 0; i < 4; ++i)
        chars[i] = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return chars;
}

} // namespace

std::string_view fcc_to_name(fourcc_t fourcc) noexcept
{
    // Zero is answered before the search, so an unset descriptor prints as "[NULL]" and not as
    // four zero bytes.
    if (fourcc == 0)
        return "NULL";
    for (const auto& entry : k_names)
        if (entry.fourcc == fourcc)
            return entry.name;
    return {};
}

std::string format_descriptor(const img_descriptor& desc)
{
    return fmt::format("[{}] ({}/{})", display_name(desc.fourcc), desc.width, desc.height);
}

// The size is the buffer_size stored in the descriptor, not one computed from width, height and
// format, so the text shows what the descriptor really claims.
std::string format_descriptor_with_size(const img_descriptor& desc)
{
    return fmt::format("{} [{}]", format_descriptor(desc), desc.buffer_size);
}

// A result of 0 covers two cases, a value in neither table and a maker's value listed without a
// FourCC; pfnc_to_name can tell them apart.
fourcc_t pfnc_to_fcc(std::uint32_t pfnc) noexcept
{
    for (const auto& entry : k_standard)
        if (entry.pfnc == pfnc)
            return entry.fourcc;
    for (const auto& entry : k_maker)
        if (entry.pfnc == pfnc)
            return entry.fourcc;
    return 0;
}

// The first match wins, so a round trip can change the value: 0x02100032 becomes YUY2, and YUY2
// goes back as 0x0210003B. Reordering k_standard would change such answers.
std::uint32_t fcc_to_pfnc(fourcc_t fourcc) noexcept
{
    // UYVY frames are only ever received; the reverse map leaves them out.
    if (fourcc == 0 || fourcc == fcc::UYVY)
        return 0;
    for (const auto& entry : k_standard)
        if (entry.fourcc == fourcc)
            return entry.pfnc;
    // Only polarization formats may be answered with a maker's value. I420 and YUGp are in that
    // table but give 0 here. Passing this test is no promise of a result either: ADp1 is a
    // polarization format without a row, and ends at the final return.
    if (!get_fcc_info(fourcc).is_polarization)
        return 0;
    for (const auto& entry : k_maker)
        if (entry.fourcc == fourcc)
            return entry.pfnc;
    return 0;
}

// Searches k_maker first, so its name wins if the included list also has the value. The pointer
// refers to a literal and must not be freed.
const char* pfnc_to_name(std::uint32_t pfnc) noexcept
{
    for (const auto& entry : k_maker)
        if (entry.pfnc == pfnc)
            return entry.name;
    for (const auto& entry : k_pfnc_names)
        if (entry.pfnc == pfnc)
            return entry.name;
    return nullptr;
}

} // namespace img
