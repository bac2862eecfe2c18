#pragma once
// Draws one line of text into plane 0 of an image in the image's own pixel
// format: a fixed 8x8 font scaled by an integer factor, in a box with a
// one-pixel margin. Formats without a writer are left untouched, and
// nothing is ever written outside the image. Thread-safe (writes only the
// caller's image).

#include <cstdint>
#include <string_view>

#include "image_pipeline/img/img_descriptor.h"

namespace img_pipe {

// x in the low 32 bits, y in the high 32 bits (both signed); -1 centres.
constexpr std::uint64_t make_overlay_position(std::int32_t x, std::int32_t y) noexcept
{
    return static_cast<std::uint32_t>(x) | std::uint64_t{static_cast<std::uint32_t>(y)} << 32;
}

// Each colour as bytes R (lowest), G, B, A; the foreground in the low half.
constexpr std::uint64_t make_overlay_colours(std::uint32_t foreground_rgba, std::uint32_t background_rgba) noexcept
{
    return foreground_rgba | std::uint64_t{background_rgba} << 32;
}

// Glyph rows of character `c`, top first, bit 7 the leftmost pixel.
const std::uint8_t* overlay_glyph(unsigned char c) noexcept;

// Nothing is drawn when the scale is not positive, the text is empty, or the
// position (after centring) lies outside the image, left or above included.
void text_overlay(const img::img_descriptor& image, std::uint64_t position, std::int32_t scale, std::string_view text,
                  std::uint64_t colours) noexcept;

} // namespace img_pipe
