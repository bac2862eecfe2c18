#pragma once
// Sample access of the portable kernels: through memcpy, so that planes and
// lines need not be aligned. Portable sources only; the SSE4.1 sources use
// unaligned vector loads and must not include this header.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image_pipeline/img/img_descriptor.h"

namespace img_filter::portable {

inline std::uint8_t* line_of(const img::img_plane& plane, std::int64_t y)
{
    return plane.data + y * plane.pitch;
}

// 16-bit samples of the image formats are little-endian whatever the host.
inline std::uint16_t word_at(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline void put_word(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

template <typename Sample>
Sample load_sample(const std::uint8_t* line, int x)
{
    Sample v;
    std::memcpy(&v, line + std::size_t(x) * sizeof(Sample), sizeof(Sample));
    return v;
}

template <typename Sample>
void store_sample(std::uint8_t* line, int x, Sample v)
{
    std::memcpy(line + std::size_t(x) * sizeof(Sample), &v, sizeof(Sample));
}

} // namespace img_filter::portable
