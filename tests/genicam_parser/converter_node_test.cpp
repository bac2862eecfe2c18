/*
 * Checks nodes that compute their value with a formula: swiss knives, which only read, and
 * converters, which map a value to and from the node behind pValue. Reading a converter feeds the
 * raw value into FormulaFrom as FROM; writing feeds the new value into FormulaTo as TO and hands
 * the result to pValue, whose own limits still apply. Tables cover the evaluation rules and the
 * ordering of mapped bounds. Other tests cover broken formulas, change notifications, increments,
 * value sets and register addresses built from a formula.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class ConverterNode : public GenICamDocTest {
protected:
    // This and the helper below differ only in the interface they ask for. An IntSwissKnife or
    // IntConverter is reached as an integer, a SwissKnife or Converter as a float.
    IInteger& integer(std::string_view name)
    {
        auto* node = find<IInteger>(name);
        EXPECT_NE(node, nullptr) << name;
        return *node;
    }
    IFloat& floating(std::string_view name)
    {
        auto* node = find<IFloat>(name);
        EXPECT_NE(node, nullptr) << name;
        return *node;
    }
};

// Shared by the formula cases, with values picked so that different rules give different results:
// 1.5 and -2.5 show how halves round, the minimum 0.5 does the same for a bound, and 16.7 tells
// truncation from rounding. Changing a number here changes the expected results in the table
// below.
constexpr const char* k_variables = "<Integer Name=\"I21\"><Value>21</Value><Min>-4</Min><Max>40</Max></Integer>"
                                    "<Float Name=\"F15\"><Value>1.5</Value><Min>0.5</Min></Float>"
                                    "<Float Name=\"F5\"><Value>5.0</Value></Float>"
                                    "<Float Name=\"FMinus25\"><Value>-2.5</Value></Float>"
                                    "<Boolean Name=\"Flag\"><Value>true</Value></Boolean>"
                                    "<Enumeration Name=\"PixelFormat\"><Value>1</Value>"
                                    "<EnumEntry Name=\"Mono8\"><Value>17301505</Value></EnumEntry>"
                                    "<EnumEntry Name=\"Mono16\"><Value>2</Value><NumericValue>16.7</NumericValue>"
                                    "</EnumEntry></Enumeration>";

// The expected value is held as a double for both element kinds and cast to an integer for
// IntSwissKnife. The integers in the table are small enough to be exact in a double.
struct formula_case {
    const char* name;
    const char* element; // IntSwissKnife or SwissKnife
    const char* children;
    double expected;     // compared as the node's type
};

// In an IntSwissKnife a float variable is rounded before the formula runs: 1.5 enters as 2, so VAR
// * 2 is 4 and not 3, and 5 / 2 is then an integer division giving 2. An entry's NumericValue is
// truncated instead, 16.7 to 16. Integer literals divide as integers even in a SwissKnife, so 1/3
// is 0 while 1.0/3 is not. The suffix case gives 40 - (-4) = 44, and the long sum 4 * 21 + 7 = 91.
const formula_case k_formulas[] = {
    {"integer_variable", "IntSwissKnife", "<pVariable Name=\"VAR\">I21</pVariable><Formula>VAR * 2</Formula>", 42},
    {"float_variable_enters_rounded", "IntSwissKnife", "<pVariable Name=\"VAR\">F15</pVariable><Formula>VAR * 2</Formula>",
     4},
    {"integer_division", "IntSwissKnife", "<pVariable Name=\"VAR\">F5</pVariable><Formula>VAR / 2</Formula>", 2},
    {"negative_half_away_from_zero", "IntSwissKnife", "<pVariable Name=\"V\">FMinus25</pVariable><Formula>V</Formula>",
     -3},
    {"float_integer_literals", "SwissKnife", "<Formula>1/3</Formula>", 0.0},
    {"float_division", "SwissKnife", "<Formula>1.0/3</Formula>", 1.0 / 3},
    {"float_variable_as_is", "SwissKnife", "<pVariable Name=\"V\">F15</pVariable><Formula>V*2</Formula>", 3.0},
    {"constant_wins_over_variable", "IntSwissKnife",
     "<Constant Name=\"C\">0x10</Constant><pVariable Name=\"C\">I21</pVariable><Formula>C</Formula>", 16},
    {"min_and_max_suffixes", "IntSwissKnife",
     "<pVariable Name=\"V.Min\">I21</pVariable><pVariable Name=\"V.Max\">I21</pVariable>"
     "<Formula>V.Max - V.Min</Formula>",
     44},
    {"float_min_rounded", "IntSwissKnife", "<pVariable Name=\"F.Min\">F15</pVariable><Formula>F.Min</Formula>", 1},
    {"entry_value", "IntSwissKnife", "<pVariable Name=\"E.Entry.Mono8\">PixelFormat</pVariable><Formula>E.Entry.Mono8</Formula>",
     17301505},
    {"entry_numeric_value_truncated", "IntSwissKnife",
     "<pVariable Name=\"E.Entry.Mono16\">PixelFormat</pVariable><Formula>E.Entry.Mono16</Formula>", 16},
    {"expression_uses_earlier_one", "IntSwissKnife",
     "<Expression Name=\"A\">2+3</Expression><Expression Name=\"B\">A*A</Expression><Formula>B</Formula>", 25},
    {"to_is_a_name_in_a_swissknife", "IntSwissKnife", "<Constant Name=\"TO\">7</Constant><Formula>TO</Formula>", 7},
    {"boolean_variable", "IntSwissKnife", "<pVariable Name=\"B\">Flag</pVariable><Formula>B + 1</Formula>", 2},
    {"many_variables_and_names", "IntSwissKnife",
     "<pVariable Name=\"A1\">I21</pVariable><pVariable Name=\"A2\">I21</pVariable><pVariable Name=\"A3\">I21</pVariable>"
     "<pVariable Name=\"A4\">I21</pVariable><Constant Name=\"K1\">1</Constant><Constant Name=\"K2\">1</Constant>"
     "<Constant Name=\"K3\">1</Constant><Constant Name=\"K4\">1</Constant><Constant Name=\"K5\">1</Constant>"
     "<Constant Name=\"K6\">1</Constant><Constant Name=\"K7\">1</Constant>"
     "<Formula>A1+A2+A3+A4+K1+K2+K3+K4+K5+K6+K7</Formula>",
     91},
};

class FormulaValue : public ConverterNode, public ::testing::WithParamInterface<formula_case> {};

TEST_P(FormulaValue, EvaluatesWithItsVariables)
{
    const auto& c = GetParam();
    // The element name is used for both the opening and the closing tag, so one table can serve
    // both kinds of node.
    load(std::string(k_variables) +
         fmt::format("<{0} Name=\"Knife\">{1}</{0}>", c.element, c.children));
    if (std::string_view(c.element) == "IntSwissKnife") {
        EXPECT_EQ(integer("Knife").get_val(0), static_cast<std::int64_t>(c.expected));
        // A swiss knife has no way back from a result to its variables, so a write must be refused
        // whatever the formula is.
        EXPECT_EQ(integer("Knife").set_val(1, 0), code(error::not_implemented));
    } else {
        EXPECT_EQ(floating("Knife").get_val(0), c.expected);
        EXPECT_EQ(floating("Knife").set_val(1, 0), code(error::not_implemented));
    }
    // A formula could give the right number and still log an error on loading, so the level 1 log
    // is checked too. Its front() is evaluated only if this fails.
    EXPECT_TRUE(logged_texts(1).empty()) << logged_texts(1).front();
}

INSTANTIATE_TEST_SUITE_P(All, FormulaValue, ::testing::ValuesIn(k_formulas),
                         [](const auto& info) { return std::string(info.param.name); });

// TO has a meaning only in a converter's FormulaTo, so here it is an unknown name unless a
// constant defines it, as one case of the table does. In LaterExpression, A uses B before B is
// declared, and an expression may use only earlier ones. All four broken nodes load, but have
// nothing to evaluate.
TEST_F(ConverterNode, BadVariablesAndFormulasAreLoggedAndLeaveNoFormula)
{
    load(std::string(k_variables) +
         "<IntSwissKnife Name=\"NoFormula\"/>"
         "<IntSwissKnife Name=\"ToIsUnknown\"><Formula>TO*2</Formula></IntSwissKnife>"
         "<IntSwissKnife Name=\"LaterExpression\"><Expression Name=\"A\">B+1</Expression>"
         "<Expression Name=\"B\">1</Expression><Formula>A</Formula></IntSwissKnife>"
         "<IntSwissKnife Name=\"MissingEntry\"><pVariable Name=\"E.Entry.Nope\">PixelFormat</pVariable>"
         "<Formula>E.Entry.Nope</Formula></IntSwissKnife>"
         "<IntSwissKnife Name=\"BoolMin\"><pVariable Name=\"X.Min\">Flag</pVariable><Formula>1</Formula></IntSwissKnife>");
    for (const char* name : {"NoFormula", "ToIsUnknown", "LaterExpression", "MissingEntry"})
        EXPECT_EQ(error_of(integer(name).get_val(0)), code(error::not_implemented)) << name;
    EXPECT_EQ(times_logged("SwissKnife ('NoFormula'). Failed due to missing Formula member."), 1u);
    EXPECT_EQ(times_logged("SwissKnife ('ToIsUnknown'). failed to evaluate 'TO*2'."), 1u);
    EXPECT_EQ(times_logged("build_formula_name_lookup, did not find entry in enumeration for pVariable with '.Entry' "
                           "specifier."),
              1u);
    EXPECT_EQ(times_logged("create_resulting_entry, invalid node type for pVariable with '.Min' specifier."), 1u);
    // The variable X.Min is rejected because a boolean has no minimum, but the formula 1 does not
    // use it. A bad variable therefore spoils only the formulas that name it.
    EXPECT_EQ(integer("BoolMin").get_val(0), 1);
}

// The node is made unavailable from the start, so the reads of 6 and 8 show that its own access
// mode is not consulted. The write meets that check first and answers node_not_available, where an
// available swiss knife answers not_implemented.
TEST_F(ConverterNode, SwissKnifeFollowsItsVariablesAndMakesNoReadCheck)
{
    load("<Integer Name=\"Source\"><Value>3</Value></Integer><Boolean Name=\"Off\"><Value>false</Value></Boolean>"
         "<IntSwissKnife Name=\"Double\"><pIsAvailable>Off</pIsAvailable>"
         "<pVariable Name=\"S\">Source</pVariable><Formula>S*2</Formula></IntSwissKnife>");
    record_changes_of({"Double"});
    EXPECT_EQ(integer("Double").get_val(0), 6) << "reads leave the checks to the variables";
    ASSERT_FALSE(integer("Source").set_val(4, 0));
    EXPECT_EQ(integer("Double").get_val(0), 8);
    // Changing Source from 3 to 4 must reach the node exactly once, although the test never writes
    // to it directly.
    EXPECT_EQ(m_changes, std::vector<std::string>{"Double"});
    EXPECT_EQ(integer("Double").set_val(1, 0), code(error::node_not_available)) << "writes make the access check";
}

// Raw 100 reads as 100 / 4 = 25, and writing 30 stores 30 * 4 = 120. The bounds and the step are
// mapped the same way: 0 to 400 becomes 0 to 100, and a step of 4 becomes 1.
TEST_F(ConverterNode, IntConverterReadsAndWritesThroughItsFormulas)
{
    load("<Integer Name=\"Raw\"><Value>100</Value><Min>0</Min><Max>400</Max><Inc>4</Inc></Integer>"
         "<IntConverter Name=\"Scaled\"><pValue>Raw</pValue><FormulaFrom>FROM / 4</FormulaFrom>"
         "<FormulaTo>TO * 4</FormulaTo></IntConverter>");
    auto& scaled = integer("Scaled");
    record_changes_of({"Scaled"});
    EXPECT_EQ(scaled.get_val(0), 25);
    ASSERT_FALSE(scaled.set_val(30, 0));
    EXPECT_EQ(integer("Raw").get_val(0), 120);
    EXPECT_EQ(m_changes, std::vector<std::string>{"Scaled"});
    EXPECT_EQ(scaled.min(0), 0);
    EXPECT_EQ(scaled.max(0), 100);
    EXPECT_EQ(scaled.inc(0), 1);
    // The 200 is converted to 800 before it is checked, and that exceeds Raw's maximum of 400.
    EXPECT_EQ(scaled.set_val(200, 0), code(error::out_of_range)) << "the pValue checks the converted value";
}

// One Slope element, possibly left out, with the bounds the converter must then report.
struct slope_case {
    const char* name;
    const char* slope;
    std::int64_t min;
    std::int64_t max;
};

// The formula 100 - FROM maps the raw minimum 0 to 100 and the raw maximum 100 to 0, so the mapped
// ends have to be swapped. This must hold even when the XML wrongly claims an increasing slope.
// With a varying slope the ends say nothing about the values between them, so the full 64-bit
// range is reported.
const slope_case k_slopes[] = {
    {"decreasing", "<Slope>Decreasing</Slope>", 0, 100},
    {"automatic_when_absent", "", 0, 100},
    {"increasing_never_gives_min_above_max", "<Slope>Increasing</Slope>", 0, 100},
    {"varying", "<Slope>Varying</Slope>", std::numeric_limits<std::int64_t>::min(),
     std::numeric_limits<std::int64_t>::max()},
};

class ConverterSlope : public ConverterNode, public ::testing::WithParamInterface<slope_case> {};

TEST_P(ConverterSlope, OrdersTheMappedBounds)
{
    load(std::string("<Integer Name=\"Raw\"><Value>10</Value><Min>0</Min><Max>100</Max></Integer>"
                     "<IntConverter Name=\"Inverted\"><pValue>Raw</pValue><FormulaFrom>100 - FROM</FormulaFrom>"
                     "<FormulaTo>100 - TO</FormulaTo>") +
         GetParam().slope + "</IntConverter>");
    EXPECT_EQ(integer("Inverted").min(0), GetParam().min);
    EXPECT_EQ(integer("Inverted").max(0), GetParam().max);
    // The slope affects only the bounds; the value is 100 - 10 = 90 in each case.
    EXPECT_EQ(integer("Inverted").get_val(0), 90);
}

INSTANTIATE_TEST_SUITE_P(All, ConverterSlope, ::testing::ValuesIn(k_slopes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConverterNode, ConverterIncrementAndValidValueSet)
{
    // Only Linear has all that an increment needs: IsLinear set and a pValue with a step.
    // NotLinear lacks the first and OverBoolean the second. OverFloat stands over a node that has
    // no set of valid values.
    load("<Integer Name=\"Raw\"><Value>4</Value><Inc>4</Inc><ValidValueSet>4;8;12</ValidValueSet></Integer>"
         "<Float Name=\"FloatRaw\"><Value>1</Value></Float><Boolean Name=\"Flag\"><Value>true</Value></Boolean>"
         "<Converter Name=\"Linear\"><pValue>Raw</pValue><FormulaFrom>FROM * 0.5 + 1</FormulaFrom>"
         "<FormulaTo>(TO - 1) * 2</FormulaTo><IsLinear>Yes</IsLinear></Converter>"
         "<Converter Name=\"NotLinear\"><pValue>Raw</pValue><FormulaFrom>FROM</FormulaFrom>"
         "<FormulaTo>TO</FormulaTo></Converter>"
         "<Converter Name=\"OverBoolean\"><pValue>Flag</pValue><FormulaFrom>FROM</FormulaFrom>"
         "<FormulaTo>TO</FormulaTo><IsLinear>Yes</IsLinear></Converter>"
         "<Converter Name=\"OverFloat\"><pValue>FloatRaw</pValue><FormulaFrom>FROM</FormulaFrom>"
         "<FormulaTo>TO</FormulaTo></Converter>");
    EXPECT_EQ(floating("Linear").get_val(0), 3.0);
    // The constant of the formula must drop out: mapping the step 4 like a value would give 4 *
    // 0.5 + 1 = 3, whereas neighbouring raw values 4 and 8 map to 3 and 5, which are 2 apart.
    EXPECT_EQ(floating("Linear").inc(0), 2.0) << "the step of pValue mapped through FormulaFrom";
    EXPECT_EQ(error_of(floating("NotLinear").inc(0)), code(error::not_implemented));
    EXPECT_EQ(error_of(floating("OverBoolean").inc(0)), code(error::not_implemented));
    EXPECT_TRUE(floating("Linear").has_valid_value_set());
    // Each raw member goes through FormulaFrom, so 4, 8 and 12 become 3, 5 and 7.
    EXPECT_EQ(floating("Linear").valid_value_set(0), (std::vector<double>{3.0, 5.0, 7.0}));
    EXPECT_EQ(error_of(floating("OverFloat").valid_value_set(0)), code(error::not_implemented));
    // The way back gives (5 - 1) * 2 = 8, which is a member of Raw's set and so is accepted.
    ASSERT_FALSE(floating("Linear").set_val(5.0, 0));
    EXPECT_EQ(integer("Raw").get_val(0), 8);
}

// Each converter lacks one part. Without pValue neither direction works, and without FormulaFrom
// reading fails.
TEST_F(ConverterNode, BrokenConvertersAnswerNotImplemented)
{
    load("<Integer Name=\"Raw\"><Value>4</Value></Integer>"
         "<Converter Name=\"NoPValue\"><pValue>Nowhere</pValue><FormulaFrom>FROM</FormulaFrom>"
         "<FormulaTo>TO</FormulaTo></Converter>"
         "<Converter Name=\"NoFrom\"><pValue>Raw</pValue><FormulaTo>TO</FormulaTo></Converter>"
         "<Converter Name=\"BadTo\"><pValue>Raw</pValue><FormulaFrom>FROM*2</FormulaFrom>"
         "<FormulaTo>(TO</FormulaTo></Converter>");
    EXPECT_EQ(error_of(floating("NoPValue").get_val(0)), code(error::not_implemented));
    EXPECT_EQ(floating("NoPValue").set_val(1, 0), code(error::not_implemented));
    EXPECT_EQ(error_of(floating("NoFrom").get_val(0)), code(error::not_implemented));
    // The unbalanced bracket in FormulaTo disables writing only; reading still gives 4 * 2 = 8.
    EXPECT_EQ(floating("BadTo").get_val(0), 8.0) << "a converter without FormulaTo still reads";
    EXPECT_EQ(floating("BadTo").set_val(1, 0), code(error::not_implemented));
    EXPECT_EQ(times_logged("Converter ('NoPValue'). Failed due to missing pValue element."), 1u);
    EXPECT_EQ(times_logged("Converter 'NoFrom'. Failed due to empty FormulaFrom expression."), 1u);
    EXPECT_EQ(times_logged("Converter ('BadTo'). failed to evaluate '(TO'."), 1u);
}

// The embedded formula is added to the fixed address: channel 2 gives 2 * 0x10 = 0x20, and 0x100 +
// 0x20 is 0x120.
TEST_F(ConverterNode, RegisterAddressFromAnEmbeddedIntSwissKnife)
{
    load("<Integer Name=\"Channel\"><Value>2</Value></Integer><Port Name=\"Device\"/>"
         "<Register Name=\"PerChannel\"><Address>0x100</Address><Length>4</Length><pPort>Device</pPort>"
         "<IntSwissKnife Name=\"ChannelOffset\"><pVariable Name=\"C\">Channel</pVariable>"
         "<Formula>C * 0x10</Formula></IntSwissKnife></Register>");
    auto* reg = find<IRegister>("PerChannel");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->address(0), 0x120);
    // The swiss knife is nested inside the register element, yet it can be found by name like a
    // top-level node.
    EXPECT_EQ(integer("ChannelOffset").get_val(0), 0x20);
}

} // namespace
