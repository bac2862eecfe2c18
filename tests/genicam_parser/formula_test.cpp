/*
 * Drives formula texts through two steps: compile_formula turns a text into a program, resolving
 * names through a lookup callback, and evaluate_formula runs it, fetching variables by id from a
 * second callback. A large table fixes the outcome of single texts, be it a value and its kind, a
 * logged parse error or an evaluation error. Separate tests cover storage, nesting and size
 * limits, sub-formulas and the number parser. Log texts land in one global vector that the
 * fixture's compile clears first, so a test sees those of its latest compile through the fixture.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/math_parser/formula_compiler.h"
#include "genicam_parser/math_parser/formula_evaluator.h"
#include "genicam_parser/math_parser/number_parser.h"

namespace {

using math_parser::compiled_formula_data;
using math_parser::lookup_answer;
using math_parser::tValue;

constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
const double k_nan = std::numeric_limits<double>::quiet_NaN();
const double k_inf = std::numeric_limits<double>::infinity();

// The sink is installed as a plain function, which has no object to store into, so the texts are
// collected in a global.
std::vector<std::string> g_log;

void capture_print(std::source_location, int, const std::string& text)
{
    g_log.push_back(text);
}

// Variables of the test lookup, by id.
constexpr std::uint64_t k_id_x = 1000;         // 21
constexpr std::uint64_t k_id_zero = 1001;      // 0
constexpr std::uint64_t k_id_fails = 1002;     // access denied
constexpr std::uint64_t k_id_pi = 1003;        // 99: must never be read for "PI"

// Called during evaluation, after names have already become ids. The id 0 that the lookup gives
// with constants and sub-formulas is not known here, so treating one of those as a variable would
// show up as formula_parse_failed.
GenICam::expected<tValue> value_of(std::uint64_t id)
{
    switch (id) {
    case k_id_x: return tValue(std::int64_t{21});
    case k_id_zero: return tValue(std::int64_t{0});
    case k_id_pi: return tValue(std::int64_t{99});
    case k_id_fails: return GenICam::make_unexpected(GenICam::error::access_denied);
    default: return GenICam::make_unexpected(GenICam::error::formula_parse_failed);
    }
}

// The names a formula of the tests may use. SUB is a sub-formula, copied in.
class test_names {
public:
    test_names()
    {
        // Compiled with this object's own lookup while m_sub is still empty. That works because
        // the text asks only for X. With X being 21, SUB evaluates to 42.
        auto sub = math_parser::compile_formula("X*2", lookup());
        EXPECT_TRUE(sub.has_value());
        if (sub)
            m_sub = std::move(*sub);
    }

    // The returned function captures this, and its answer for SUB points at m_sub, so it must not
    // be used after this object is gone. An answer carries one of three things: a variable id, a
    // pointer to a compiled sub-formula, or a constant value.
    math_parser::lookup_variable_id lookup() const
    {
        return [this](std::string_view name) -> std::optional<lookup_answer> {
            if (name == "X")
                return lookup_answer{k_id_x, nullptr, {}};
            if (name == "Zero")
                return lookup_answer{k_id_zero, nullptr, {}};
            if (name == "Fails")
                return lookup_answer{k_id_fails, nullptr, {}};
            if (name == "PI")
                return lookup_answer{k_id_pi, nullptr, {}};
            // Differs from PI only in case and holds 100, so a test can tell the built-in constant
            // from an ordinary name.
            if (name == "pi")
                return lookup_answer{0, nullptr, tValue(std::int64_t{100})};
            if (name == "C")
                return lookup_answer{0, nullptr, tValue(std::int64_t{7})};
            if (name == "CF")
                return lookup_answer{0, nullptr, tValue(2.5)};
            if (name == "Dotted.Name_1")
                return lookup_answer{0, nullptr, tValue(std::int64_t{3})};
            if (name == "SUB")
                return lookup_answer{0, &m_sub, {}};
            // An empty answer marks the name as unknown, which makes the compile fail.
            return std::nullopt;
        };
    }

private:
    compiled_formula_data m_sub;
};

class FormulaFixture {
protected:
    // Members are built before this body runs, so the compile of SUB inside m_names happens before
    // the sink is installed and its log texts do not reach g_log.
    FormulaFixture() { GenICam::set_log_sink(&capture_print, nullptr); }
    // Takes the sink out again, so nothing logged after the test goes into g_log.
    ~FormulaFixture() { GenICam::set_log_sink(nullptr, nullptr); }

    // Clearing first lets a test index into g_log or check its size without counting texts left by
    // an earlier compile.
    GenICam::expected<compiled_formula_data> compile(std::string_view text)
    {
        g_log.clear();
        return math_parser::compile_formula(text, m_names.lookup());
    }

    test_names m_names;
};

// Integer and floating are separate outcomes because the kind of a result is part of what the
// table checks: 7/2 must give the integer 3, and ABS(-3) the float 3.0.
enum class result_kind { integer, floating, compile_error, eval_error };

// Which of the later fields count depends on kind; the others keep their defaults and are not
// looked at.
struct math_formula_case {
    const char* name;
    const char* expr;
    result_kind kind;
    std::int64_t as_int = 0;
    double as_float = 0.0;
    const char* message = nullptr;          // compile_error: the reason logged
    const char* view = nullptr;             // compile_error: where parsing stopped
    GenICam::error error = GenICam::error::success;    // eval_error
};

// This helper and the three after it fill the row by position, so a change in the order of the
// fields has to be carried into all four.
math_formula_case integer(const char* name, const char* expr, std::int64_t value)
{
    return {name, expr, result_kind::integer, value};
}

math_formula_case floating(const char* name, const char* expr, double value)
{
    return {name, expr, result_kind::floating, 0, value};
}

math_formula_case compile_error(const char* name, const char* expr, const char* message, const char* view)
{
    return {name, expr, result_kind::compile_error, 0, 0.0, message, view};
}

math_formula_case eval_error(const char* name, const char* expr, GenICam::error error)
{
    return {name, expr, result_kind::eval_error, 0, 0.0, nullptr, nullptr, error};
}

// These are compared with the log as exact text, odd spelling included, so a reworded message in
// the compiler fails the matching rows.
constexpr const char* k_invalid_token = "Invalid token found.";
constexpr const char* k_unknown_name = "Failed to map a variable name to a identifier_id";
constexpr const char* k_unknown_function = "Failed to map a function identifier to a actual function.";
constexpr const char* k_no_argument_end = "Failed to find closing ')' or ','";
constexpr const char* k_no_colon = "expected colon for tri-nary operator.";
constexpr const char* k_no_close_paren = "Failed to find a ')'.";
constexpr const char* k_nothing_after_prefix = "Failed to find token after unary operator.";
constexpr const char* k_no_factor = "Failed to find terminal symbol for factor.";

// Grouping runs from the left within a level, which surprises in places. 2**3**2 is (2**3)**2, so
// 64. 1+2<<1 is 3<<1, so 6, since sums come before shifts. 1 | 2 & 4 is (1|2)&4, so 0. 1 = 1 && 2
// = 2 is ((1=1)&&2)=2; the inner part gives 1, and 1=2 gives 0, hence the row with parentheses
// after it.
const math_formula_case k_formula_cases[] = {
    // Precedence: five flat levels, each grouped from the left.
    integer("sum_of_product", "2*3+4", 10),
    integer("product_before_sum", "2+3*4", 14),
    integer("parentheses", "(1+2)*4", 12),
    integer("differences_from_left", "10-4-3", 3),
    integer("power_groups_from_left", "2**3**2", 64),
    integer("power_shares_product_level", "2*3**2", 36),
    integer("prefix_minus_binds_tighter_than_power", "-2**2", 4),
    integer("sum_before_shift", "1+2<<1", 6),
    integer("shift_after_sum", "1<<2+1", 8),
    integer("bit_ops_share_one_level", "1 | 2 & 4", 0),
    integer("bit_and_then_or", "3 & 6 | 1", 3),
    integer("comparison_and_logic_share_one_level", "1 = 1 && 2 = 2", 0),
    integer("logic_with_parentheses", "(1 = 1) && (2 = 2)", 1),
    integer("comparison_chain_from_left", "5 > 3 = 1", 1),
    integer("shift_before_comparison", "1 << 3 = 8", 1),
    // Integer versus float arithmetic.
    integer("integer_division_truncates", "7/2", 3),
    integer("negative_division_truncates_toward_zero", "-7/2", -3),
    floating("float_divisor", "7/2.0", 3.5),
    floating("float_dividend", "7.0/2", 3.5),
    floating("mixed_sum_is_float", "1+2.5", 3.5),
    floating("mixed_product_is_float", "2*3.0", 6.0),
    integer("integer_sum_wraps", "9223372036854775807+1", k_min),
    integer("integer_product_wraps", "4611686018427387904*2", k_min),
    integer("negating_minimum_wraps", "-(-9223372036854775807-1)", k_min),
    integer("remainder_sign_of_left", "-7%3", -1),
    integer("remainder_negative_divisor", "7%-3", 1),
    integer("remainder_rounds_operands", "7.6%3", 2),
    integer("remainder_rounds_half_away", "7.5%-3", 2),
    integer("power_of_integers", "2**10", 1024),
    integer("power_negative_exponent_truncates", "2**-1", 0),
    floating("power_of_float", "2.0**-1", 0.5),
    floating("power_float_exponent", "4**0.5", 2.0),
    integer("power_beyond_range_saturates", "2**64", k_max),
    integer("power_to_minimum", "(-2)**63", k_min),
    floating("float_division_by_zero_is_infinite", "1.0/0", k_inf),
    // Bit operations and shifts.
    integer("complement_zero", "~0", -1),
    integer("complement_rounds", "~1.5", -3),
    integer("bit_and", "6 & 3", 2),
    integer("bit_or", "6 | 3", 7),
    integer("bit_xor", "6 ^ 3", 5),
    integer("bit_and_rounds_float", "2.5 & 7", 3),
    integer("shift_count_modulo_64", "1<<65", 2),
    integer("shift_by_64_is_by_0", "1<<64", 1),
    integer("shift_into_sign_bit", "1<<63", k_min),
    integer("negative_count_uses_low_bits", "1<<-1", k_min),
    integer("right_shift_negative_count", "256>>-60", 16),
    integer("right_shift_is_arithmetic", "-8>>1", -4),
    integer("right_shift_by_64_keeps_value", "-1>>64", -1),
    integer("right_shift_by_63", "-9223372036854775807>>63", -1),
    integer("shift_rounds_float_operand", "1.5<<1", 4),
    // Comparisons and logic.
    integer("less", "1 < 2", 1),
    integer("less_equal", "2 <= 2", 1),
    integer("greater", "3 > 4", 0),
    integer("greater_equal", "3 >= 4", 0),
    integer("equal_promoted", "1 = 1.0", 1),
    integer("not_equal_promoted", "1 <> 1.0", 0),
    integer("nan_not_equal", "SQRT(-1) <> SQRT(-1)", 1),
    integer("nan_equal", "SQRT(-1) = SQRT(-1)", 0),
    integer("nan_less", "SQRT(-1) < 1", 0),
    integer("nan_greater_equal", "SQRT(-1) >= 1", 0),
    integer("and_with_float_zero", "2 && 0.0", 0),
    integer("or_with_float", "0 || 0.5", 1),
    integer("or_of_zeros", "0 || 0", 0),
    integer("nan_is_true", "SQRT(-1) && 1", 1),
    // The ternary operator.
    integer("ternary_right_associative_then", "1 ? 2 : 3 ? 4 : 5", 2),
    integer("ternary_right_associative_else", "0 ? 2 : 0 ? 4 : 5", 5),
    floating("ternary_keeps_branch_kind_float", "0 ? 1 : 2.5", 2.5),
    integer("ternary_keeps_branch_kind_integer", "1 ? 1 : 2.5", 1),
    integer("ternary_float_zero_condition", "0.0 ? 1 : 2", 2),
    integer("ternary_nan_condition", "SQRT(-1) ? 1 : 2", 1),
    integer("ternary_nested_in_parentheses", "(1 ? 2 : 3) + 1", 3),
    // Every function of the table.
    floating("atan", "ATAN(1)", std::atan(1.0)),
    floating("cos", "COS(0)", 1.0),
    floating("sin", "SIN(0)", 0.0),
    floating("tan", "TAN(1)", std::tan(1.0)),
    floating("asin", "ASIN(1)", std::asin(1.0)),
    floating("acos", "ACOS(0.5)", std::acos(0.5)),
    floating("exp", "EXP(1)", std::exp(1.0)),
    floating("ln", "LN(E)", std::log(2.718281828459045)),
    floating("lg", "LG(1000)", 3.0),
    floating("sqrt", "SQRT(16)", 4.0),
    floating("sqrt_negative_is_nan", "SQRT(-1)", k_nan),
    floating("abs_of_integer_is_float", "ABS(-3)", 3.0),
    floating("trunc_negative", "TRUNC(-2.7)", -2.0),
    floating("trunc_of_integer_is_float", "TRUNC(5)", 5.0),
    floating("floor", "FLOOR(-2.5)", -3.0),
    floating("ceil", "CEIL(2.1)", 3.0),
    integer("sgn_of_integer", "SGN(-3)", -1),
    integer("sgn_of_integer_zero", "SGN(0)", 0),
    floating("sgn_of_float", "SGN(2.5)", 1.0),
    floating("sgn_keeps_negative_zero", "SGN(-0.0)", -0.0),
    floating("sgn_of_nan", "SGN(SQRT(-1))", 1.0),
    integer("neg_of_integer", "NEG(5)", -5),
    floating("neg_of_float", "NEG(2.5)", -2.5),
    floating("lower_case_atan", "atan(1)", std::atan(1.0)),
    floating("lower_case_sqrt", "sqrt(9)", 3.0),
    integer("lower_case_sgn", "sgn(7)", 1),
    floating("lower_case_neg", "neg(0.5)", -0.5),
    floating("blank_before_call_paren", "SQRT (4)", 2.0),
    floating("round_half_up", "ROUND(2.5, 0)", 3.0),
    floating("round_half_away_from_zero", "ROUND(-2.5, 0)", -3.0),
    floating("round_negative", "ROUND(-2.3, 0)", -2.0),
    floating("round_decimals", "ROUND(1.2345, 2)", 1.23),
    floating("round_negative_decimals", "ROUND(1250, -2)", 1300.0),
    floating("round_decimals_rounded", "ROUND(1.2345, 1.6)", 1.23),
    compile_error("round_needs_two_arguments", "ROUND(2.5)", k_unknown_function, "ROUND"),
    compile_error("round_only_in_capitals", "round(2.5, 0)", k_unknown_function, "round"),
    compile_error("mixed_case_function", "Sin(0)", k_unknown_function, "Sin"),
    compile_error("two_arguments_to_unary", "SIN(1, 2)", k_unknown_function, "SIN"),
    compile_error("unknown_function", "FOO(1)", k_unknown_function, "FOO"),
    // Numbers.
    integer("hex_literal", "0x1F + 1", 32),
    integer("hex_upper_prefix", "0XfF", 255),
    integer("hex_all_ones", "0xFFFFFFFFFFFFFFFF", -1),
    compile_error("hex_beyond_64_bits", "0x1FFFFFFFFFFFFFFFF", k_invalid_token, "0x1FFFFFFFFFFFFFFFF"),
    integer("hex_prefix_without_digits_reads_zero", "0x", 0),
    floating("scientific", "1e3", 1000.0),
    floating("negative_exponent", "1.5e-1", 0.15),
    integer("leading_zero_is_decimal", "010", 10),
    integer("largest_unsigned_reads_as_minus_one", "18446744073709551615", -1),
    compile_error("decimal_beyond_64_bits", "18446744073709551616", k_invalid_token, "18446744073709551616"),
    compile_error("leading_point_is_a_name", ".5", k_unknown_name, ".5"),
    floating("pi_is_built_in", "PI", 3.141592653589793),
    floating("e_is_built_in", "E", 2.718281828459045),
    integer("lower_case_pi_is_a_name", "pi", 100),
    // Names from the lookup.
    integer("variable", "X*2", 42),
    integer("sub_formula_copied_in", "SUB+1", 43),
    floating("constants", "C+CF", 9.5),
    integer("name_with_point_and_underscore", "Dotted.Name_1*2", 6),
    eval_error("variable_error_returned", "Fails + 1", GenICam::error::access_denied),
    compile_error("unknown_name", "Unknown + 1", k_unknown_name, "Unknown"),
    // Integer results without a definition are errors, guards or not.
    eval_error("integer_division_by_zero", "1/0", GenICam::error::invalid_parameter),
    eval_error("division_by_zero_variable", "X/Zero", GenICam::error::invalid_parameter),
    eval_error("guard_does_not_help", "Zero = 0 ? 0 : 100/Zero", GenICam::error::invalid_parameter),
    eval_error("minimum_divided_by_minus_one", "(-9223372036854775807-1)/-1", GenICam::error::invalid_parameter),
    eval_error("remainder_by_zero", "5%0", GenICam::error::invalid_parameter),
    eval_error("remainder_by_divisor_rounding_to_zero", "5%0.4", GenICam::error::invalid_parameter),
    integer("minimum_remainder_minus_one", "(-9223372036854775807-1)%-1", 0),
    // Lenient texts.
    integer("rest_after_complete_expression_ignored", "1 2", 1),
    integer("unfinished_operator_left_out", "2*", 2),
    integer("unfinished_inner_operator_left_out", "2+3*", 5),
    integer("unfinished_call_left_out", "SIN(1", 1),
    integer("stray_close_paren_ignored", "1)", 1),
    eval_error("ternary_ending_after_colon", "1 ? 2 :", GenICam::error::formula_parse_failed),
    eval_error("blank_text_is_empty_program", " \t\n", GenICam::error::not_implemented),
    eval_error("empty_text_is_empty_program", "", GenICam::error::not_implemented),
    // Parse errors.
    compile_error("invalid_character", "2 $ 3", k_invalid_token, "$ 3"),
    compile_error("invalid_character_first", "#", k_invalid_token, "#"),
    compile_error("unclosed_parenthesis", "(1+2", k_no_close_paren, ""),
    compile_error("wrong_closing_token", "(1+2 3", k_no_close_paren, "3"),
    compile_error("prefix_alone", "-", k_nothing_after_prefix, ""),
    compile_error("prefix_before_invalid_character", "-$", k_nothing_after_prefix, "$"),
    compile_error("no_colon", "1 ? 2 3", k_no_colon, "3"),
    compile_error("no_argument_end", "SIN(1 2)", k_no_argument_end, "2)"),
    compile_error("no_factor", "2*)+1", k_no_factor, ")+1"),
    compile_error("no_factor_as_last_token", "2*)", k_nothing_after_prefix, ")"),
    compile_error("operator_first", "*2", k_no_factor, "*2"),
    compile_error("empty_call", "SIN()", k_nothing_after_prefix, ")"),
    compile_error("no_factor_after_colon", "1 ? 2 : )", k_nothing_after_prefix, ")"),
};

// One test is generated for each table row, so a failing text is reported under its own name and
// does not stop the others.
class FormulaTable : public FormulaFixture, public ::testing::TestWithParam<math_formula_case> {};

TEST_P(FormulaTable, CompilesAndEvaluates)
{
    const auto& row = GetParam();
    auto program = compile(row.expr);

    // Each kind of row ends with its own return, so the checks below this block see only programs
    // that must compile.
    if (row.kind == result_kind::compile_error) {
        ASSERT_FALSE(program.has_value());
        EXPECT_EQ(program.error(), GenICam::error::formula_parse_failed);
        ASSERT_FALSE(g_log.empty());
        // Only the last text is compared, because other texts may precede it, as with an unknown
        // name. The quoted view is the text from the token where parsing stopped to the end: for
        // "2 $ 3" it is "$ 3", and it is empty when the text ran out.
        EXPECT_EQ(g_log.back(), std::string("km_parse_tree failed with result=") + row.message +
                                    ". Last token view: '" + row.view + "'.");
        return;
    }
    // On an unexpected compile failure, the last log text is printed as the reason.
    ASSERT_TRUE(program.has_value()) << (g_log.empty() ? "" : g_log.back());
    const auto result = math_parser::evaluate_formula(*program, value_of);

    // These texts compile and fail only when run. A blank text counts here too: it compiles to an
    // empty program, which evaluation answers with not_implemented. The guard row also belongs
    // here: 100/Zero fails although its condition selects the 0.
    if (row.kind == result_kind::eval_error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.error);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    if (row.kind == result_kind::integer) {
        ASSERT_TRUE(result->is_integer());
        // Floats are rounded half away from zero before bit operations, shifts and remainders:
        // ~1.5 is ~2, so -3, and 7.6%3 is 8%3, so 2. Shift counts use their low six bits: -60 acts
        // as 4, which makes 256>>-60 equal 16, and -1 acts as 63, which moves the 1 into the sign
        // bit.
        EXPECT_EQ(result->int_value(), row.as_int);
        return;
    }
    ASSERT_FALSE(result->is_integer());
    // NaN does not equal itself and can have many bit patterns, so it is only tested for being
    // NaN.
    if (std::isnan(row.as_float)) {
        EXPECT_TRUE(std::isnan(result->double_value()));
    } else {
        // Comparing bits also tells -0.0 from 0.0, which == would treat as equal; the row for
        // SGN(-0.0) depends on it. It also means that expected values must match to the last bit.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(result->double_value()), std::bit_cast<std::uint64_t>(row.as_float))
            << result->double_value() << " != " << row.as_float;
    }
}

// Row names become test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, FormulaTable, ::testing::ValuesIn(k_formula_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class Formula : public FormulaFixture, public ::testing::Test {
protected:
    // Passes a compile error on in the same form as an evaluation error, so the caller cannot tell
    // from the result alone which step failed.
    GenICam::expected<tValue> run(const std::string& text)
    {
        auto program = compile(text);
        if (!program)
            return std::unexpected(program.error());
        return math_parser::evaluate_formula(*program, value_of);
    }
};

TEST_F(Formula, EveryFunctionExistsInCapitalsAndSmallLetters)
{
    // ROUND is missing because it takes two arguments and is known only in capitals. The argument
    // 0.25 lies in the domain of every function here, including ASIN, ACOS, LN and SQRT, so no
    // result is NaN.
    for (std::string name : {"ATAN", "COS", "SIN", "TAN", "ASIN", "ACOS", "EXP", "LN", "LG", "SQRT", "ABS",
                             "TRUNC", "FLOOR", "CEIL", "SGN", "NEG"}) {
        // The letter arithmetic below is right only for A to Z, so a name with a digit could not
        // simply join the list.
        std::string lower;
        for (char c : name)
            lower += static_cast<char>(c - 'A' + 'a');
        const auto upper_result = run(name + "(0.25)");
        const auto lower_result = run(lower + "(0.25)");
        ASSERT_TRUE(upper_result.has_value()) << name;
        ASSERT_TRUE(lower_result.has_value()) << lower;
        EXPECT_EQ(*upper_result, *lower_result) << name;
    }
}

TEST_F(Formula, UnknownNameLogsTheName)
{
    EXPECT_FALSE(compile("Missing*2").has_value());
    // Two texts are expected: the first names the missing variable, the second is the general
    // parse failure that the table rows compare.
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0], "Failed to map variable 'Missing' to either a constant or a pValue.");
}

TEST_F(Formula, PiNeverAsksTheLookup)
{
    auto program = compile("PI");
    ASSERT_TRUE(program.has_value());
    // A single literal instruction shows that the value was fixed while compiling. Had the lookup
    // been asked, PI would have become a variable with the id 1003 and the value 99.
    ASSERT_EQ(program->size(), 1u);
    EXPECT_EQ(program->instructions()[0].kind, math_parser::instruction_kind::double_literal);
}

TEST_F(Formula, ProgramNeedingMoreThanTwentyStackValuesEvaluates)
{
    // Builds 1+(1+(1+( and so on. Every outer 1 has to wait on the stack until the parentheses
    // after it are done, so at the innermost point 26 values are held at once. Their sum is 26.
    std::string text;
    for (int i = 0; i < 25; ++i)
        text += "1+(";
    text += "1";
    text += std::string(25, ')');

    const auto result = run(text);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, tValue(std::int64_t{26}));
}

TEST_F(Formula, SmallProgramStaysInlineAndLongOneMovesToHeap)
{
    auto small = compile("1+2+3+4+5");
    ASSERT_TRUE(small.has_value());
    EXPECT_TRUE(small->is_inline());
    // Five numbers and four additions make nine instructions.
    EXPECT_EQ(small->size(), 9u);

    // Six numbers and five additions make eleven, which no longer fit inline, so the inline room
    // ends at nine or ten.
    auto large = compile("1+2+3+4+5+6");
    ASSERT_TRUE(large.has_value());
    EXPECT_FALSE(large->is_inline());
    // A capacity equal to the instruction count shows that the heap block did not grow in steps.
    EXPECT_EQ(large->capacity(), 11u);          // counted once, allocated once

    compiled_formula_data moved(std::move(*large));
    // The source must be left empty, while the moved program still gives 1+2+3+4+5+6 = 21.
    EXPECT_EQ(large->size(), 0u);
    const auto result = math_parser::evaluate_formula(moved, value_of);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, tValue(std::int64_t{21}));
}

// Formula texts come from cameras: hostile nesting must end in a parse error,
// never in a stack overflow.
struct hostile_case {
    const char* name;
    std::string text;
};

// A count of zero or less gives an empty text.
std::string repeat(std::string_view piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

class HostileFormula : public FormulaFixture, public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileFormula, FailsWithParseErrorInsteadOfExhaustingTheStack)
{
    const auto program = compile(GetParam().text);

    ASSERT_FALSE(program.has_value());
    // The same error code as for any other malformed text, so callers need no special case for
    // deep nesting; only the log tells the reason.
    EXPECT_EQ(program.error(), GenICam::error::formula_parse_failed);
    ASSERT_FALSE(g_log.empty());
    // Only the beginning is compared, since the message goes on with a quoted piece of the text.
    EXPECT_TRUE(g_log.back().starts_with("km_parse_tree failed with result=Formula nests too deeply."))
        << g_log.back();
    EXPECT_LE(g_log.back().size(), 400u);      // the quoted rest of the text is bounded
}

// Each text nests through a different part of the grammar: parentheses, prefix operators,
// then-parts, call arguments, and a mix of these. A depth limit missing on one path would be found
// by the matching case. Where closing parentheses are missing as well, the nesting error must
// still be the one reported.
INSTANTIATE_TEST_SUITE_P(All, HostileFormula,
                         ::testing::Values(hostile_case{"parentheses", repeat("(", 60000) + "1"},
                                           hostile_case{"prefix_operators", repeat("-", 60000) + "1"},
                                           hostile_case{"then_parts", repeat("1?", 20000) + "1" + repeat(":1", 20000)},
                                           hostile_case{"function_calls", repeat("SIN(", 60000) + "1"},
                                           hostile_case{"mixed", repeat("-(~SIN(1?", 10000) + "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Formula, NestingUpToTheLimitCompiles)
{
    // Derived from the constant, so the test follows when the limit is changed. A limit that set
    // in too early would refuse this text, which the hostile cases alone would not reveal.
    const int depth = math_parser::max_formula_nesting - 1;
    const auto result = run(repeat("(", depth) + "7" + repeat(")", depth));

    ASSERT_TRUE(result.has_value()) << (g_log.empty() ? "" : g_log.back());
    EXPECT_EQ(*result, tValue(std::int64_t{7}));
}

// Documents map value lists with chains of conditionals in the else-parts;
// such a chain does not nest, however long it is.
TEST_F(Formula, LongConditionalChainEvaluates)
{
    // Produces X = 0 ? 0 : X = 1 ? 10 : and so on up to 4999. X is 21, so the chain answers 21 *
    // 10 = 210.
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "X = " + std::to_string(i) + " ? " + std::to_string(i * 10) + " : ";
    // Completes the last conditional, since a text ending after a colon fails in evaluation. The
    // value -1 would appear only if no condition matched.
    text += "-1";

    const auto result = run(text);

    ASSERT_TRUE(result.has_value()) << (g_log.empty() ? "" : g_log.back());
    EXPECT_EQ(*result, tValue(std::int64_t{210}));
}

TEST_F(Formula, LongFlatTextEvaluatesWithoutDeepStack)
{
    // 30001 numbers and 30000 additions give 60001 instructions, which still fit the program
    // limit. The additions lie side by side, so the nesting limit must not count them.
    const auto result = run("1" + repeat("+1", 30000));

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, tValue(std::int64_t{30001}));
}

TEST_F(Formula, TextBeyondTheProgramLimitFails)
{
    // 40001 numbers and 40000 additions would need 80001 instructions, which is over the limit.
    // Together with the test above, this places the limit from 60001 up to 80000.
    const auto program = compile("1" + repeat("+1", 40000));

    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error(), GenICam::error::formula_parse_failed);
    ASSERT_FALSE(g_log.empty());
    EXPECT_TRUE(g_log.back().starts_with("km_parse_tree failed with result=Failed to add token to output."));
}

// Each sub-formula uses the one before twice: without a bound on the program
// size, 40 of them would need 2^40 instructions.
TEST_F(Formula, DoublingSubFormulasStopAtTheProgramLimit)
{
    // Holds each compiled step so that the next can copy it in. X+X has 3 instructions, P+P then
    // has 3+3+1 = 7, the next 15, and so on, roughly doubling each time.
    std::vector<compiled_formula_data> chain;
    chain.reserve(40);
    GenICam::expected<compiled_formula_data> next = compile("X+X");
    ASSERT_TRUE(next.has_value());
    chain.push_back(std::move(*next));
    for (int i = 1; i < 40; ++i) {
        // The lookup hands out the address of this element, so it must stay in place during the
        // compile; the vector is only extended afterwards.
        const auto& previous = chain.back();
        math_parser::lookup_variable_id lookup = [&](std::string_view name) -> std::optional<lookup_answer> {
            if (name == "P")
                return lookup_answer{0, &previous, {}};
            return std::nullopt;
        };
        next = math_parser::compile_formula("P+P", lookup);
        // Leaving the loop here keeps the error in next and the last program that still fitted at
        // the back of chain, and both are checked below.
        if (!next)
            break;
        chain.push_back(std::move(*next));
    }
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), GenICam::error::formula_parse_failed);
    EXPECT_LE(chain.back().size(), math_parser::max_formula_instructions);
}

TEST_F(Formula, EmptySubFormulaCountsAsUnknownName)
{
    // A default-built program has no instructions. Copying it in would leave the + without its
    // left operand, so the name is refused instead.
    compiled_formula_data empty;
    math_parser::lookup_variable_id lookup = [&](std::string_view) -> std::optional<lookup_answer> {
        return lookup_answer{0, &empty, {}};
    };
    EXPECT_FALSE(math_parser::compile_formula("Blank+1", lookup).has_value());
}

TEST_F(Formula, EvaluationAsksForEveryVariableEvenInAnUntakenBranch)
{
    auto program = compile("1 ? X : Fails");
    ASSERT_TRUE(program.has_value());

    // The condition selects X, which could be read, yet the error of Fails comes back. A condition
    // in a formula therefore cannot be used to avoid reading a variable that is not accessible.
    const auto result = math_parser::evaluate_formula(*program, value_of);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GenICam::error::access_denied);
}

// The length is the number of characters used, leading blanks and signs included; 0 means that no
// number was found, and the value is then not compared.
struct number_case {
    const char* name;
    const char* text;
    std::size_t length;
    tValue value;
};

// Signs may be repeated and cancel out: --5 is 5. What cannot belong to the number is left unread,
// so 0x10zz uses 4 characters and 1e only 1. A bare 0x uses just the 0, while 0xg is refused.
// Leading hex zeros do not count towards the 64 bits. Too many digits fail for an integer but not
// with a fraction, where the text is read as a double.
const number_case k_number_cases[] = {
    {"decimal", "42", 2, tValue(std::int64_t{42})},
    {"blanks_and_signs_before", " +-5", 4, tValue(std::int64_t{-5})},
    {"two_minus_signs", "--5", 3, tValue(std::int64_t{5})},
    {"negative_double", "-1.5", 4, tValue(-1.5)},
    {"plus_double", "+1.5", 4, tValue(1.5)},
    {"blank_double", " 2.5x", 4, tValue(2.5)},
    {"hex_stops_at_non_digit", "0x10zz", 4, tValue(std::int64_t{16})},
    {"negative_hex", "-0x10", 5, tValue(std::int64_t{-16})},
    {"bare_hex_prefix_reads_zero", "0x", 1, tValue(std::int64_t{0})},
    {"hex_prefix_without_digits", "0xg", 0, {}},
    {"hex_leading_zeros_free", "0x0000000000000000000000001", 27, tValue(std::int64_t{1})},
    {"leading_point", ".5", 0, {}},
    {"letters", "abc", 0, {}},
    {"empty", "", 0, {}},
    {"exponent_without_digits", "1e", 1, tValue(1.0)},
    {"trailing_point", "1.", 2, tValue(1.0)},
    {"decimal_overflow", "18446744073709551616", 0, {}},
    {"float_with_many_digits", "100000000000000000000.5", 23, tValue(100000000000000000000.5)},
    {"double_out_of_range", "1e400", 0, {}},
};

class NumberParser : public ::testing::TestWithParam<number_case> {};

// Exercises both overloads on the same text: one returns the length and writes the value through a
// reference, the other returns an optional value. They must agree on whether there is a number,
// with length 0 matching an empty optional.
TEST_P(NumberParser, ReadsTheNumberAtTheStart)
{
    const auto& row = GetParam();
    tValue value;
    EXPECT_EQ(math_parser::parse_number(row.text, value), row.length);
    const auto maybe = math_parser::parse_number(std::string_view(row.text));
    ASSERT_EQ(maybe.has_value(), row.length != 0);
    if (row.length != 0) {
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(*maybe, row.value);
    }
}

INSTANTIATE_TEST_SUITE_P(All, NumberParser, ::testing::ValuesIn(k_number_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Converting a double outside the target range to an integer is undefined in C++, so the value
// class has to clamp before it casts.
TEST(FormulaValue, RoundingSaturatesOutsideTheIntegerRange)
{
    EXPECT_EQ(tValue(2.5).as_rounded_int(), 3);
    EXPECT_EQ(tValue(-2.5).as_rounded_int(), -3);
    EXPECT_EQ(tValue(-2.7).as_truncated_int(), -2);
    EXPECT_EQ(tValue(1e300).as_rounded_int(), k_max);
    EXPECT_EQ(tValue(-1e300).as_rounded_int(), k_min);
    // This is 2^63, one more than the largest int64, so it is clamped. The negative counterpart
    // below is exactly the smallest int64 and needs no clamping.
    EXPECT_EQ(tValue(9223372036854775808.0).as_truncated_int(), k_max);
    EXPECT_EQ(tValue(-9223372036854775808.0).as_truncated_int(), k_min);
    // NaN has no nearest integer and is on neither side of the range, so it needs a fixed answer,
    // which is 0.
    EXPECT_EQ(tValue(k_nan).as_rounded_int(), 0);
    EXPECT_EQ(tValue(std::int64_t{5}).as_rounded_int(), 5);
}

} // namespace
