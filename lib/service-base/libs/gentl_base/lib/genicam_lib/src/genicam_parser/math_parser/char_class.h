#pragma once
// Character classes of formula texts. Locale-independent on purpose: the
// producer runs inside applications that may call setlocale.

namespace math_parser {

constexpr bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

} // namespace math_parser
