#pragma once
// The five packed layouts of 10- and 12-bit mono and Bayer lines, shared by
// unpacking, mono packing and the Bayer re-pack. Portable code; the SSE4.1
// kernels call these for the ends of their lines.

#include <cstdint>

namespace img_filter {

enum class packed_layout : std::uint8_t {
    mono10p,      // "Ap", "Y10p": 4 sites as one little-endian 40-bit number
    raw10,        // "AP", "Y10P": MIPI CSI-2 RAW10, high bytes then a byte of low bits
    mono12p,      // "Cp", "Y12p": 2 sites as one little-endian 24-bit number
    mono12packed, // "CP", "Y12P": high byte, low nibbles, high byte
    raw12,        // "DP", "Y1DP": MIPI CSI-2 RAW12, high bytes then low nibbles
};

int sites_per_group(packed_layout layout) noexcept;
int bytes_per_group(packed_layout layout) noexcept;
// Bits per site: 10 or 12.
int value_bits(packed_layout layout) noexcept;

// One group: values (10 or 12 significant bits) to bytes and back.
void pack_group(packed_layout layout, const std::uint16_t* values, std::uint8_t* bytes) noexcept;
void unpack_group(packed_layout layout, const std::uint8_t* bytes, std::uint16_t* values) noexcept;

// Unpacks sites [first, width) of one packed line of width sites into values,
// never reading past the line's width * bits / 8 bytes: the sites of an
// incomplete last group are decoded from the bytes that exist, the missing
// ones read as zero. `first` must start a group.
void unpack_line(packed_layout layout, const std::uint8_t* line, int first, int width, std::uint16_t* values) noexcept;

} // namespace img_filter
