/*
 * Tests the functions that turn the text of XML elements into enumerators, integers, doubles,
 * integer lists and GUIDs. Each group is a table of rows and one parameterized test that calls the
 * parser and compares the optional or list it returns, with std::nullopt standing for refused
 * text. Enumeration names must match exactly, whereas the number parsers read as far as the digits
 * go and ignore what follows. Two tests stand outside the tables: one switches the process locale
 * while parsing doubles, the other looks at the capacity of a parsed list.
 */
#include <clocale>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_parser/text_parsers.h"

namespace {

// Every enumeration parser seen through one signature, so that one table
// covers all of them.
using enum_parser = std::optional<std::int64_t> (*)(std::string_view);

// Takes the parser itself as a template argument, so each instantiation is an ordinary function
// whose address fits enum_parser even though the parsers return different types. A refused text
// stays std::nullopt and is not turned into a number.
template <auto Parse>
std::optional<std::int64_t> as_number(std::string_view text)
{
    auto value = Parse(text);
    if (!value)
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

struct enum_row {
    // Becomes the suffix of the test name, so it must be unique within its table and consist of
    // letters, digits and underscores, as GoogleTest requires. The same goes for the other tables
    // here.
    const char* name;
    enum_parser parse;
    const char* text;
    // The numeric value of the enumerator. Reordering an enumeration therefore breaks its rows
    // even when the spellings stay the same.
    std::optional<std::int64_t> expected;
};

// The same word can have different numbers: PureNumber is 2 for floats but 3 for integers, where
// Boolean comes before it, and Automatic is 0 as a notation but 3 as a slope. Signed and Yes are
// 0, so these results must not be used as truth values. Rows with a blank, another case or a
// missing letter show that the text is neither trimmed nor matched loosely.
const enum_row k_enum_rows[] = {
    {"access_rw", as_number<GenICam::parse_AccessMode>, "RW", 0},
    {"access_ro", as_number<GenICam::parse_AccessMode>, "RO", 1},
    {"access_wo", as_number<GenICam::parse_AccessMode>, "WO", 2},
    {"access_lower_case", as_number<GenICam::parse_AccessMode>, "rw", std::nullopt},
    {"access_trailing_blank", as_number<GenICam::parse_AccessMode>, "RW ", std::nullopt},
    {"access_leading_blank", as_number<GenICam::parse_AccessMode>, " RW", std::nullopt},
    {"access_empty", as_number<GenICam::parse_AccessMode>, "", std::nullopt},
    {"cachable_write_through", as_number<GenICam::parse_Cachable>, "WriteThrough", 0},
    {"cachable_write_around", as_number<GenICam::parse_Cachable>, "WriteAround", 1},
    {"cachable_no_cache", as_number<GenICam::parse_Cachable>, "NoCache", 2},
    {"cachable_prefix", as_number<GenICam::parse_Cachable>, "NoCach", std::nullopt},
    {"notation_automatic", as_number<GenICam::parse_DisplayNotation>, "Automatic", 0},
    {"notation_fixed", as_number<GenICam::parse_DisplayNotation>, "Fixed", 1},
    {"notation_scientific", as_number<GenICam::parse_DisplayNotation>, "Scientific", 2},
    {"endianess_little", as_number<GenICam::parse_Endianess>, "LittleEndian", 0},
    {"endianess_big", as_number<GenICam::parse_Endianess>, "BigEndian", 1},
    {"endianess_short", as_number<GenICam::parse_Endianess>, "little", std::nullopt},
    {"float_repr_linear", as_number<GenICam::parse_FloatRepresentation>, "Linear", 0},
    {"float_repr_log", as_number<GenICam::parse_FloatRepresentation>, "Logarithmic", 1},
    {"float_repr_pure", as_number<GenICam::parse_FloatRepresentation>, "PureNumber", 2},
    {"float_repr_hex_is_integer_only", as_number<GenICam::parse_FloatRepresentation>, "HexNumber", std::nullopt},
    {"int_repr_linear", as_number<GenICam::parse_IntRepresentation>, "Linear", 0},
    {"int_repr_log", as_number<GenICam::parse_IntRepresentation>, "Logarithmic", 1},
    {"int_repr_boolean", as_number<GenICam::parse_IntRepresentation>, "Boolean", 2},
    {"int_repr_pure", as_number<GenICam::parse_IntRepresentation>, "PureNumber", 3},
    {"int_repr_hex", as_number<GenICam::parse_IntRepresentation>, "HexNumber", 4},
    {"int_repr_ipv4", as_number<GenICam::parse_IntRepresentation>, "IPV4Address", 5},
    {"int_repr_mac", as_number<GenICam::parse_IntRepresentation>, "MACAddress", 6},
    {"merge_minus_one", as_number<GenICam::parse_MergePriority>, "-1", 0},
    {"merge_zero", as_number<GenICam::parse_MergePriority>, "0", 1},
    {"merge_plus_one", as_number<GenICam::parse_MergePriority>, "+1", 2},
    {"merge_unsigned_one", as_number<GenICam::parse_MergePriority>, "1", std::nullopt},
    {"namespace_custom", as_number<GenICam::parse_NameSpace>, "Custom", 0},
    {"namespace_standard", as_number<GenICam::parse_NameSpace>, "Standard", 1},
    {"bool_true", as_number<GenICam::parse_bool>, "true", 1},
    {"bool_one", as_number<GenICam::parse_bool>, "1", 1},
    {"bool_false", as_number<GenICam::parse_bool>, "false", 0},
    {"bool_zero", as_number<GenICam::parse_bool>, "0", 0},
    {"bool_capitalised", as_number<GenICam::parse_bool>, "True", std::nullopt},
    {"sign_signed", as_number<GenICam::parse_Sign>, "Signed", 0},
    {"sign_unsigned", as_number<GenICam::parse_Sign>, "Unsigned", 1},
    {"sign_trailing_blank", as_number<GenICam::parse_Sign>, "Signed ", std::nullopt},
    {"slope_increasing", as_number<GenICam::parse_Slope>, "Increasing", 0},
    {"slope_decreasing", as_number<GenICam::parse_Slope>, "Decreasing", 1},
    {"slope_varying", as_number<GenICam::parse_Slope>, "Varying", 2},
    {"slope_automatic", as_number<GenICam::parse_Slope>, "Automatic", 3},
    {"standard_none", as_number<GenICam::parse_StandardNameSpace>, "None", 0},
    {"standard_iidc", as_number<GenICam::parse_StandardNameSpace>, "IIDC", 1},
    {"standard_gev", as_number<GenICam::parse_StandardNameSpace>, "GEV", 2},
    {"standard_cl", as_number<GenICam::parse_StandardNameSpace>, "CL", 3},
    {"standard_u3v", as_number<GenICam::parse_StandardNameSpace>, "U3V", 4},
    {"standard_cxp", as_number<GenICam::parse_StandardNameSpace>, "CXP", 5},
    {"standard_clhs", as_number<GenICam::parse_StandardNameSpace>, "CLHS", 6},
    {"visibility_beginner", as_number<GenICam::parse_Visibility>, "Beginner", 0},
    {"visibility_expert", as_number<GenICam::parse_Visibility>, "Expert", 1},
    {"visibility_guru", as_number<GenICam::parse_Visibility>, "Guru", 2},
    {"visibility_invisible", as_number<GenICam::parse_Visibility>, "Invisible", 3},
    {"yes", as_number<GenICam::parse_YesNo>, "Yes", 0},
    {"no", as_number<GenICam::parse_YesNo>, "No", 1},
    {"yes_upper_case", as_number<GenICam::parse_YesNo>, "YES", std::nullopt},
};

class EnumParser : public ::testing::TestWithParam<enum_row> {};

TEST_P(EnumParser, AcceptsOnlyTheExactSpelling)
{
    const auto& row = GetParam();
    // The optionals are compared whole, so a refused text cannot pass for an enumerator with the
    // value 0.
    EXPECT_EQ(row.parse(row.text), row.expected);
}

INSTANTIATE_TEST_SUITE_P(All, EnumParser, ::testing::ValuesIn(k_enum_rows),
                         [](const auto& info) { return std::string(info.param.name); });

using unsigned_parser = std::optional<std::uint64_t> (*)(std::string_view) noexcept;

struct unsigned_row {
    const char* name;
    // The pointer type includes noexcept, which is part of a function's type since C++17. A parser
    // that loses its noexcept no longer compiles in this table.
    unsigned_parser parse;
    const char* text;
    std::optional<std::uint64_t> expected;
};

constexpr auto k_u64_max = std::numeric_limits<std::uint64_t>::max();

// The parsers need at least one digit and stop at the first character that is none. parse_hex
// knows no prefix, so "0x10" gives the 0 in front of the x, while parse_uint64 sees the prefix and
// then demands a hex digit, which makes a bare "0x" invalid. Overflow is refused and never wraps:
// sixteen F digits still fit, a seventeenth significant digit does not, and leading zeros do not
// count. parse_positive_uint64 also refuses zero in each spelling listed.
const unsigned_row k_unsigned_rows[] = {
    {"hex_empty", GenICam::parse_hex, "", std::nullopt},
    {"hex_zeros_only", GenICam::parse_hex, "0000", 0},
    {"hex_zero_then_junk", GenICam::parse_hex, "0g", 0},
    {"hex_junk_first", GenICam::parse_hex, "g", std::nullopt},
    {"hex_mixed_case", GenICam::parse_hex, "aBcD", 0xABCD},
    {"hex_trailing_text_ignored", GenICam::parse_hex, "1Fz9", 0x1F},
    {"hex_sixteen_digits", GenICam::parse_hex, "FFFFFFFFFFFFFFFF", k_u64_max},
    {"hex_leading_zeros_do_not_count", GenICam::parse_hex, "00000000FFFFFFFFFFFFFFFF", k_u64_max},
    {"hex_65_bits", GenICam::parse_hex, "1FFFFFFFFFFFFFFFF", std::nullopt},
    {"hex_64_bits_first_digit_8", GenICam::parse_hex, "8000000000000000", 0x8000000000000000},
    {"hex_seventeen_digits_first_1", GenICam::parse_hex, "10000000000000000", std::nullopt},
    {"hex_no_prefix_allowed", GenICam::parse_hex, "0x10", 0},
    {"uint_decimal", GenICam::parse_uint64, "1234", 1234},
    {"uint_trailing_text", GenICam::parse_uint64, "12abc", 12},
    {"uint_letters", GenICam::parse_uint64, "abc", std::nullopt},
    {"uint_leading_blank", GenICam::parse_uint64, " 5", std::nullopt},
    {"uint_minus", GenICam::parse_uint64, "-5", std::nullopt},
    {"uint_plus", GenICam::parse_uint64, "+5", std::nullopt},
    {"uint_empty", GenICam::parse_uint64, "", std::nullopt},
    {"uint_whitespace", GenICam::parse_uint64, "   ", std::nullopt},
    {"uint_bare_prefix", GenICam::parse_uint64, "0x", std::nullopt},
    {"uint_prefix_then_junk", GenICam::parse_uint64, "0xg", std::nullopt},
    {"uint_prefix_zero_then_junk", GenICam::parse_uint64, "0x0g", 0},
    {"uint_upper_prefix", GenICam::parse_uint64, "0X1f", 0x1F},
    {"uint_hex_max", GenICam::parse_uint64, "0xFFFFFFFFFFFFFFFF", k_u64_max},
    {"uint_max", GenICam::parse_uint64, "18446744073709551615", k_u64_max},
    {"uint_max_plus_one", GenICam::parse_uint64, "18446744073709551616", std::nullopt},
    {"uint_twenty_digits_overflow", GenICam::parse_uint64, "99999999999999999999", std::nullopt},
    {"uint_leading_zeros", GenICam::parse_uint64, "00000000000000000000042", 42},
    {"uint_single_zero", GenICam::parse_uint64, "0", 0},
    {"positive_zero", GenICam::parse_positive_uint64, "0", std::nullopt},
    {"positive_zeros", GenICam::parse_positive_uint64, "000", std::nullopt},
    {"positive_hex_zero", GenICam::parse_positive_uint64, "0x0", std::nullopt},
    {"positive_hex", GenICam::parse_positive_uint64, "0x10", 16},
    {"positive_decimal", GenICam::parse_positive_uint64, "4", 4},
    {"positive_invalid", GenICam::parse_positive_uint64, "x", std::nullopt},
};

class UnsignedParser : public ::testing::TestWithParam<unsigned_row> {};

TEST_P(UnsignedParser, ReadsDigitsWithinSixtyFourBits)
{
    const auto& row = GetParam();
    EXPECT_EQ(row.parse(row.text), row.expected);
}

INSTANTIATE_TEST_SUITE_P(All, UnsignedParser, ::testing::ValuesIn(k_unsigned_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// One text for parse_int64. The parser is the same for the whole table, so the row needs no
// function pointer.
struct int64_row {
    const char* name;
    const char* text;
    std::optional<std::int64_t> expected;
};

// The magnitude of this value is one larger than that of k_i64_max, so 9223372036854775808 is
// valid with a minus sign and overflows without one.
constexpr auto k_i64_min = std::numeric_limits<std::int64_t>::min();
constexpr auto k_i64_max = std::numeric_limits<std::int64_t>::max();

// Decimal text has to fit the signed range, but hex text is taken as a 64-bit pattern, so sixteen
// F digits mean -1 and 0x8000000000000000 is the minimum. The two forms do not mix: "-0x10" is
// read as decimal "-0" and stops at the x, which gives 0 and not -16.
const int64_row k_int64_rows[] = {
    {"positive", "42", 42},
    {"negative", "-42", -42},
    {"negative_zero", "-0", 0},
    {"minimum", "-9223372036854775808", k_i64_min},
    {"below_minimum", "-9223372036854775809", std::nullopt},
    {"maximum", "9223372036854775807", k_i64_max},
    {"above_maximum", "9223372036854775808", std::nullopt},
    {"plus_sign", "+5", std::nullopt},
    {"minus_alone", "-", std::nullopt},
    {"double_minus", "--5", std::nullopt},
    {"empty", "", std::nullopt},
    {"blank", " ", std::nullopt},
    {"trailing_text", "-12abc", -12},
    {"hex_all_ones_is_minus_one", "0xFFFFFFFFFFFFFFFF", -1},
    {"hex_sign_bit", "0x8000000000000000", k_i64_min},
    {"hex_upper_prefix", "0X10", 16},
    {"hex_bare_prefix", "0x", std::nullopt},
    {"hex_negative_not_accepted", "-0x10", 0},
};

class Int64Parser : public ::testing::TestWithParam<int64_row> {};

TEST_P(Int64Parser, ReadsSignedDecimalOrHexPattern)
{
    const auto& row = GetParam();
    EXPECT_EQ(GenICam::parse_int64(row.text), row.expected);
}

INSTANTIATE_TEST_SUITE_P(All, Int64Parser, ::testing::ValuesIn(k_int64_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// One text for parse_double. The expected numbers all have an exact binary form, so the test can
// compare with plain equality.
struct double_row {
    const char* name;
    const char* text;
    std::optional<double> expected;
};

// One leading plus is accepted here, although parse_int64 refuses it. Reading stops at the first
// character that does not belong to a decimal number: "1,5" gives 1.0 and "0x1p3" gives the 0
// before the x. 1e400 lies beyond the largest double, about 1.8e308, and is refused instead of
// becoming infinity.
const double_row k_double_rows[] = {
    {"plus_scientific", "+1.5e3", 1500.0},
    {"plus_alone", "+", std::nullopt},
    {"trailing_text", "1.5abc", 1.5},
    {"negative", "-2.25", -2.25},
    {"integer_text", "7", 7.0},
    {"leading_blank", " 1.0", std::nullopt},
    {"empty", "", std::nullopt},
    {"comma_is_not_a_decimal_point", "1,5", 1.0},
    {"hex_float_not_accepted", "0x1p3", 0.0},
    {"double_plus", "++1", std::nullopt},
    {"out_of_range", "1e400", std::nullopt},
};

class DoubleParser : public ::testing::TestWithParam<double_row> {};

TEST_P(DoubleParser, ReadsFixedOrScientificNotation)
{
    const auto& row = GetParam();
    EXPECT_EQ(GenICam::parse_double(row.text), row.expected);
}

INSTANTIATE_TEST_SUITE_P(All, DoubleParser, ::testing::ValuesIn(k_double_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// The producer runs inside applications that may switch LC_NUMERIC to a
// locale with a decimal comma; the parser must not follow it.
TEST(DoubleParserLocale, IgnoresTheProcessLocale)
{
    // Passing a null pointer only asks for the current locale. The name is copied into a string
    // because later setlocale calls may overwrite the buffer it points to.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    bool comma_locale = false;
    // Locale names are spelled differently from system to system and may not be installed, so
    // several are tried until one works.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"}) {
        // setlocale returns null for an unknown locale and changes nothing. The decimal point is
        // checked as well, because the name alone does not prove that a comma is in use.
        if (std::setlocale(LC_NUMERIC, name) != nullptr &&
            std::string_view(std::localeconv()->decimal_point) == ",") {
            comma_locale = true;
            break;
        }
    }
    // Both texts are parsed while the comma locale is active, but the results are only checked
    // after the old locale is back. That way neither a skip nor a failed check leaves the changed
    // locale to later tests.
    const auto value = GenICam::parse_double("1.5");
    const auto comma = GenICam::parse_double("1,5");
    std::setlocale(LC_NUMERIC, previous.c_str());
    // With a decimal point in force, a parser that follows the locale would pass as well, so the
    // test would prove nothing.
    if (!comma_locale)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    // A parser that followed the comma locale would give the two results the other way round: 1.0
    // for "1.5" and 1.5 for "1,5".
    EXPECT_EQ(value, 1.5);
    EXPECT_EQ(comma, 1.0);
}

// One semicolon-separated text and the numbers that survive from it, in the order of the text.
struct list_row {
    const char* name;
    const char* text;
    std::vector<std::int64_t> expected;
};

// A piece that does not parse is dropped without spoiling the rest. In "1;x;0x10;" the x and the
// empty piece after the last separator go, which leaves 1 and 16. Blanks are not trimmed, so " 2"
// counts as invalid just as it does for parse_int64. A text without a usable piece gives an empty
// list, not an error.
const list_row k_list_rows[] = {
    {"mixed_with_invalid_and_trailing_separator", "1;x;0x10;", {1, 16}},
    {"empty", "", {}},
    {"separators_only", ";;;", {}},
    {"single", "-5", {-5}},
    {"blank_pieces_skipped", "1; 2;3", {1, 3}},
    {"order_kept", "3;1;2", {3, 1, 2}},
    {"leading_separator", ";7", {7}},
};

class Int64ListParser : public ::testing::TestWithParam<list_row> {};

TEST_P(Int64ListParser, KeepsThePiecesThatParse)
{
    const auto& row = GetParam();
    EXPECT_EQ(GenICam::parse_int64_list(row.text), row.expected);
}

INSTANTIATE_TEST_SUITE_P(All, Int64ListParser, ::testing::ValuesIn(k_list_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Int64ListParserCapacity, ReservesOneMoreThanTheSeparators)
{
    // Seven separators mean at most eight pieces. All eight parse here, so the values fill the
    // reserved room exactly.
    const auto values = GenICam::parse_int64_list("1;2;3;4;5;6;7;8");
    EXPECT_EQ(values.size(), 8u);
    EXPECT_EQ(values.capacity(), 8u);
}

// The views point at string literals, which live as long as the program, so the rows may be copied
// into the test parameters.
struct guid_row {
    const char* name;
    std::string_view text;
    std::optional<std::string_view> expected;
};

// The text form has 36 characters with dashes at positions 8, 13, 18 and 23. Shorter text is
// refused and longer text is cut after the 36th character. Only the dashes are checked, so a text
// made of z passes unchanged, and a caller that needs hex digits must check them itself.
const guid_row k_guid_rows[] = {
    {"canonical", "0123abcd-4567-89ab-cdef-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
    {"thirty_five_characters", "0123abcd-4567-89ab-cdef-0123456789a", std::nullopt},
    {"longer_text_cut", "0123abcd-4567-89ab-cdef-0123456789abXYZ", "0123abcd-4567-89ab-cdef-0123456789ab"},
    {"dash_missing_at_8", "0123abcdX4567-89ab-cdef-0123456789ab", std::nullopt},
    {"dash_missing_at_23", "0123abcd-4567-89ab-cdefX0123456789ab", std::nullopt},
    {"other_characters_unchecked", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"},
    {"empty", "", std::nullopt},
};

class GuidParser : public ::testing::TestWithParam<guid_row> {};

TEST_P(GuidParser, NeedsTheDashesOfTheTextForm)
{
    const auto& row = GetParam();
    const auto guid = GenICam::parse_guid(row.text);
    // Once both sides agree on whether there is a value, the expected view can be dereferenced
    // whenever the parser returned a GUID.
    ASSERT_EQ(guid.has_value(), row.expected.has_value());
    if (guid) {
        // The view is built from pointer and size, so the comparison does not depend on a
        // terminating NUL.
        EXPECT_EQ(std::string_view(guid->data(), guid->size()), *row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(All, GuidParser, ::testing::ValuesIn(k_guid_rows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
