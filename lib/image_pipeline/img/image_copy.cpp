/*
 * Copies pixel rows between described buffers and computes rectangles within images. The copy
 * functions reduce their work to copy_lines, or to one block move where the layout allows it, and
 * report nothing: descriptors that do not match leave the destination untouched. make_sub_image
 * yields a view that shares the memory of its source, so a copy into such a view writes into the
 * larger image. map_roi_to_image works on coordinates alone and touches no pixels.
 */
#include "image_pipeline/img/image_copy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image_pipeline/img/fcc_info.h"

namespace img {

void copy_lines(void* dst, std::int32_t dst_pitch, const void* src, std::int32_t src_pitch, std::int32_t count,
                std::int32_t line_bytes) noexcept
{
    if (count == 0 || line_bytes <= 0)
        return;
    auto* d = static_cast<std::uint8_t*>(dst);
    const auto* s = static_cast<const std::uint8_t*>(src);
    std::int64_t lines = count;
    std::int64_t d_step = dst_pitch;
    if (count < 0) {
        lines = -std::int64_t{count};
        d += (lines - 1) * dst_pitch;
        d_step = -std::int64_t{dst_pitch};
    }
    // Both sides contiguous in the walking direction: one block.
    if (line_bytes == d_step && line_bytes == src_pitch) {
        // An upside-down copy with a positive destination pitch has a negative step and so cannot
        // get here, which keeps its lines from being moved unflipped.
        std::memmove(d, s, static_cast<std::size_t>(lines * line_bytes));
        return;
    }
    for (std::int64_t i = 0; i < lines; ++i)
        std::memmove(d + i * d_step, s + i * src_pitch, static_cast<std::size_t>(line_bytes));
}

void copy_image(const img_descriptor& dst, const img_descriptor& src) noexcept
{
    if (dst.fourcc != src.fourcc || dst.width != src.width || dst.height != src.height)
        return;
    // Without a pitch on either side there are no rows to walk, so the smaller of the two buffer
    // sizes limits the copy.
    if (dst.planes[0].pitch == 0 && src.planes[0].pitch == 0) {
        const std::int32_t bytes = std::min(src.buffer_size, dst.buffer_size);
        if (bytes > 0)
            std::memmove(dst.planes[0].data, src.planes[0].data, static_cast<std::size_t>(bytes));
        return;
    }
    const fcc_info info = get_fcc_info(src.fourcc);
    if (info.plane_count < 2) {
        const std::int32_t line = bytes_per_line(info, src.width);
        const std::int32_t pitch = src.planes[0].pitch;
        // A block move is right only when rows have no gap between them. A view from
        // make_sub_image that is narrower than its source keeps the larger pitch, fails this test
        // and is copied row by row, which spares the pixels beside it.
        if (pitch >= 0 && pitch == dst.planes[0].pitch && (pitch == line || line == 0)) {
            const std::int32_t bytes = std::min(src.buffer_size, dst.buffer_size);
            if (bytes > 0)
                std::memmove(dst.planes[0].data, src.planes[0].data, static_cast<std::size_t>(bytes));
            return;
        }
        copy_lines(dst.planes[0].data, dst.planes[0].pitch, src.planes[0].data, pitch, src.height, line);
        return;
    }
    // Each plane has its own height: for I420 at 640x480, planes 1 and 2 are 240 lines of 320
    // bytes.
    for (int i = 0; i < info.plane_count; ++i) {
        copy_lines(dst.planes[i].data, dst.planes[i].pitch, src.planes[i].data, src.planes[i].pitch,
                   src.height / info.planes[i].subsampling_y, plane_bytes_per_line(info, i, src.width));
    }
}

// Copies the two chroma planes only; plane 0 is left to the caller. The size comes from dst, so
// src must be at least as large.
void copy_yuvp_planes(const img_descriptor& dst, const img_descriptor& src) noexcept
{
    if (dst.height < 1)
        return;
    const std::int32_t sample = dst.fourcc == fcc::YUGp ? 2 : 1;
    const std::int32_t line = dst.width * sample;
    for (int plane = 1; plane <= 2; ++plane) {
        copy_lines(dst.planes[plane].data, dst.planes[plane].pitch, src.planes[plane].data, src.planes[plane].pitch,
                   dst.height, line);
    }
}

// Accepts the corners in any order and clips them to the image. A multi-plane source, a rectangle
// outside the image and an empty one all return the source unchanged, so the result may be the
// full image.
img_descriptor make_sub_image(const img_descriptor& src, const rect& r) noexcept
{
    const fcc_info info = get_fcc_info(src.fourcc);
    if (info.plane_count >= 2)
        return src;
    std::int32_t xmin = std::min(r.x0, r.x1);
    std::int32_t xmax = std::max(r.x0, r.x1);
    std::int32_t ymin = std::min(r.y0, r.y1);
    std::int32_t ymax = std::max(r.y0, r.y1);
    // A rectangle that merely touches an edge passes here, and the test for zero size after
    // clipping catches it.
    if (xmax < 0 || ymax < 0 || xmin > src.width || ymin > src.height)
        return src;
    xmin = std::max(xmin, 0);
    ymin = std::max(ymin, 0);
    xmax = std::min(xmax, src.width);
    ymax = std::min(ymax, src.height);
    if (xmax - xmin == 0 || ymax - ymin == 0)
        return src;

    img_descriptor sub;
    sub.fourcc = src.fourcc;
    sub.width = xmax - xmin;
    sub.height = ymax - ymin;
    sub.buffer_size = sub.height * bytes_per_line(info, sub.width);
    // The start of a packed format falls on a whole byte only at a group boundary: at 12 bits, an
    // xmin of 2 gives 3 bytes.
    sub.planes[0].data = src.planes[0].data + std::int64_t{src.planes[0].pitch} * ymin
                       + std::int64_t{xmin} * info.bits_per_pixel / 8;
    sub.planes[0].pitch = src.planes[0].pitch;
    return sub;
}

// Shifts by the offset, divides by the scale and clamps to the image. For x from 100 to 500 with
// offset 100, scale 2 and width 150, the result runs from 0 to 150, as 200 is clamped. An empty
// pair stands for no restriction as well as for an unusable region.
point_pair map_roi_to_image(point a, point b, point offset, point scale, point size) noexcept
{
    if (a.x == 0 && a.y == 0 && b.x == 0 && b.y == 0)
        return {};
    const std::int32_t sx = scale.x == 0 ? 1 : scale.x;
    const std::int32_t sy = scale.y == 0 ? 1 : scale.y;
    // 64-bit differences: corners and offsets come from user settings.
    auto map = [](std::int32_t v, std::int32_t off, std::int32_t s, std::int32_t limit) {
        // The upper limit is raised to 0 because std::clamp needs its bounds in order, which a
        // negative size would break.
        const std::int64_t mapped = (std::int64_t{v} - off) / s;
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(mapped, 0, std::max(limit, 0)));
    };
    const point p0{map(std::min(a.x, b.x), offset.x, sx, size.x), map(std::min(a.y, b.y), offset.y, sy, size.y)};
    const point p1{map(std::max(a.x, b.x), offset.x, sx, size.x), map(std::max(a.y, b.y), offset.y, sy, size.y)};
    if (p0.x == p1.x || p0.y == p1.y)
        return {};
    // A region covering the whole image gives the same answer as no region at all.
    if (p0.x == 0 && p0.y == 0 && p1.x == size.x && p1.y == size.y)
        return {};
    return {p0, p1};
}

} // namespace img
