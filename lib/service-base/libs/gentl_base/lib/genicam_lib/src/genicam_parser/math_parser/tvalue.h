#pragma once
// The value of a formula: a signed 64-bit integer or a double, told apart by
// a flag. Passed by value; every formula operation takes and returns it.
#include <bit>
#include <concepts>
#include <cstdint>

namespace math_parser {

class tValue {
public:
    constexpr tValue() noexcept = default;
    constexpr tValue(std::int64_t value) noexcept : m_payload(std::bit_cast<std::uint64_t>(value)) {}
    constexpr tValue(double value) noexcept : m_payload(std::bit_cast<std::uint64_t>(value)), m_is_integer(0) {}
    // Any other integer type is an integer value, never a double.
    template <std::integral I>
        requires(!std::same_as<I, std::int64_t> && !std::same_as<I, bool>)
    constexpr tValue(I value) noexcept : tValue(static_cast<std::int64_t>(value))
    {}

    constexpr bool is_integer() const noexcept { return m_is_integer != 0; }
    constexpr std::uint64_t payload() const noexcept { return m_payload; }

    // The stored value read as its own kind; meaningful only for that kind.
    constexpr std::int64_t int_value() const noexcept { return std::bit_cast<std::int64_t>(m_payload); }
    constexpr double double_value() const noexcept { return std::bit_cast<double>(m_payload); }

    // An integer converted to double, a double unchanged.
    constexpr double as_double() const noexcept
    {
        return is_integer() ? static_cast<double>(int_value()) : double_value();
    }
    // A double rounded to nearest, ties away from zero; an integer unchanged.
    std::int64_t as_rounded_int() const noexcept;
    // A double truncated toward zero; an integer unchanged.
    std::int64_t as_truncated_int() const noexcept;
    // The truth of &&, || and ?: : a NaN counts as non-zero.
    constexpr bool is_nonzero() const noexcept { return is_integer() ? int_value() != 0 : !(double_value() == 0.0); }

    // Same kind and same bits.
    friend constexpr bool operator==(tValue, tValue) noexcept = default;

private:
    std::uint64_t m_payload = 0;
    std::uint8_t m_is_integer = 1;
};

// Doubles outside the signed 64-bit range saturate to its limits and NaN
// gives 0, so no conversion is ever undefined.
std::int64_t round_to_int64(double value) noexcept;
std::int64_t truncate_to_int64(double value) noexcept;

} // namespace math_parser
