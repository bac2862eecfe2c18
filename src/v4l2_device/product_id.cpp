/*
 * Turns a hexadecimal product id text into a number, with 0 for text it cannot read.
 */
#include "v4l2_device/product_id.h"

#include <charconv>

namespace v4l2drv {

std::uint32_t parse_product_id(std::string_view text) noexcept
{
    // std::from_chars does not accept a prefix; it would stop after the 0 and return that.
    if (text.starts_with("0x") || text.starts_with("0X"))
        text.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() ? value : 0;
}

} // namespace v4l2drv
