/*
 * Implements the operators and named functions that formulas are computed with. Basic arithmetic
 * and comparisons stay in 64-bit integers when both operands are integers and otherwise work on
 * doubles. Remainder, bit operations and shifts round their operands to integers first, while most
 * named functions convert to double. Comparisons and logical operators answer the integer 1 or 0.
 * The two find functions turn a name into a pointer with the same signature as the operators, so a
 * caller can invoke either kind in the same way.
 */
#include "genicam_parser/math_parser/formula_functions.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace math_parser {
namespace {

constexpr std::int64_t k_int64_min = std::numeric_limits<std::int64_t>::min();

bool both_integer(tValue lhs, tValue rhs) noexcept
{
    return lhs.is_integer() && rhs.is_integer();
}

// Wrapping arithmetic is done on unsigned bits, since signed overflow is undefined in C++. With
// from_bits on the way back, INT64_MAX + 1 becomes INT64_MIN.
std::uint64_t bits_of(std::int64_t value) noexcept
{
    return std::bit_cast<std::uint64_t>(value);
}

std::int64_t from_bits(std::uint64_t bits) noexcept
{
    return std::bit_cast<std::int64_t>(bits);
}

// An integer, so a truth value can take part in integer arithmetic: (3 > 2) * 5 is the integer 5.
tValue truth(bool value) noexcept
{
    return tValue(std::int64_t{value ? 1 : 0});
}

op_result undefined_integer_result() noexcept
{
    return GenICam::make_unexpected(GenICam::error::invalid_parameter);
}

// The count is taken modulo 64, so every count, negative ones included, has
// one defined result.
unsigned shift_count(tValue count) noexcept
{
    // C++ leaves shifts by a negative count or by 64 and more undefined. Here 64 becomes 0, 65
    // becomes 1 and -1, with all bits set, becomes 63.
    return static_cast<unsigned>(bits_of(count.as_rounded_int()) & 63u);
}

// The result is a double even for an integer operand, and integers beyond 2^53 may lose their low
// digits on the way in. An argument outside the function's domain is no error: the square root of
// -1 gives NaN.
template <class F>
op_result from_double(tValue operand, F f) noexcept
{
    return tValue(f(operand.as_double()));
}

op_result fn_atan(tValue v) noexcept { return from_double(v, [](double d) { return std::atan(d); }); }
op_result fn_cos(tValue v) noexcept { return from_double(v, [](double d) { return std::cos(d); }); }
op_result fn_sin(tValue v) noexcept { return from_double(v, [](double d) { return std::sin(d); }); }
op_result fn_tan(tValue v) noexcept { return from_double(v, [](double d) { return std::tan(d); }); }
op_result fn_asin(tValue v) noexcept { return from_double(v, [](double d) { return std::asin(d); }); }
op_result fn_acos(tValue v) noexcept { return from_double(v, [](double d) { return std::acos(d); }); }
op_result fn_exp(tValue v) noexcept { return from_double(v, [](double d) { return std::exp(d); }); }
op_result fn_ln(tValue v) noexcept { return from_double(v, [](double d) { return std::log(d); }); }
op_result fn_lg(tValue v) noexcept { return from_double(v, [](double d) { return std::log10(d); }); }
op_result fn_sqrt(tValue v) noexcept { return from_double(v, [](double d) { return std::sqrt(d); }); }
// Gives a double for integers too, which changes a following division: ABS(-5) / 2 is 2.5, while 5
// / 2 is 2.
op_result fn_abs(tValue v) noexcept { return from_double(v, [](double d) { return std::fabs(d); }); }
op_result fn_trunc(tValue v) noexcept { return from_double(v, [](double d) { return std::trunc(d); }); }
op_result fn_floor(tValue v) noexcept { return from_double(v, [](double d) { return std::floor(d); }); }
op_result fn_ceil(tValue v) noexcept { return from_double(v, [](double d) { return std::ceil(d); }); }

// Keeps the operand's type, unlike the functions built on from_double: -7 gives the integer -1,
// and -7.5 gives -1.0.
op_result fn_sgn(tValue v) noexcept
{
    if (v.is_integer()) {
        const auto i = v.int_value();
        return tValue(std::int64_t{(i > 0) - (i < 0)});
    }
    const double d = v.double_value();
    if (d == 0.0)
        return v;                               // keeps the sign of a zero
    return tValue(d < 0.0 ? -1.0 : 1.0);        // NaN gives 1.0
}

struct named_unary {
    std::string_view name;
    unary_function fn;
};

// Both spellings of a function are separate entries, so a mixed form such as "Sin" is not found.
// Keep the array size equal to the number of entries: a larger size would add entries with an
// empty name and a null function.
constexpr std::array<named_unary, 32> k_unary_functions = {{
    {"ATAN", fn_atan},   {"atan", fn_atan},   {"COS", fn_cos},     {"cos", fn_cos},
    {"SIN", fn_sin},     {"sin", fn_sin},     {"TAN", fn_tan},     {"tan", fn_tan},
    {"ASIN", fn_asin},   {"asin", fn_asin},   {"ACOS", fn_acos},   {"acos", fn_acos},
    {"EXP", fn_exp},     {"exp", fn_exp},     {"LN", fn_ln},       {"ln", fn_ln},
    {"LG", fn_lg},       {"lg", fn_lg},       {"SQRT", fn_sqrt},   {"sqrt", fn_sqrt},
    {"ABS", fn_abs},     {"abs", fn_abs},     {"TRUNC", fn_trunc}, {"trunc", fn_trunc},
    {"FLOOR", fn_floor}, {"floor", fn_floor}, {"CEIL", fn_ceil},   {"ceil", fn_ceil},
    {"SGN", fn_sgn},     {"sgn", fn_sgn},     {"NEG", ops::negate}, {"neg", ops::negate},
}};

} // namespace

namespace ops {

op_result add(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return tValue(from_bits(bits_of(lhs.int_value()) + bits_of(rhs.int_value())));
    return tValue(lhs.as_double() + rhs.as_double());
}

op_result subtract(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return tValue(from_bits(bits_of(lhs.int_value()) - bits_of(rhs.int_value())));
    return tValue(lhs.as_double() - rhs.as_double());
}

// The low 64 bits of a product are the same for signed and unsigned factors, so negative operands
// come out right: -2 * 3 gives -6.
op_result multiply(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return tValue(from_bits(bits_of(lhs.int_value()) * bits_of(rhs.int_value())));
    return tValue(lhs.as_double() * rhs.as_double());
}

// Two integers divide toward zero: -7 / 2 is -3. With a double on either side the quotient is a
// double, and dividing by zero gives an infinity or NaN instead of an error.
op_result divide(tValue lhs, tValue rhs) noexcept
{
    if (!both_integer(lhs, rhs))
        return tValue(lhs.as_double() / rhs.as_double());
    const auto n = lhs.int_value();
    const auto d = rhs.int_value();
    // A guard in the formula cannot help: both branches of ?: are evaluated.
    if (d == 0 || (n == k_int64_min && d == -1))
        return undefined_integer_result();
    return tValue(n / d);
}

// Integer only, after rounding both operands. The sign follows the left one: -7 % 3 is -1.
op_result remainder(tValue lhs, tValue rhs) noexcept
{
    const auto n = lhs.as_rounded_int();
    const auto d = rhs.as_rounded_int();
    if (d == 0)
        return undefined_integer_result();
    if (d == -1)
        return tValue(std::int64_t{0});         // INT64_MIN % -1 traps on x86
    return tValue(n % d);
}

// Computed in doubles even for two integers, so an integer result is exact only as far as a double
// can hold it. The fraction is then cut off: 2 ** -1 is 0.5 and becomes 0, while 2.0 ** -1 stays
// 0.5.
op_result power(tValue lhs, tValue rhs) noexcept
{
    const double result = std::pow(lhs.as_double(), rhs.as_double());
    if (both_integer(lhs, rhs))
        return tValue(truncate_to_int64(result));
    return tValue(result);
}

op_result bit_and(tValue lhs, tValue rhs) noexcept
{
    return tValue(lhs.as_rounded_int() & rhs.as_rounded_int());
}

op_result bit_or(tValue lhs, tValue rhs) noexcept
{
    return tValue(lhs.as_rounded_int() | rhs.as_rounded_int());
}

op_result bit_xor(tValue lhs, tValue rhs) noexcept
{
    return tValue(lhs.as_rounded_int() ^ rhs.as_rounded_int());
}

// Shifting the unsigned bits drops whatever leaves at the top: 1 << 63 gives INT64_MIN.
op_result shift_left(tValue lhs, tValue rhs) noexcept
{
    return tValue(from_bits(bits_of(lhs.as_rounded_int()) << shift_count(rhs)));
}

// The sign bit is copied in from the left: -8 >> 1 is -4.
op_result shift_right(tValue lhs, tValue rhs) noexcept
{
    return tValue(lhs.as_rounded_int() >> shift_count(rhs));   // arithmetic since C++20
}

// Two integers are compared exactly. In a mixed pair the integer is converted first, so 2^53 + 1
// equals the double 2^53. NaN equals nothing, itself included.
op_result equal(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return truth(lhs.int_value() == rhs.int_value());
    return truth(lhs.as_double() == rhs.as_double());
}

op_result not_equal(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return truth(lhs.int_value() != rhs.int_value());
    return truth(lhs.as_double() != rhs.as_double());
}

// With a NaN operand this and the other three order comparisons all answer 0, so less is not the
// opposite of greater_equal.
op_result less(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return truth(lhs.int_value() < rhs.int_value());
    return truth(lhs.as_double() < rhs.as_double());
}

op_result less_equal(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return truth(lhs.int_value() <= rhs.int_value());
    return truth(lhs.as_double() <= rhs.as_double());
}

op_result greater(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return truth(lhs.int_value() > rhs.int_value());
    return truth(lhs.as_double() > rhs.as_double());
}

op_result greater_equal(tValue lhs, tValue rhs) noexcept
{
    if (both_integer(lhs, rhs))
        return truth(lhs.int_value() >= rhs.int_value());
    return truth(lhs.as_double() >= rhs.as_double());
}

op_result logical_and(tValue lhs, tValue rhs) noexcept
{
    return truth(lhs.is_nonzero() && rhs.is_nonzero());
}

op_result logical_or(tValue lhs, tValue rhs) noexcept
{
    return truth(lhs.is_nonzero() || rhs.is_nonzero());
}

// INT64_MIN has no positive counterpart and wraps back to itself.
op_result negate(tValue operand) noexcept
{
    if (operand.is_integer())
        return tValue(from_bits(0 - bits_of(operand.int_value())));
    // Flip the sign bit itself, so NaN and zero keep their payload.
    return tValue(std::bit_cast<double>(operand.payload() ^ (std::uint64_t{1} << 63)));
}

op_result complement(tValue operand) noexcept
{
    return tValue(~operand.as_rounded_int());
}

// Answers a double, also for an integer x, with halves rounded away from zero. For 3.14159 and 2
// the scale is 100: 314.159 rounds to 314 and gives 3.14. Negative decimals round left of the
// point: 1234 with -2 has the scale 0.01, so 12.34 rounds to 12 and gives 1200.
op_result round_to(tValue x, tValue decimals) noexcept
{
    const double value = x.as_double();
    const auto n = decimals.as_rounded_int();
    if (n == 0)
        return tValue(std::round(value));
    const double scale = std::pow(10.0, static_cast<double>(n));
    return tValue(std::round(value * scale) / scale);
}

} // namespace ops

unary_function find_unary_function(std::string_view name) noexcept
{
    for (const auto& entry : k_unary_functions)
        if (entry.name == name)
            return entry.fn;
    return nullptr;
}

// "ROUND" is absent from the unary table, so the lookup that finds a name also tells how many
// arguments it takes.
binary_function find_binary_function(std::string_view name) noexcept
{
    return name == "ROUND" ? ops::round_to : nullptr;
}

} // namespace math_parser
