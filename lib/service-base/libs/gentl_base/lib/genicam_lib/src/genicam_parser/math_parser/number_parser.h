#pragma once
// Reads the number syntax of formulas and of constant values in documents:
// decimal or "0x" integers and fixed or scientific doubles, independent of
// the process locale. Pure functions, any thread.
#include <cstddef>
#include <optional>
#include <string_view>

#include "genicam_parser/math_parser/tvalue.h"

namespace math_parser {

// Length of the number at the start of `text` (0: none) and its value.
// Leading blanks and "+" are skipped, every "-" flips the sign; a number
// starts with a digit, so ".5" is none.
std::size_t parse_number(std::string_view text, tValue& value) noexcept;

// The number at the start of `text`, whatever follows it.
std::optional<tValue> parse_number(std::string_view text) noexcept;

} // namespace math_parser
