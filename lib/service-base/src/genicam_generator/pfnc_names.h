#pragma once
// Names of pixel formats after the GenICam Pixel Format Naming Convention.
// Pure functions over static data; safe from any thread.
#include <cstdint>

namespace genicam_gen {

// The static name of the value: "InvalidPixelFormat" for 0,
// "UnknownPixelFormat" for a value without a name. Never null.
const char* pfnc_name(std::uint32_t pixel_format) noexcept;
// As pfnc_name, but null for the two fallback names.
const char* pfnc_name_if_known(std::uint32_t pixel_format) noexcept;
// Bits 16 to 23 of the value, without looking it up.
constexpr std::uint32_t pfnc_bits_per_pixel(std::uint32_t pixel_format) noexcept
{
    return (pixel_format >> 16) & 0xFFu;
}

} // namespace genicam_gen
