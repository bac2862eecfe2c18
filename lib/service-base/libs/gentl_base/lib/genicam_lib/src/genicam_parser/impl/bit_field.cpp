/*
 * Turns the bit positions given in XML into a mask, shift and width, then uses these to cut a
 * field out of a register value or put one back. The shifts rely on make_bit_field having rejected
 * positions outside the register.
 */
#include "genicam_parser/impl/bit_field.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {

bit_range read_bit_range(pugi::xml_node element)
{
    // A Bit that parses wins over LSB and MSB. One of those two without the other is ignored,
    // which leaves bit 0.
    if (const auto bit = parse_uint64(get_child_text(element, "Bit")); bit)
        return {*bit, *bit};
    const auto lsb = parse_uint64(get_child_text(element, "LSB"));
    const auto msb = parse_uint64(get_child_text(element, "MSB"));
    if (lsb && msb)
        return {*lsb, *msb};
    return {};
}

std::optional<bit_field> make_bit_field(bit_range range, std::uint64_t length, Endianess_t order) noexcept
{
    if (length == 0 || length > 8)
        return std::nullopt;
    const std::uint64_t bits = 8 * length;
    if (range.lsb >= bits || range.msb >= bits)
        return std::nullopt;
    std::uint64_t from = range.lsb;
    std::uint64_t to = range.msb;
    // Mirrors the positions: in a 4-byte register, lsb 31 and msb 24 become 0 and 7, so the mask
    // is 0xFF and the shift 0.
    if (order == Endianess_t::BigEndian) {
        from = bits - 1 - range.lsb;
        to = bits - 1 - range.msb;
    }
    // Taking min and max accepts the two ends in either order.
    const auto low = static_cast<unsigned>(std::min(from, to));
    const auto width = static_cast<unsigned>(std::max(from, to)) - low + 1;
    // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
    const std::uint64_t ones = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    return bit_field{ones << low, low, width};
}

std::int64_t sign_extend(std::uint64_t value, unsigned bits) noexcept
{
    if (bits == 0 || bits >= 64)
        return std::bit_cast<std::int64_t>(value);
    const std::uint64_t sign_bit = std::uint64_t{1} << (bits - 1);
    const std::uint64_t low = value & ((sign_bit << 1) - 1);
    // With 8 bits, 0xF0 becomes 0x70 after the xor, and subtracting 0x80 gives -16.
    return std::bit_cast<std::int64_t>((low ^ sign_bit) - sign_bit);
}

std::int64_t extract_field(std::uint64_t raw, const bit_field& field, Sign_t sign) noexcept
{
    const std::uint64_t value = (raw & field.mask) >> field.shift;
    if (sign == Sign_t::Signed)
        return sign_extend(value, field.width);
    return std::bit_cast<std::int64_t>(value);
}

std::uint64_t merge_field(std::uint64_t raw, std::int64_t value, const bit_field& field) noexcept
{
    // Value bits beyond the field are dropped without an error: 0x1F put into a 4-bit field at
    // shift 4 stores 0xF0.
    return (raw & ~field.mask) | ((std::bit_cast<std::uint64_t>(value) << field.shift) & field.mask);
}

std::int64_t lowest_of_width(unsigned bits, Sign_t sign) noexcept
{
    if (sign == Sign_t::Unsigned || bits == 0)
        return 0;
    if (bits >= 64)
        return std::numeric_limits<std::int64_t>::min();
    return -(std::int64_t{1} << (bits - 1));
}

std::int64_t highest_of_width(unsigned bits, Sign_t sign) noexcept
{
    if (bits == 0)
        return 0;
    if (bits >= 64)
        return std::numeric_limits<std::int64_t>::max();
    if (sign == Sign_t::Signed)
        return (std::int64_t{1} << (bits - 1)) - 1;
    // Width 8 gives 255, and width 63 still fits the signed result.
    return std::bit_cast<std::int64_t>((std::uint64_t{1} << bits) - 1);
}

} // namespace GenICam::impl
