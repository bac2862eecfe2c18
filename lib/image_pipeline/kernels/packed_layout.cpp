/*
 * Converts between 16-bit values and the five packed 10- and 12-bit layouts. Everything works on
 * groups, the smallest runs of sites that fill whole bytes; pack_group and unpack_group are exact
 * inverses for values within the layout's bit width. unpack_line walks a line group by group and
 * pads a cut-off last group with zeros before decoding it.
 */
#include "image_pipeline/kernels/packed_layout.h"

#include <cstring>

namespace img_filter {

// Four 10-bit sites fill 40 bits or 5 bytes, two 12-bit sites 24 bits or 3 bytes. The other two
// size functions derive their answers from this one, so a new layout must be placed here first.
int sites_per_group(packed_layout layout) noexcept
{
    return layout == packed_layout::mono10p || layout == packed_layout::raw10 ? 4 : 2;
}

int bytes_per_group(packed_layout layout) noexcept
{
    return sites_per_group(layout) == 4 ? 5 : 3;
}

int value_bits(packed_layout layout) noexcept
{
    return sites_per_group(layout) == 4 ? 10 : 12;
}

void pack_group(packed_layout layout, const std::uint16_t* v, std::uint8_t* b) noexcept
{
    switch (layout) {
    case packed_layout::mono10p: {
        // The values are not masked here: a bit above the tenth would spill into the next site, so
        // v[0] = 0x400 would set the lowest bit of v[1]. 64-bit terms are needed because v[3]
        // reaches bit 39.
        const std::uint64_t bits = std::uint64_t{v[0]} | std::uint64_t{v[1]} << 10 | std::uint64_t{v[2]} << 20
                                 | std::uint64_t{v[3]} << 30;
        for (int i = 0; i < 5; ++i)
            b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        return;
    }
    case packed_layout::raw10:
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<std::uint8_t>(v[i] >> 2);
        b[4] = static_cast<std::uint8_t>((v[0] & 3) | (v[1] & 3) << 2 | (v[2] & 3) << 4 | (v[3] & 3) << 6);
        return;
    // The three 12-bit layouts differ only in where the nibbles go. The values 0xABC, 0x123 become
    // BC 3A 12 in mono12p, AB 3C 12 in mono12packed and AB 12 3C in raw12.
    case packed_layout::mono12p:
        b[0] = static_cast<std::uint8_t>(v[0]);
        b[1] = static_cast<std::uint8_t>((v[0] >> 8 & 0xF) | (v[1] & 0xF) << 4);
        b[2] = static_cast<std::uint8_t>(v[1] >> 4);
        return;
    case packed_layout::mono12packed:
        b[0] = static_cast<std::uint8_t>(v[0] >> 4);
        b[1] = static_cast<std::uint8_t>((v[0] & 0xF) | (v[1] & 0xF) << 4);
        b[2] = static_cast<std::uint8_t>(v[1] >> 4);
        return;
    case packed_layout::raw12:
        b[0] = static_cast<std::uint8_t>(v[0] >> 4);
        b[1] = static_cast<std::uint8_t>(v[1] >> 4);
        b[2] = static_cast<std::uint8_t>((v[0] & 0xF) | (v[1] & 0xF) << 4);
        return;
    }
}

void unpack_group(packed_layout layout, const std::uint8_t* b, std::uint16_t* v) noexcept
{
    switch (layout) {
    case packed_layout::mono10p: {
        std::uint64_t bits = 0;
        for (int i = 0; i < 5; ++i)
            bits |= std::uint64_t{b[i]} << (8 * i);
        for (int i = 0; i < 4; ++i)
            v[i] = static_cast<std::uint16_t>(bits >> (10 * i) & 0x3FF);
        return;
    }
    case packed_layout::raw10:
        for (int i = 0; i < 4; ++i)
            v[i] = static_cast<std::uint16_t>(b[i] << 2 | (b[4] >> (2 * i) & 3));
        return;
    case packed_layout::mono12p:
        v[0] = static_cast<std::uint16_t>(b[0] | (b[1] & 0xF) << 8);
        v[1] = static_cast<std::uint16_t>(b[1] >> 4 | b[2] << 4);
        return;
    case packed_layout::mono12packed:
        v[0] = static_cast<std::uint16_t>(b[0] << 4 | (b[1] & 0xF));
        v[1] = static_cast<std::uint16_t>(b[2] << 4 | b[1] >> 4);
        return;
    case packed_layout::raw12:
        v[0] = static_cast<std::uint16_t>(b[0] << 4 | (b[2] & 0xF));
        v[1] = static_cast<std::uint16_t>(b[1] << 4 | b[2] >> 4);
        return;
    }
}

void unpack_line(packed_layout layout, const std::uint8_t* line, int first, int width, std::uint16_t* values) noexcept
{
    const int sites = sites_per_group(layout);
    const int bytes = bytes_per_group(layout);
    // Rounded down to whole bytes: 5 sites of 10 bits are 50 bits, so 6 bytes count as present.
    const std::int64_t line_bytes = std::int64_t{width} * value_bits(layout) / 8;
    for (int x = first; x < width; x += sites) {
        // Exact only when x starts a group, which is why first must: site 8 of a 10-bit layout
        // lies at 8 / 4 * 5 = 10.
        const std::int64_t offset = std::int64_t{x} / sites * bytes;
        std::uint16_t group[4];
        if (x + sites <= width) {
            unpack_group(layout, line + offset, group);
        } else {
            // Sized for the largest group. For raw10 at width 5 one byte is copied, the high bits
            // of site 4; its two low bits then decode as 0.
            std::uint8_t partial[5] = {};
            std::memcpy(partial, line + offset, static_cast<std::size_t>(line_bytes - offset));
            unpack_group(layout, partial, group);
        }
        // Decoding goes through the local group because values need only hold width - first
        // entries; sites beyond the width are dropped.
        for (int i = 0; i < sites && x + i < width; ++i)
            values[x + i - first] = group[i];
    }
}

} // namespace img_filter
