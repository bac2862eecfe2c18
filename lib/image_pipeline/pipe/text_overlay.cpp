/*
 * Rasterizes a line of text straight into the image's pixel memory. text_overlay() picks a writer
 * by fourcc, resolves the position and converts both colours once, then draws a margin row, 8 *
 * scale glyph rows and a second margin row. Each pixel goes through overlay_canvas::put(), which
 * clips it and calls the writer; in packed formats the writer works on the whole byte group that
 * holds the pixel. A colour with alpha 0 is skipped, so the image shows through there.
 */
#include "image_pipeline/pipe/text_overlay.h"

#include <algorithm>

namespace img_pipe {
namespace {

using namespace img::fcc;

constexpr std::uint8_t k_font[256 * 8] = {
#include "image_pipeline/pipe/overlay_font.inc"
};

// One colour in each form a writer may need, worked out once per call instead of once per pixel.
// The mono, Bayer and planar writers use luma; the packed YUV writers use y, u and v.
struct overlay_colour {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    std::uint8_t luma = 0;
    std::uint8_t y = 0, u = 0, v = 0;
};

overlay_colour make_colour(std::uint32_t rgba) noexcept
{
    overlay_colour c;
    c.r = static_cast<std::uint8_t>(rgba);
    c.g = static_cast<std::uint8_t>(rgba >> 8);
    c.b = static_cast<std::uint8_t>(rgba >> 16);
    c.a = static_cast<std::uint8_t>(rgba >> 24);
    const float luma = std::min(0.299f * c.r + 0.587f * c.g + 0.114f * c.b, 255.0f);
    c.luma = static_cast<std::uint8_t>(luma);
    const int r = c.r, g = c.g, b = c.b;
    // The weights add up to 255, so white gives 65025 >> 8 = 254 and no clamp is needed.
    c.y = static_cast<std::uint8_t>((76 * r + 150 * g + 29 * b) >> 8);
    // 32768 is 128 * 256, which puts greys at 128. Pure blue reaches 258 in U and pure red 258 in
    // V, hence the clamp.
    c.u = static_cast<std::uint8_t>(std::clamp((-44 * r - 86 * g + 131 * b + 32768) >> 8, 0, 255));
    c.v = static_cast<std::uint8_t>(std::clamp((131 * r - 109 * g - 21 * b + 32768) >> 8, 0, 255));
    return c;
}

using pixel_writer = void (*)(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept;

// Stores the low byte first, one byte at a time, so the result does not depend on the host's byte
// order and p needs no alignment.
void put_word(std::uint8_t* p, unsigned value) noexcept
{
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

void write_luma8(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    line[x] = c.luma;
}

// Factor shifts the 8-bit luma up to the sample's depth: 255 becomes 65280 with 256, 4080 with 16
// and 1020 with 4.
template <unsigned Factor>
void write_luma16(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    put_word(line + 2 * x, c.luma * Factor);
}

void write_bgr3(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    std::uint8_t* p = line + 3 * x;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
}

void write_bgr4(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    std::uint8_t* p = line + 4 * x;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = c.a;
}

void write_rgb6(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    std::uint8_t* p = line + 8 * x;
    put_word(p, c.b * 256u);
    put_word(p + 2, c.g * 256u);
    put_word(p + 4, c.r * 256u);
    // The fourth sample is set to its maximum whatever the overlay's alpha, unlike in
    // write_bgr4().
    put_word(p + 6, 0xFFFF);
}

// Packed YUV: the pixel's Y byte, and the U and V bytes of its group.
template <int GroupPixels, int GroupBytes, int U, int V, int Y0, int Y1, int Y2, int Y3>
void write_yuv(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    // Groups of two pixels never read Y2 and Y3, so those are passed as 0. For YUY2, pixel 5 lies
    // in the group at byte 8: Y goes to byte 10, U to 9 and V to 11. The chroma is shared, so the
    // group's other pixels change colour too.
    constexpr int y_offsets[4] = {Y0, Y1, Y2, Y3};
    std::uint8_t* group = line + std::int64_t{GroupBytes} * (x / GroupPixels);
    group[y_offsets[x % GroupPixels]] = c.y;
    group[U] = c.u;
    group[V] = c.v;
}

void write_mipi10(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    std::uint8_t* group = line + std::int64_t{5} * (x / 4);
    const int k = x % 4;
    group[k] = c.luma;
    // The fifth byte holds two low bits for each of the four pixels. Clearing this pixel's pair
    // makes its sample exactly luma * 4 and keeps the neighbours' bits.
    group[4] = static_cast<std::uint8_t>(group[4] & ~(3u << (2 * k)));
}

void write_packed10(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    std::uint8_t* group = line + std::int64_t{5} * (x / 4);
    // The five bytes are handled as one little-endian 40-bit number with pixel k at bits 10k to
    // 10k + 9. Pixel 1 therefore spans bytes 1 and 2, and the other three pixels are written back
    // unchanged.
    std::uint64_t bits = 0;
    for (int i = 0; i < 5; ++i)
        bits |= std::uint64_t{group[i]} << (8 * i);
    const int shift = 10 * (x % 4);
    bits = (bits & ~(std::uint64_t{0x3FF} << shift)) | (std::uint64_t{c.luma} * 4u) << shift;
    for (int i = 0; i < 5; ++i)
        group[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void write_mono12_packed(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    std::uint8_t* group = line + std::int64_t{3} * (x / 2);
    // The middle byte is shared: its low nibble belongs to the even pixel and its high nibble to
    // the odd one. Only the pixel's own nibble is cleared, giving a sample of luma * 16.
    if (x % 2 == 0) {
        group[0] = c.luma;
        group[1] &= 0xF0;
    } else {
        group[2] = c.luma;
        group[1] &= 0x0F;
    }
}

void write_packed12(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    std::uint8_t* group = line + std::int64_t{3} * (x / 2);
    // Here the even sample starts with its low byte: luma 0xAB becomes 0xAB0, stored as 0xB0 and
    // then 0xA in the low nibble of the middle byte.
    if (x % 2 == 0) {
        group[0] = static_cast<std::uint8_t>(c.luma << 4);
        group[1] = static_cast<std::uint8_t>((group[1] & 0xF0) | (c.luma >> 4));
    } else {
        group[1] &= 0x0F;
        group[2] = c.luma;
    }
}

void write_mipi12(std::uint8_t* line, std::int32_t x, const overlay_colour& c) noexcept
{
    std::uint8_t* group = line + std::int64_t{3} * (x / 2);
    group[x % 2] = c.luma;
    group[2] = 0;
}

// A writer and the pixels of its group: a pixel is drawn only when its whole
// group lies inside the line.
struct format_writer {
    pixel_writer write = nullptr;
    std::int32_t group_pixels = 1;
};

format_writer writer_for(img::fourcc_t fourcc) noexcept
{
    switch (fourcc) {
    case Y800: case BA81: case RGGB: case GRBG: case GBRG:
    // For I420, YV12 and NV12 only the luma plane is drawn, so the text keeps the chroma of the
    // image beneath it.
    case I420: case YV12: case NV12: case YU8p:
        return {write_luma8, 1};
    case Y16: case BA16: case GB16: case BG16: case RG16: case YUGp:
        return {write_luma16<256>, 1};
    case Y12: case BA12: case GB12: case BG12: case RG12:
        return {write_luma16<16>, 1};
    case Y10: case BA10: case GB10: case BG10: case RG10:
        return {write_luma16<4>, 1};
    case BGR3:
        return {write_bgr3, 1};
    case BGR4:
        return {write_bgr4, 1};
    case RGB6:
        return {write_rgb6, 1};
    case YUY2:
        return {write_yuv<2, 4, 1, 3, 0, 2, 0, 0>, 2};
    case UYVY:
        return {write_yuv<2, 4, 0, 2, 1, 3, 0, 0>, 2};
    case Y411:
        return {write_yuv<4, 6, 0, 3, 1, 2, 4, 5>, 4};
    case Y412:
        return {write_yuv<4, 6, 2, 5, 0, 1, 3, 4>, 4};
    case Y10P: case GBAP: case BGAP: case RGAP: case GRAP:
        return {write_mipi10, 4};
    case Y10p: case GBAp: case BGAp: case RGAp: case GRAp:
        return {write_packed10, 4};
    case Y12P: case GBCP: case BGCP: case RGCP: case GRCP:
        return {write_mono12_packed, 2};
    case Y12p: case GBCp: case BGCp: case RGCp: case GRCp:
        return {write_packed12, 2};
    case Y1DP: case GBDP: case BGDP: case RGDP: case GRDP:
        return {write_mipi12, 2};
    default:
        return {};
    }
}

// Plane 0 clipped to the image: every write goes through put().
class overlay_canvas {
public:
    // The width is rounded down to whole groups: 1283 pixels in groups of 4 give 1280, so no
    // writer reaches into an incomplete group at the line's end.
    overlay_canvas(const img::img_descriptor& image, format_writer writer) noexcept
        : m_image(image), m_writer(writer.write), m_width(image.width - image.width % writer.group_pixels)
    {
    }

    std::int64_t width() const noexcept { return m_width; }
    std::int64_t height() const noexcept { return m_image.height; }

    void put(std::int64_t row, std::int64_t column, const overlay_colour& c) const noexcept
    {
        if (row < 0 || row >= height() || column < 0 || column >= width())
            return;
        std::uint8_t* line = m_image.planes[0].data + row * m_image.planes[0].pitch;
        m_writer(line, static_cast<std::int32_t>(column), c);
    }

private:
    // Held by reference, so the descriptor must outlive the canvas.
    const img::img_descriptor& m_image;
    pixel_writer m_writer;
    std::int64_t m_width; // whole groups only
};

// The width includes the left margin and the column after each glyph. The colour pointers borrow
// locals of text_overlay(), so a box must not outlive that call.
struct overlay_box {
    std::int64_t x = 0, y = 0, width = 0, scale = 0;
    const overlay_colour* foreground = nullptr;
    const overlay_colour* background = nullptr;
};

void draw_margin_row(const overlay_canvas& canvas, const overlay_box& box, std::int64_t row)
{
    if (box.background->a == 0 || row >= canvas.height())
        return;
    // Zero or negative when the box starts in the columns cut off by group rounding; the loop then
    // draws nothing.
    const std::int64_t drawn = std::min(canvas.width() - box.x, box.width);
    for (std::int64_t i = 0; i < drawn; ++i)
        canvas.put(row, box.x + i, *box.background);
}

void draw_glyph_row(const overlay_canvas& canvas, const overlay_box& box, std::int64_t row, int glyph_row, std::string_view text)
{
    const overlay_colour& fg = *box.foreground;
    const overlay_colour& bg = *box.background;
    auto put = [&](std::int64_t column, const overlay_colour& c) {
        // Alpha is only a switch here: a value other than 0 overwrites the pixel without blending.
        if (c.a != 0)
            canvas.put(row, column, c);
    };
    std::int64_t column = box.x;
    put(column++, bg);
    for (const char ch : text) {
        const std::uint8_t bits = overlay_glyph(static_cast<unsigned char>(ch))[glyph_row];
        for (int bit = 7; bit >= 0; --bit) {
            const overlay_colour& c = (bits >> bit) & 1 ? fg : bg;
            for (std::int64_t i = 0; i < box.scale; ++i) {
                // Ends the row at the right edge, so text running far beyond the image costs no
                // further work.
                if (column >= canvas.width())
                    return;
                put(column++, c);
            }
        }
        if (column >= canvas.width())
            return;
        put(column++, bg);
    }
}

} // namespace

const std::uint8_t* overlay_glyph(unsigned char c) noexcept
{
    return k_font + 8 * std::size_t{c};
}

void text_overlay(const img::img_descriptor& image, std::uint64_t position, std::int32_t scale, std::string_view text,
                  std::uint64_t colours) noexcept
{
    const format_writer writer = writer_for(image.fourcc);
    if (writer.write == nullptr || scale <= 0 || text.empty() || image.width <= 0 || image.height <= 0
        || image.planes[0].data == nullptr)
        return;
    const std::int64_t glyph_height = std::int64_t{8} * scale;
    // One margin column, then each glyph with one column after it: 5 characters at scale 2 give 1
    // + 5 * 17 = 86. The arithmetic is 64-bit so that a large scale does not overflow it.
    const std::int64_t box_width = 1 + static_cast<std::int64_t>(text.size()) * (glyph_height + 1);
    // The cast through int32 restores the sign, so 0xFFFFFFFF becomes -1 and is recognised as the
    // request to centre.
    std::int64_t x = static_cast<std::int32_t>(position & 0xFFFFFFFFu);
    std::int64_t y = static_cast<std::int32_t>(position >> 32);
    // A box at least as wide as the image starts at column 0, so the beginning of the text stays
    // visible and the end is cut.
    if (x == -1)
        x = box_width < image.width ? (image.width - box_width) / 2 : 0;
    if (y == -1)
        y = image.height > glyph_height + 2 ? (image.height - (glyph_height + 2)) / 2 : 0;
    // Far left of or above the image is treated like beyond it.
    if (x < 0 || y < 0 || x >= image.width || y >= image.height)
        return;

    const overlay_colour fg = make_colour(static_cast<std::uint32_t>(colours));
    const overlay_colour bg = make_colour(static_cast<std::uint32_t>(colours >> 32));
    const overlay_canvas canvas(image, writer);
    const overlay_box box{x, y, box_width, scale, &fg, &bg};

    draw_margin_row(canvas, box, y);
    for (int g = 0; g < 8; ++g) {
        for (std::int64_t r = 0; r < scale; ++r) {
            // With y = 10 and scale 2, the glyphs fill rows 11 to 26, between margin rows 10 and
            // 27.
            const std::int64_t row = y + 1 + g * std::int64_t{scale} + r;
            // Later rows and the lower margin lie further down still, so nothing is left to draw.
            if (row >= canvas.height())
                return;
            draw_glyph_row(canvas, box, row, g, text);
        }
    }
    draw_margin_row(canvas, box, y + glyph_height + 1);
}

} // namespace img_pipe
