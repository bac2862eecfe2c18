#pragma once
// Sample access of the portable kernels: through memcpy, so that planes and
// lines need not be aligned. Portable sources only; the SSE4.1 sources use
// unaligned vector loads and must not include this header.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace img_filter::portable {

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
