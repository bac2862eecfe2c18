#include "genicam_parser/math_parser/tvalue.h"

#include <cmath>
#include <limits>

namespace math_parser {
namespace {

// 2^63 is exact as a double; every double below it and at or above -2^63
// converts to int64 without overflow.
constexpr double k_two_pow_63 = 9223372036854775808.0;

std::int64_t saturate(double integral) noexcept
{
    if (std::isnan(integral))
        return 0;
    if (integral >= k_two_pow_63)
        return std::numeric_limits<std::int64_t>::max();
    if (integral < -k_two_pow_63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(integral);
}

} // namespace

std::int64_t round_to_int64(double value) noexcept
{
    return saturate(std::round(value));
}

std::int64_t truncate_to_int64(double value) noexcept
{
    return saturate(std::trunc(value));
}

std::int64_t tValue::as_rounded_int() const noexcept
{
    return is_integer() ? int_value() : round_to_int64(double_value());
}

std::int64_t tValue::as_truncated_int() const noexcept
{
    return is_integer() ? int_value() : truncate_to_int64(double_value());
}

} // namespace math_parser
