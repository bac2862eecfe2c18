#pragma once
// The view of one image (or one horizontal stripe of it) that every step and
// kernel receives. A descriptor never owns its pixels. Kernels of outside
// filter libraries receive it by value, so its byte layout is fixed.

#include <cstddef>
#include <cstdint>

#include "image_pipeline/img/fourcc.h"

namespace img {

// The leading fields of a descriptor: what a kernel lookup sees of an image.
struct img_type {
    fourcc_t fourcc = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t buffer_size = 0; // bytes of image memory
};

struct img_plane {
    std::uint8_t* data = nullptr;
    std::int32_t pitch = 0; // bytes from one line to the next; may exceed the line
    std::uint32_t reserved = 0;
};

// Values of img_descriptor::flags.
inline constexpr std::uint32_t img_flag_lines_above = 1; // lines before the first line are valid image data
inline constexpr std::uint32_t img_flag_lines_below = 2; // lines after the last line are valid image data
inline constexpr std::uint32_t img_flag_read_only = 8;   // the pixels must not be written

struct img_descriptor {
    fourcc_t fourcc = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t buffer_size = 0;
    std::uint32_t flags = 0;
    std::uint32_t reserved = 0;
    img_plane planes[4] = {};

    img_type type() const noexcept { return {fourcc, width, height, buffer_size}; }
};

static_assert(sizeof(img_type) == 16);
static_assert(sizeof(img_plane) == 16);
static_assert(sizeof(img_descriptor) == 88);
static_assert(offsetof(img_descriptor, flags) == 16);
static_assert(offsetof(img_descriptor, planes) == 24);
static_assert(offsetof(img_plane, pitch) == 8);

// Whether the pixels must stay untouched.
inline bool is_read_only(const img_descriptor& image) noexcept
{
    return (image.flags & img_flag_read_only) != 0;
}

// The same pixels read as another FourCC, such as another Bayer pattern.
inline img_descriptor read_as(const img_descriptor& image, fourcc_t fourcc) noexcept
{
    img_descriptor view = image;
    view.fourcc = fourcc;
    return view;
}

// A descriptor over `data` laid out as the format's planes, one after the
// other; flags 0, buffer bytes copied unchecked.
img_descriptor make_img_descriptor(const img_type& type, void* data) noexcept;

// Bytes a caller allocates for an image of this type.
std::int32_t calc_buffer_size(fourcc_t fourcc, std::int32_t width, std::int32_t height) noexcept;

} // namespace img
