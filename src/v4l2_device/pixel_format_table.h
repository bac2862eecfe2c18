#pragma once
// The pixel formats the service can deliver: V4L2 FourCCs with their GenICam
// PFNC values, the Bayer subset, and the binning factors it knows. Constant;
// any thread.
#include <array>
#include <cstdint>
#include <span>

namespace v4l2drv {

struct fourcc_pfnc_entry {
    std::uint32_t fourcc;
    std::uint32_t pfnc;
};

// Searched in this order; every PFNC value stands in one row only, so the
// table also maps back from PFNC values to FourCCs.
extern const std::array<fourcc_pfnc_entry, 11> fourcc_pfnc_table;

extern const std::array<std::uint32_t, 8> bayer_pfnc_codes;

// Binning factors, ascending.
std::span<const std::int64_t> binning_candidates() noexcept;

bool is_bayer_pfnc(std::uint32_t pfnc) noexcept;

// Bits per pixel as the PFNC value encodes it (bits 16 to 23).
constexpr std::uint32_t pfnc_bits_per_pixel(std::uint32_t pfnc) noexcept
{
    return (pfnc >> 16) & 0xFF;
}

} // namespace v4l2drv
