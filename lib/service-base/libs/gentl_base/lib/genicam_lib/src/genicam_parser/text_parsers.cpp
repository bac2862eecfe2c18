/*
 * Converts the value texts of a document into enumeration values, numbers, integer lists and
 * GUIDs. The enumeration parsers all look their word up in the shared lists of schema_words.h,
 * while the number parsers choose between a hexadecimal and a decimal reader by the "0x" prefix.
 * Failure is an empty optional, which callers must tell apart from a valid value of 0. Only the
 * integer list has no failure result: it is just shorter, or empty.
 */
#include "genicam_parser/text_parsers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>
#include <utility>

#include "genicam_parser/schema_words.h"

namespace GenICam {
namespace {

template <class T>
struct spelling {
    std::string_view text;
    T value;
};

// Linear search that returns the first equal entry; the array size is deduced, so a table can grow
// without other changes.
template <class T, std::size_t N>
std::optional<T> match(std::string_view text, const spelling<T> (&table)[N]) noexcept
{
    for (const auto& entry : table)
        if (entry.text == text)
            return entry.value;
    return std::nullopt;
}

// The -1 doubles as the stop signal: parse_hex ends its number at the first negative result.
int hex_digit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_decimal_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Looks at the prefix only. A bare "0x" passes here and then fails in parse_hex, which gets an
// empty text.
bool has_hex_prefix(std::string_view text) noexcept
{
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Decimal digits up to the first non-digit; fails on an empty text, a
// non-digit first character, or a value beyond 64 bits.
std::optional<std::uint64_t> parse_decimal_magnitude(std::string_view text) noexcept
{
    if (text.empty() || !is_decimal_digit(text.front()))
        return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_decimal_digit(c))
            break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rearranged from value * 10 + digit > max, which could itself wrap. 18446744073709551615
        // passes, 18446744073709551616 is refused.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

// "RW" gives the value 0, so test the optional, not the number inside it.
std::optional<Access_t> parse_AccessMode(std::string_view text) noexcept
{
    return find_schema_word<Access_t>(text);
}

std::optional<CachingMode_t> parse_Cachable(std::string_view text) noexcept
{
    return find_schema_word<CachingMode_t>(text);
}

std::optional<DisplayNotation_t> parse_DisplayNotation(std::string_view text) noexcept
{
    return find_schema_word<DisplayNotation_t>(text);
}

std::optional<Endianess_t> parse_Endianess(std::string_view text) noexcept
{
    return find_schema_word<Endianess_t>(text);
}

// Not interchangeable with parse_IntRepresentation: "PureNumber" is 2 here but 3 there.
std::optional<FloatRepresentation_t> parse_FloatRepresentation(std::string_view text) noexcept
{
    return find_schema_word<FloatRepresentation_t>(text);
}

std::optional<IntRepresentation_t> parse_IntRepresentation(std::string_view text) noexcept
{
    return find_schema_word<IntRepresentation_t>(text);
}

// The result is a list index, not the priority itself: "-1" gives 0 and "+1" gives 2. A plain "1"
// is refused.
std::optional<MergePriority_t> parse_MergePriority(std::string_view text) noexcept
{
    return find_schema_word<MergePriority_t>(text);
}

std::optional<NameSpace_t> parse_NameSpace(std::string_view text) noexcept
{
    return find_schema_word<NameSpace_t>(text);
}

// Accepts just these four spellings; "True" or "Yes" gives no value.
std::optional<bool> parse_bool(std::string_view text) noexcept
{
    static constexpr spelling<bool> table[] = {{"true", true}, {"1", true}, {"false", false}, {"0", false}};
    return match(text, table);
}

std::optional<Sign_t> parse_Sign(std::string_view text) noexcept
{
    return find_schema_word<Sign_t>(text);
}

std::optional<Slope_t> parse_Slope(std::string_view text) noexcept
{
    return find_schema_word<Slope_t>(text);
}

// "None" is a regular word with the value 0, distinct from the empty optional for an unknown word.
std::optional<StandardNameSpace_t> parse_StandardNameSpace(std::string_view text) noexcept
{
    return find_schema_word<StandardNameSpace_t>(text);
}

std::optional<Visibility_t> parse_Visibility(std::string_view text) noexcept
{
    return find_schema_word<Visibility_t>(text);
}

// Yes is 0 and No is 1, so converting the result's number to bool would invert its meaning.
std::optional<YesNo_t> parse_YesNo(std::string_view text) noexcept
{
    return find_schema_word<YesNo_t>(text);
}

std::optional<std::uint64_t> parse_hex(std::string_view text) noexcept
{
    if (text.empty())
        return std::nullopt;
    const auto first_significant = text.find_first_not_of('0');
    // A text of zeros only, such as "000", is a valid 0 and has no significant digit to go on
    // with.
    if (first_significant == std::string_view::npos)
        return 0;
    const auto digits = text.substr(first_significant);
    if (hex_digit(digits.front()) < 0) {
        if (first_significant > 0)
            return 0;                       // "0g": the zeros are the number
        return std::nullopt;
    }
    std::uint64_t value = 0;
    int bits = 0;
    for (char c : digits) {
        const int digit = hex_digit(c);
        if (digit < 0)
            break;
        // Count significant bits before shifting so that a 65th bit is caught
        // instead of silently shifted out.
        bits += bits == 0 ? std::bit_width(static_cast<unsigned>(digit)) : 4;
        // The first digit adds its own width and the others four bits each, so "1" followed by 16
        // digits reaches 65 and is refused.
        if (bits > 64)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<std::uint64_t> parse_uint64(std::string_view text) noexcept
{
    // The prefix has to be tested first, since the decimal reader would stop at the "x" and turn
    // "0x10" into 0.
    if (has_hex_prefix(text))
        return parse_hex(text.substr(2));
    return parse_decimal_magnitude(text);
}

std::optional<std::uint64_t> parse_positive_uint64(std::string_view text) noexcept
{
    auto value = parse_uint64(text);
    // A failed parse passes through unchanged, so callers cannot tell a zero from unreadable text.
    if (value && *value == 0)
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_int64(std::string_view text) noexcept
{
    if (has_hex_prefix(text)) {
        auto pattern = parse_hex(text.substr(2));
        if (!pattern)
            return std::nullopt;
        return std::bit_cast<std::int64_t>(*pattern);
    }
    const bool negative = !text.empty() && text.front() == '-';
    auto magnitude = parse_decimal_magnitude(negative ? text.substr(1) : text);
    if (!magnitude)
        return std::nullopt;
    // The sign is applied to an unsigned magnitude, because the negative range reaches one further
    // than the positive. Up to 9223372036854775807 both signs fit and the negation cannot
    // overflow.
    constexpr auto max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (*magnitude <= max_positive) {
        const auto value = static_cast<std::int64_t>(*magnitude);
        return negative ? -value : value;
    }
    // Only "-9223372036854775808" gets here with success; without the minus the same digits are
    // refused.
    if (negative && *magnitude == max_positive + 1)
        return std::numeric_limits<std::int64_t>::min();
    return std::nullopt;
}

std::optional<double> parse_double(std::string_view text) noexcept
{
    // from_chars does not accept a leading "+", so it is dropped first. A lone "+" is kept and
    // fails below.
    if (text.size() >= 2 && text.front() == '+')
        text.remove_prefix(1);
    double value = 0.0;
    // from_chars ignores the locale, unlike strtod and stream extraction.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                           std::chars_format::general);
    // Covers a text without a number as well as one out of a double's range, such as "1e999".
    if (ec != std::errc{})
        return std::nullopt;
    return value;
}

std::vector<std::int64_t> parse_int64_list(std::string_view text)
{
    std::vector<std::int64_t> values;
    // One more than the separators is the upper limit of pieces, so the vector never grows:
    // "1;2;3" reserves 3.
    values.reserve(static_cast<std::size_t>(std::ranges::count(text, ';')) + 1);
    while (!text.empty()) {
        const auto end = text.find(';');
        const auto piece = text.substr(0, end);
        // A dropped piece shifts the later ones: "1;x;3" gives two values, and positions no longer
        // match the text.
        if (auto value = parse_int64(piece))
            values.push_back(*value);
        if (end == std::string_view::npos)
            break;
        // After a trailing ";" nothing is left and the loop ends without another piece.
        text.remove_prefix(end + 1);
    }
    return values;
}

std::optional<guid_t> parse_guid(std::string_view text) noexcept
{
    constexpr std::size_t dashes[] = {8, 13, 18, 23};
    guid_t guid{};
    // Must come before the dash test and the copy, which read up to index 23 and 35 without
    // further checks.
    if (text.size() < guid.size())
        return std::nullopt;
    for (auto pos : dashes)
        if (text[pos] != '-')
            return std::nullopt;
    std::copy_n(text.begin(), guid.size(), guid.begin());
    return guid;
}

} // namespace GenICam
