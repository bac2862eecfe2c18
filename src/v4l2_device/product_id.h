#pragma once
// The USB product id of a camera as udev's "idProduct" text gives it. The
// extension-file choice and the model family both read it, and must agree.
#include <cstdint>
#include <string_view>

namespace v4l2drv {

// Hexadecimal digits after an optional "0x" or "0X", read up to the first
// other character. 0 when there is no digit or the number needs more than
// 32 bits; 0 is no product id of any camera series.
std::uint32_t parse_product_id(std::string_view text) noexcept;

} // namespace v4l2drv
