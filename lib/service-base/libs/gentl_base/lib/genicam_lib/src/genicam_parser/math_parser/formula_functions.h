#pragma once
// The operators and the function table of the formula language. Integer
// arithmetic wraps in two's complement; the few integer operations without a
// defined result (division or remainder by zero, INT64_MIN / -1) answer a
// GenICam error instead. Pure functions, any thread.
#include <string_view>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/math_parser/tvalue.h"

namespace math_parser {

using op_result = GenICam::expected<tValue>;
using unary_function = op_result (*)(tValue) noexcept;
using binary_function = op_result (*)(tValue, tValue) noexcept;

namespace ops {

op_result add(tValue lhs, tValue rhs) noexcept;
op_result subtract(tValue lhs, tValue rhs) noexcept;
op_result multiply(tValue lhs, tValue rhs) noexcept;
op_result divide(tValue lhs, tValue rhs) noexcept;
op_result remainder(tValue lhs, tValue rhs) noexcept;
op_result power(tValue lhs, tValue rhs) noexcept;
op_result bit_and(tValue lhs, tValue rhs) noexcept;
op_result bit_or(tValue lhs, tValue rhs) noexcept;
op_result bit_xor(tValue lhs, tValue rhs) noexcept;
op_result shift_left(tValue lhs, tValue rhs) noexcept;
op_result shift_right(tValue lhs, tValue rhs) noexcept;
op_result equal(tValue lhs, tValue rhs) noexcept;
op_result not_equal(tValue lhs, tValue rhs) noexcept;
op_result less(tValue lhs, tValue rhs) noexcept;
op_result less_equal(tValue lhs, tValue rhs) noexcept;
op_result greater(tValue lhs, tValue rhs) noexcept;
op_result greater_equal(tValue lhs, tValue rhs) noexcept;
op_result logical_and(tValue lhs, tValue rhs) noexcept;
op_result logical_or(tValue lhs, tValue rhs) noexcept;
op_result negate(tValue operand) noexcept;
op_result complement(tValue operand) noexcept;
op_result round_to(tValue x, tValue decimals) noexcept;

} // namespace ops

// Exact, case-sensitive names; each exists in capitals and in small letters.
// Null when unknown.
unary_function find_unary_function(std::string_view name) noexcept;
// Only "ROUND" takes two arguments.
binary_function find_binary_function(std::string_view name) noexcept;

} // namespace math_parser
