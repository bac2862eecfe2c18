#pragma once
// Display names of FourCCs, descriptor texts, and the mapping between the
// PFNC pixel-format values that frames arrive with and FourCCs.

#include <cstdint>
#include <string>
#include <string_view>

#include "image_pipeline/img/img_descriptor.h"

namespace img {

// Empty for a FourCC without a display name; "NULL" for FourCC 0.
std::string_view fcc_to_name(fourcc_t fourcc) noexcept;

// "[Mono8] (640/480)"; a FourCC without a name shows its four characters.
std::string format_descriptor(const img_descriptor& desc);
// "[BGRA32] (640/480) [1228800]".
std::string format_descriptor_with_size(const img_descriptor& desc);

// 0 for a value in neither the PFNC nor the maker's table.
fourcc_t pfnc_to_fcc(std::uint32_t pfnc) noexcept;
// 0 for a FourCC without a PFNC counterpart.
std::uint32_t fcc_to_pfnc(fourcc_t fourcc) noexcept;
// The maker's name first, then the published PFNC name; null when unknown.
const char* pfnc_to_name(std::uint32_t pfnc) noexcept;

} // namespace img
