// The conversions of polarisation frames: raw copies, the splits into
// angle/degree/intensity and packed-angle images, the colour ADI images of a
// polarisation Bayer sensor and the pictures for a "BGR4" destination.

#include <algorithm>
#include <cstring>

#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/pipe/conversion_steps.h"
#include "image_pipeline/pipe/inplace_transform_table.h"
#include "image_pipeline/pipe/pipe_functions.h"
#include "image_pipeline/pipe/text_overlay.h"
#include "image_pipeline/profiler/transform_profiler.h"
#include "image_pipeline/pipe/transform_state.h"

namespace img_pipe {
namespace {

using namespace img::fcc;

constexpr const char* k_colour_notice = "Not intended for Color cameras";

// The answer picks the 16-bit format for unpacking and decides whether one-byte results are
// demosaiced or shown as grey.
bool is_colour_source(img::fourcc_t fourcc) noexcept
{
    return fourcc == P280 || fourcc == P216 || fourcc == P2CP || fourcc == P2Cp;
}

bool is_packed_source(img::fourcc_t fourcc) noexcept
{
    return fourcc == P1CP || fourcc == P1Cp || fourcc == P2CP || fourcc == P2Cp;
}

// Reports the shortage itself, so callers only need to give up when the result is empty.
std::optional<img::img_descriptor> scratch(transform_state& state, img::fourcc_t fourcc, std::int32_t width,
                                           std::int32_t height)
{
    auto image = state.make_scratch_image(fourcc, width, height);
    if (!image)
        state.report_scratch_shortage();
    return image;
}

// The visualisation kernels read and write fixed layouts whatever the types
// say (modes 2 and 3 read raw 2 x 2 cells of one byte, mode 4 a four-byte
// angle/degree/intensity pixel; mode 2 writes four bytes per cell), so each
// mode is called only with the formats and sizes it handles.
bool visualization_pair_fits(std::int32_t mode, const img::img_descriptor& dst, const img::img_descriptor& src) noexcept
{
    const bool raw8 = src.fourcc == P180 || src.fourcc == P280;
    // Integer division drops an odd last column or row: a source 5 pixels wide pairs with a
    // destination 2 wide.
    const bool half = dst.width == src.width / 2 && dst.height == src.height / 2;
    switch (mode) {
    case 2: return raw8 && half && dst.fourcc == HSV4;
    case 3: return raw8 && half && dst.fourcc == Y800;
    // The source here is an already split image with one pixel per cell, so the sizes must be
    // equal, not halved.
    case 4: return src.fourcc == ADI1 && dst.fourcc == Y800 && dst.width == src.width && dst.height == src.height;
    default: return false;
    }
}

bool visualize(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src,
               std::int32_t mode)
{
    if (!visualization_pair_fits(mode, dst, src))
        return false;
    return functions::transform_pol_fmt_to_visualization(state, dst, src, mode);
}

// 12-bit packed sources unpacked to 16-bit words when a kernel set can.
std::optional<img::img_descriptor> unpacked_source(transform_state& state, const img::img_descriptor& src)
{
    // Other formats pass through as the same descriptor, still pointing at the caller's pixels; no
    // scratch is taken.
    if (!is_packed_source(src.fourcc))
        return src;
    // P216 still counts as a colour source and P116 does not, so later checks on the unpacked
    // image give the same answer as on the packed one.
    const auto words = scratch(state, is_colour_source(src.fourcc) ? P216 : P116, src.width, src.height);
    if (!words || !functions::transform_image(state, *words, src))
        return std::nullopt;
    return words;
}

// Copies cell values without splitting them. A packed source is unpacked first, so the depth
// compared with the destination is that of the 16-bit words, not of the packed pixels.
bool copy_raw_polarization(transform_state& state, const img::img_descriptor& dst,
                           const img::img_descriptor& src)
{
    const auto words = unpacked_source(state, src);
    if (!words)
        return false;
    const img::fcc_info in = img::get_fcc_info(words->fourcc);
    const img::fcc_info out = img::get_fcc_info(dst.fourcc);
    if (in.bits_per_pixel != out.bits_per_pixel)
        return false;
    if (dst.width == words->width && dst.height == words->height) {
        // Goes line by line because the two pitches may differ; only the bytes of the visible
        // width are copied.
        img::copy_lines(dst.planes[0].data, dst.planes[0].pitch, words->planes[0].data, words->planes[0].pitch,
                        dst.height, img::bytes_per_line(in, dst.width));
        return true;
    }
    // With differing sizes the lines no longer correspond, so the copy is one flat run limited by
    // the smaller buffer. The sizes are signed: the check on the next line keeps a negative one
    // from becoming a huge size_t.
    const std::int32_t bytes = std::min(dst.buffer_size, words->buffer_size);
    if (bytes > 0)
        std::memcpy(dst.planes[0].data, words->planes[0].data, static_cast<std::size_t>(bytes));
    return true;
}

// Plane k of a planar angle/degree/intensity image, as an image of `fourcc`.
img::img_descriptor adp_plane(const img::img_descriptor& planes, int k, img::fourcc_t fourcc) noexcept
{
    // The view owns nothing: it takes over the plane's data pointer and pitch, so it is usable
    // only as long as the planar image behind it.
    img::img_descriptor view{};
    view.fourcc = fourcc;
    view.width = planes.width;
    view.height = planes.height;
    view.buffer_size = img::calc_buffer_size(fourcc, planes.width, planes.height);
    view.planes[0] = planes.planes[k];
    return view;
}

// A colour sensor's angle, degree and intensity: split into planes at half
// size, demosaic the degree and intensity mosaics, interleave.
bool adi_rgb(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src)
{
    profile_scope section("transform_polarization_bayerXX_to_ADI_rgb");
    // The source arrives unpacked, so P216 is the 16-bit case and everything else takes the 8-bit
    // formats. Planes, mosaics and colour images all follow this one flag and must keep the same
    // depth.
    const bool words = src.fourcc == P216;
    const auto planes = scratch(state, words ? ADp2 : ADp1, dst.width, dst.height);
    if (!planes || !functions::transform_image(state, *planes, src))
        return false;
    const img::fourcc_t mosaic = words ? BG16 : BA81;
    const img::fourcc_t colour = words ? RGB6 : BGR4;
    const auto degree = scratch(state, colour, dst.width, dst.height);
    const auto intensity = scratch(state, colour, dst.width, dst.height);
    if (!degree || !intensity)
        return false;
    const auto params = functions::neutral_transform_params();
    // Plane 1 is the degree and plane 2 the intensity; each is read as a Bayer mosaic and becomes
    // a colour image. Plane 0, the angle, skips this and goes to the last kernel with one value
    // per pixel.
    if (!functions::transform_by_matrix_to_dst(state, *degree, adp_plane(*planes, 1, mosaic), params)
        || !functions::transform_by_matrix_to_dst(state, *intensity, adp_plane(*planes, 2, mosaic), params))
        return false;
    return functions::transform_pol_accu_adi_rgb(state, dst, adp_plane(*planes, 0, words ? RAW2 : RAW1), *degree,
                                                 *intensity);
}

// One byte per pixel into the "BGR4" destination: grey for a mono sensor,
// demosaiced for a colour one.
bool show_mono(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& mono, bool colour)
{
    if (!colour)
        return functions::transform_image(state, dst, mono);
    // The same bytes are relabelled as a Bayer mosaic, with no copy, so that the edge kernel
    // interpolates the colours.
    return functions::transform_by_edge_to_dst(state, dst, read_as(mono, BA81), functions::neutral_transform_params());
}

// Pulls one byte out of each four-byte pixel: with channel 0, x = 3 reads in[12]. The packed image
// must be at least as large as the destination. Rows are offset in ptrdiff_t, so y times pitch
// cannot overflow 32 bits on a large image.
void angle_plane(const img::img_descriptor& dst, const img::img_descriptor& packed, int channel) noexcept
{
    for (int y = 0; y < dst.height; ++y) {
        const std::uint8_t* in = packed.planes[0].data + std::ptrdiff_t(y) * packed.planes[0].pitch;
        std::uint8_t* out = dst.planes[0].data + std::ptrdiff_t(y) * dst.planes[0].pitch;
        for (int x = 0; x < dst.width; ++x)
            out[x] = in[4 * x + channel];
    }
}

void colour_notice(const img::img_descriptor& dst)
{
    // Clears each row only over its visible width, leaving padding between rows untouched, and
    // removes the previous content before the text is drawn.
    for (int y = 0; y < dst.height; ++y)
        std::memset(dst.planes[0].data + std::ptrdiff_t(y) * dst.planes[0].pitch, 0,
                    static_cast<std::size_t>(img::bytes_per_line(img::get_fcc_info(dst.fourcc), dst.width)));
    text_overlay(dst, make_overlay_position(-1, -1), 3, k_colour_notice,
                 make_overlay_colours(0xFFFFFFFFu, 0xFF000000u));
}

// Builds the "BGR4" picture by mode. Mode 2 goes through an HSV4 image, mode 3 through a grey
// image made straight from the raw cells, and mode 4 through an angle/degree/intensity split.
// Modes above 4 show that split itself, and the remaining values show the first channel of the
// packed image. Any failed step ends the chain with false.
bool picture(transform_state& state, const img::img_descriptor& dst, const img::img_descriptor& src, std::int32_t mode)
{
    const bool colour = is_colour_source(src.fourcc);
    if (mode == 2) {
        const auto hue = scratch(state, HSV4, dst.width, dst.height);
        // The order matters: the kernel fills the scratch image before it is converted, and &&
        // stops at the first failure, so an unfilled image is never converted.
        return hue && visualize(state, *hue, src, 2) && functions::transform_image(state, dst, *hue);
    }
    const auto mono = scratch(state, Y800, dst.width, dst.height);
    if (!mono)
        return false;
    if (mode == 3)
        return visualize(state, *mono, src, 3) && show_mono(state, dst, *mono, colour);
    // Has to precede the mode >= 4 branch, which would otherwise split the colour frame. The
    // notice counts as a finished picture, hence true.
    if (mode > 4 && colour) {
        colour_notice(dst);
        return true;
    }
    if (mode >= 4) {
        // The cell values do not depend on the colour filter, so a colour
        // sensor's frame splits as a mono one.
        const auto adi = scratch(state, ADI1, dst.width, dst.height);
        if (!adi || !functions::transform_image(state, *adi, read_as(src, P180)))
            return false;
        // The four bytes of each ADI1 pixel are reread as HSV4 without a copy, so the ordinary
        // HSV4 conversion does the colouring.
        if (mode > 4)
            return functions::transform_image(state, dst, read_as(*adi, HSV4));
        return visualize(state, *mono, *adi, 4) && show_mono(state, dst, *mono, colour);
    }
    // Reached by modes below 2, negative ones included. Both packed formats are then read as four
    // bytes per pixel, of which byte 0 becomes the grey picture.
    const auto packed = scratch(state, colour ? PPB1 : PPM1, dst.width, dst.height);
    if (!packed || !functions::transform_image(state, *packed, src))
        return false;
    angle_plane(*mono, *packed, 0);
    return show_mono(state, dst, *mono, colour);
}

} // namespace

// Entry point of the step. It handles raw copies first, then checks the half size, unpacks the
// source once and branches on the destination format. Of the settings only polarization_mode is
// read, and the result record is left as it was.
bool transform_polarization_img_to_XX(transform_state& state, const img::img_descriptor& dst,
                                      const img::img_descriptor& src, const pipe_params& params, transform_result&)
{
    profile_scope section("transform_polarization_img_to_XX");
    // Comes before the size check because a raw copy keeps the full cell grid and also accepts
    // differing sizes.
    if (dst.fourcc == RAW1 || dst.fourcc == RAW2)
        return copy_raw_polarization(state, dst, src);
    // Every other destination is one value (or cell) per 2 x 2 cell.
    if (src.width < 2 || src.height < 2 || dst.width != src.width / 2 || dst.height != src.height / 2)
        return false;
    // Unpacking here means the branches below see no 12-bit packed format. If no kernel can
    // unpack, the frame fails before the destination is written.
    const auto raw = unpacked_source(state, src);
    if (!raw)
        return false;
    profile_scope inner("transform_polarization_inner_img_to_XX");
    switch (dst.fourcc) {
    case ADC1: case ADC2:
        return adi_rgb(state, dst, *raw);
    case BGR4:
        return picture(state, dst, *raw, params.polarization_mode);
    default:
        return functions::transform_image(state, dst, *raw);
    }
}

// Pairs the conversion with an estimate of the scratch memory it takes. Since only the formats and
// sizes are known here, not the mode, the estimate cannot be narrowed to one branch.
transform_step make_polarization_step(const img::img_type& dst, const img::img_type& src)
{
    transform_step step;
    step.conversion = transform_polarization_img_to_XX;
    if (dst.fourcc == BGR4)
        step.capabilities[7] = 1;
    const std::int32_t w = src.width / 2, h = src.height / 2;
    // Lists images from different branches together: the unpacked source at full size, the planes
    // and two colour images of the colour split, and the mode pictures at half size. The 16-bit
    // formats stand in for their smaller 8-bit counterparts. RGB6 appears twice because degree and
    // intensity are held at the same time.
    step.scratch_bytes = scratch_estimate({image_bytes(P216, src.width, src.height), image_bytes(ADp2, w, h),
                                           image_bytes(RGB6, w, h), image_bytes(RGB6, w, h), image_bytes(ADI1, w, h),
                                           image_bytes(Y800, w, h), image_bytes(HSV4, w, h)});
    return step;
}

} // namespace img_pipe
