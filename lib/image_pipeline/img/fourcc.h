/*
 * Packs four-character texts into 32-bit integers at compile time, so that pixel formats can be
 * compared, stored and used as case labels like plain numbers. Each constant goes through
 * make_fcc, which fixes the byte order for all of them. The codes carry no layout information
 * themselves; get_fcc_info supplies it, and its switch would not compile if two of the codes it
 * lists were equal. Upper and lower case are different codes, which matters for the packed
 * formats.
 */
#pragma once
// FourCC pixel-format codes: four characters, the first in the lowest byte.

#include <cstdint>

namespace img {

using fourcc_t = std::uint32_t;

// The parameter accepts exactly four characters and the terminator, so a text of the wrong length
// does not compile. Being consteval, it cannot be called with text known only at run time. "Y800"
// gives 0x30303859: 'Y' is 0x59 in the lowest byte, then 0x38, 0x30 and 0x30.
consteval fourcc_t make_fcc(const char (&text)[5])
{
    // Going through unsigned char keeps a character above 0x7F from being sign-extended into the
    // higher bytes, and widening before the shift keeps the top byte out of the sign bit of an
    // int.
    return static_cast<fourcc_t>(static_cast<unsigned char>(text[0]))
         | static_cast<fourcc_t>(static_cast<unsigned char>(text[1])) << 8
         | static_cast<fourcc_t>(static_cast<unsigned char>(text[2])) << 16
         | static_cast<fourcc_t>(static_cast<unsigned char>(text[3])) << 24;
}

namespace fcc {
// Mono and raw ("Y10 ", "Y12 " and "Y16 " end in a space).
inline constexpr fourcc_t Y800 = make_fcc("Y800");
// The space is part of the code, giving 0x20303159; it sets this 16-bit-per-pixel format apart
// from the packed Y10P and Y10p.
inline constexpr fourcc_t Y10 = make_fcc("Y10 ");
inline constexpr fourcc_t Y12 = make_fcc("Y12 ");
inline constexpr fourcc_t Y16 = make_fcc("Y16 ");
// The digit of RAW1 to RAW4 equals the bytes per pixel in get_fcc_info. These codes also describe
// single planes, such as the chroma planes of I420.
inline constexpr fourcc_t RAW1 = make_fcc("RAW1");
inline constexpr fourcc_t RAW2 = make_fcc("RAW2");
inline constexpr fourcc_t RAW3 = make_fcc("RAW3");
inline constexpr fourcc_t RAW4 = make_fcc("RAW4");
inline constexpr fourcc_t RAWf = make_fcc("RAWf");
inline constexpr fourcc_t MONf = make_fcc("MONf");
inline constexpr fourcc_t Y10P = make_fcc("Y10P");
// Differs from Y10P only in the case of the last letter. Both take 10 bits per pixel, but the bits
// are arranged differently, so the two are not interchangeable.
inline constexpr fourcc_t Y10p = make_fcc("Y10p");
inline constexpr fourcc_t Y12P = make_fcc("Y12P");
inline constexpr fourcc_t Y12p = make_fcc("Y12p");
inline constexpr fourcc_t Y1DP = make_fcc("Y1DP");
// 8-bit Bayer: BGGR, GBRG, GRBG, RGGB.
inline constexpr fourcc_t BA81 = make_fcc("BA81");
inline constexpr fourcc_t GBRG = make_fcc("GBRG");
inline constexpr fourcc_t GRBG = make_fcc("GRBG");
inline constexpr fourcc_t RGGB = make_fcc("RGGB");
// Bayer in 16-bit words; "BA" is GRBG, "BG" BGGR.
inline constexpr fourcc_t BA10 = make_fcc("BA10");
inline constexpr fourcc_t GB10 = make_fcc("GB10");
inline constexpr fourcc_t BG10 = make_fcc("BG10");
inline constexpr fourcc_t RG10 = make_fcc("RG10");
inline constexpr fourcc_t BA12 = make_fcc("BA12");
inline constexpr fourcc_t GB12 = make_fcc("GB12");
inline constexpr fourcc_t BG12 = make_fcc("BG12");
inline constexpr fourcc_t RG12 = make_fcc("RG12");
inline constexpr fourcc_t BA16 = make_fcc("BA16");
inline constexpr fourcc_t GB16 = make_fcc("GB16");
inline constexpr fourcc_t BG16 = make_fcc("BG16");
inline constexpr fourcc_t RG16 = make_fcc("RG16");
// The four "f0" codes hold one 32-bit float per Bayer site and, unlike MONf and RAWf, are not
// flagged as mono.
inline constexpr fourcc_t BAf0 = make_fcc("BAf0");
inline constexpr fourcc_t GBf0 = make_fcc("GBf0");
inline constexpr fourcc_t BGf0 = make_fcc("BGf0");
inline constexpr fourcc_t RGf0 = make_fcc("RGf0");
// Packed Bayer: MIPI ("AP", "DP"), bit-contiguous ("Ap", "Cp"), PFNC 12-bit packed ("CP").
inline constexpr fourcc_t GBAP = make_fcc("GBAP");
inline constexpr fourcc_t BGAP = make_fcc("BGAP");
inline constexpr fourcc_t RGAP = make_fcc("RGAP");
inline constexpr fourcc_t GRAP = make_fcc("GRAP");
// The lower-case "p" again marks another packing of the same 10-bit data as the "AP" codes above.
inline constexpr fourcc_t GBAp = make_fcc("GBAp");
inline constexpr fourcc_t BGAp = make_fcc("BGAp");
inline constexpr fourcc_t RGAp = make_fcc("RGAp");
inline constexpr fourcc_t GRAp = make_fcc("GRAp");
inline constexpr fourcc_t GBCP = make_fcc("GBCP");
inline constexpr fourcc_t BGCP = make_fcc("BGCP");
inline constexpr fourcc_t RGCP = make_fcc("RGCP");
inline constexpr fourcc_t GRCP = make_fcc("GRCP");
inline constexpr fourcc_t GBCp = make_fcc("GBCp");
inline constexpr fourcc_t BGCp = make_fcc("BGCp");
inline constexpr fourcc_t RGCp = make_fcc("RGCp");
inline constexpr fourcc_t GRCp = make_fcc("GRCp");
inline constexpr fourcc_t GBDP = make_fcc("GBDP");
inline constexpr fourcc_t BGDP = make_fcc("BGDP");
inline constexpr fourcc_t RGDP = make_fcc("RGDP");
inline constexpr fourcc_t GRDP = make_fcc("GRDP");
// YUV.
inline constexpr fourcc_t YUY2 = make_fcc("YUY2");
inline constexpr fourcc_t UYVY = make_fcc("UYVY");
inline constexpr fourcc_t Y411 = make_fcc("Y411");
// Same 12 bits per pixel and groups of four as Y411, but with another order of the bytes within
// the group.
inline constexpr fourcc_t Y412 = make_fcc("Y412");
inline constexpr fourcc_t IYU2 = make_fcc("IYU2");
inline constexpr fourcc_t I420 = make_fcc("I420");
// Has the same plane sizes as I420; the two chroma planes come in the opposite order, V before U.
inline constexpr fourcc_t YV12 = make_fcc("YV12");
inline constexpr fourcc_t NV12 = make_fcc("NV12");
// This and the next two keep chroma at full resolution in three planes, with samples of 8, 16 and
// 32 bits.
inline constexpr fourcc_t YU8p = make_fcc("YU8p");
inline constexpr fourcc_t YUGp = make_fcc("YUGp");
inline constexpr fourcc_t YUfp = make_fcc("YUfp");
// Colour.
inline constexpr fourcc_t BGR3 = make_fcc("BGR3");
inline constexpr fourcc_t BGR4 = make_fcc("BGR4");
inline constexpr fourcc_t RGB6 = make_fcc("RGB6");
inline constexpr fourcc_t HSV3 = make_fcc("HSV3");
inline constexpr fourcc_t HSV4 = make_fcc("HSV4");
// Polarization.
inline constexpr fourcc_t P180 = make_fcc("P180");
inline constexpr fourcc_t P280 = make_fcc("P280");
inline constexpr fourcc_t P1CP = make_fcc("P1CP");
inline constexpr fourcc_t P2CP = make_fcc("P2CP");
inline constexpr fourcc_t P1Cp = make_fcc("P1Cp");
inline constexpr fourcc_t P2Cp = make_fcc("P2Cp");
inline constexpr fourcc_t P116 = make_fcc("P116");
inline constexpr fourcc_t P216 = make_fcc("P216");
inline constexpr fourcc_t ADI1 = make_fcc("ADI1");
inline constexpr fourcc_t ADI2 = make_fcc("ADI2");
inline constexpr fourcc_t ADC1 = make_fcc("ADC1");
inline constexpr fourcc_t ADC2 = make_fcc("ADC2");
// The planar counterparts of ADI1 and ADI2: four separate planes in place of four values side by
// side in each pixel.
inline constexpr fourcc_t ADp1 = make_fcc("ADp1");
inline constexpr fourcc_t ADp2 = make_fcc("ADp2");
inline constexpr fourcc_t PPM1 = make_fcc("PPM1");
inline constexpr fourcc_t PPM2 = make_fcc("PPM2");
inline constexpr fourcc_t PPB1 = make_fcc("PPB1");
inline constexpr fourcc_t PPB2 = make_fcc("PPB2");
// PWL Bayer and compressed data.
inline constexpr fourcc_t PWL1 = make_fcc("PWL1");
inline constexpr fourcc_t PWL2 = make_fcc("PWL2");
// Takes 16 bits per pixel like PWL2, but the 12 data bits sit at the top of the word instead of
// the bottom.
inline constexpr fourcc_t PWL3 = make_fcc("PWL3");
inline constexpr fourcc_t MJPG = make_fcc("MJPG");
} // namespace fcc

} // namespace img
