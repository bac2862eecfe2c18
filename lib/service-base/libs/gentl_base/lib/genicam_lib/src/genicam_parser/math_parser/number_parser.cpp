/*
 * Turns the start of a text into an integer or a double and reports how many characters that took,
 * with 0 for failure. The signs are collected first; what follows then selects the hexadecimal,
 * floating-point or decimal path. Both integer paths gather an unsigned 64-bit magnitude and apply
 * the sign last, modulo 2^64.
 */
#include "genicam_parser/math_parser/number_parser.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>

#include "genicam_parser/math_parser/char_class.h"

namespace math_parser {
namespace {

int hex_digit(char c) noexcept
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two's-complement negation without signed overflow.
std::int64_t negate_bits(std::uint64_t bits) noexcept
{
    return std::bit_cast<std::int64_t>(0 - bits);
}

// Magnitudes above the signed maximum wrap rather than fail: 18446744073709551615 without a minus
// becomes -1.
std::int64_t apply_sign(std::uint64_t bits, bool negative) noexcept
{
    return negative ? negate_bits(bits) : std::bit_cast<std::int64_t>(bits);
}

// Hexadecimal digits after "0x"; more than 64 significant bits or no digit
// at all is no number. Returns the end of the digits, or 0.
std::size_t read_hex(std::string_view text, std::size_t pos, std::uint64_t& value) noexcept
{
    if (pos >= text.size() || hex_digit(text[pos]) < 0)
        return 0;
    while (pos < text.size() && text[pos] == '0')
        ++pos;
    value = 0;
    int bits = 0;
    for (; pos < text.size(); ++pos) {
        const int digit = hex_digit(text[pos]);
        if (digit < 0)
            break;
        // The first significant digit counts only the bits it needs, later ones four each: "1" and
        // 16 more digits make 65 bits and fail, "F" and 15 more make 64 and fit.
        bits += bits == 0 ? std::bit_width(static_cast<unsigned>(digit)) : 4;
        if (bits > 64)
            return 0;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return pos;
}

std::size_t read_decimal(std::string_view text, std::size_t pos, std::uint64_t& value) noexcept
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    value = 0;
    for (; pos < text.size() && is_digit(text[pos]); ++pos) {
        const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
        // Tested before multiplying, because the product could wrap: after 1844674407370955161 a
        // digit 5 still fits, a 6 fails.
        if (value > (max - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return pos;
}

} // namespace

// Writes value only on success; on a return of 0 the caller's old value stays.
std::size_t parse_number(std::string_view text, tValue& value) noexcept
{
    std::size_t pos = 0;
    bool negative = false;
    for (; pos < text.size(); ++pos) {
        if (text[pos] == '-')
            negative = !negative;
        else if (text[pos] != '+' && !is_blank(text[pos]))
            break;
    }
    if (pos == text.size() || !is_digit(text[pos]))
        return 0;

    if (text[pos] == '0' && pos + 2 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        std::uint64_t bits = 0;
        const auto end = read_hex(text, pos + 2, bits);
        if (end == 0)
            return 0;
        value = apply_sign(bits, negative);
        return end;
    }

    auto digits_end = pos;
    while (digits_end < text.size() && is_digit(text[digits_end]))
        ++digits_end;
    // A "." or exponent letter right after the digits makes the result a double, so "2.0" does not
    // become an integer.
    if (digits_end < text.size() &&
        (text[digits_end] == '.' || text[digits_end] == 'e' || text[digits_end] == 'E')) {
        // from_chars ignores the locale, unlike strtod; the sign was taken
        // above, so the conversion starts at the first digit.
        double d = 0.0;
        const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), d,
                                               std::chars_format::general);
        // Reached by values out of a double's range, such as "1e999".
        if (ec != std::errc{})
            return 0;
        value = negative ? -d : d;
        // Counted from the start of the text, so skipped signs and blanks are part of the length.
        return static_cast<std::size_t>(end - text.data());
    }

    std::uint64_t bits = 0;
    if (read_decimal(text, pos, bits) == 0)
        return 0;
    value = apply_sign(bits, negative);
    return digits_end;
}

std::optional<tValue> parse_number(std::string_view text) noexcept
{
    tValue value;
    if (parse_number(text, value) == 0)
        return std::nullopt;
    return value;
}

} // namespace math_parser
