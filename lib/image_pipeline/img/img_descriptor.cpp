/*
 * Lays planes over caller-supplied memory and computes how many bytes an image needs, both from
 * the layout that get_fcc_info gives for the FourCC.
 */
#include "image_pipeline/img/img_descriptor.h"

#include "image_pipeline/img/fcc_info.h"

namespace img {

img_descriptor make_img_descriptor(const img_type& type, void* data) noexcept
{
    img_descriptor desc;
    desc.fourcc = type.fourcc;
    desc.width = type.width;
    desc.height = type.height;
    desc.buffer_size = type.buffer_size;

    const fcc_info info = get_fcc_info(type.fourcc);
    auto* next = static_cast<std::uint8_t*>(data);
    // Fewer than two planes, zero included, still yields plane 0 at the start of the data.
    if (info.plane_count < 2) {
        desc.planes[0] = {next, bytes_per_line(info, type.width), 0};
        return desc;
    }
    for (int i = 0; i < info.plane_count; ++i) {
        const std::int32_t pitch = plane_bytes_per_line(info, i, type.width);
        desc.planes[i] = {next, pitch, 0};
        // Multiplying in 64 bits before dividing avoids overflow: height 480, pitch 320 and
        // vertical subsampling 2 advance by 76800 bytes.
        next += std::int64_t{type.height} * pitch / info.planes[i].subsampling_y;
    }
    return desc;
}

std::int32_t calc_buffer_size(fourcc_t fourcc, std::int32_t width, std::int32_t height) noexcept
{
    if (fourcc == fcc::I420 || fourcc == fcc::NV12 || fourcc == fcc::YV12) {
        const std::int64_t luma = std::int64_t{width} * height;
        return static_cast<std::int32_t>(luma + 2 * (luma / 4));
    }
    const fcc_info info = get_fcc_info(fourcc);
    return static_cast<std::int32_t>(std::int64_t{info.plane_count} * height * bytes_per_line(info, width));
}

} // namespace img
