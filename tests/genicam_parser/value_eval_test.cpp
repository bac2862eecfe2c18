/*
 * Tests the helpers that read, write and check node values without knowing the kind of node,
 * converting between integers, doubles, booleans and the formula type tValue. Each test loads a
 * small document through the fixture, calls the helpers on its nodes and checks the results, often
 * together with the messages collected in g_logged. Tables drive the range checks for integers and
 * floats. Later tests go one level deeper and pass XML elements of a loaded document to the
 * functions that resolve links, constants, index tables and pIndex selectors.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"
#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/value_eval_indexed.h"

namespace {

using namespace GenICam;
using namespace GenICam::impl;
using math_parser::tValue;

class ValueEval : public GenICamDocTest {};

// The halves 2.5 and -2.5 reveal the rounding rule, -1 the conversion to unsigned, and FloatSmall
// has bounds that are not whole numbers. NoValue is a Category, which has nothing to read or
// write.
constexpr const char* k_values_document = R"(
<Float Name="FloatTwoAndHalf"><Value>2.5</Value></Float>
<Float Name="FloatMinusTwoAndHalf"><Value>-2.5</Value></Float>
<Float Name="FloatSmall"><Value>0.6</Value><Min>0.5</Min><Max>10.4</Max><Inc>0.25</Inc></Float>
<Integer Name="IntSeven"><Value>7</Value><Min>-3</Min><Max>20</Max><Inc>1</Inc></Integer>
<Integer Name="IntMinusOne"><Value>-1</Value></Integer>
<Boolean Name="BoolTrue"><Value>true</Value></Boolean>
<Category Name="NoValue"/>
)";

TEST_F(ValueEval, ReadsEveryValueTypeInEveryRepresentation)
{
    load(k_values_document);
    INode& half = *find_node("FloatTwoAndHalf");
    INode& minus_half = *find_node("FloatMinusTwoAndHalf");
    INode& seven = *find_node("IntSeven");
    INode& truth = *find_node("BoolTrue");

    // Halves round away from zero, 2.5 to 3 and -2.5 to -3. Rounding to even would give 2 and -2.
    EXPECT_EQ(get_eval_val<std::int64_t>(half, 0), 3);
    EXPECT_EQ(get_eval_val<std::int64_t>(minus_half, 0), -3);
    EXPECT_EQ(get_eval_val<double>(half, 0), 2.5);
    // A float is true when it differs from zero. Truncating 0.6 to an integer first would make it
    // false.
    EXPECT_EQ(get_eval_val<bool>(*find_node("FloatSmall"), 0), true);
    EXPECT_EQ(get_eval_val<tValue>(half, 0), tValue(2.5));

    EXPECT_EQ(get_eval_val<double>(seven, 0), 7.0);
    EXPECT_EQ(get_eval_val<tValue>(seven, 0), tValue(std::int64_t{7}));
    EXPECT_EQ(get_eval_val<bool>(seven, 0), true);
    // The signed value keeps its bit pattern, so -1 becomes 2^64 - 1 and is not refused.
    EXPECT_EQ(get_eval_val<std::uint64_t>(*find_node("IntMinusOne"), 0),
              std::numeric_limits<std::uint64_t>::max());

    EXPECT_EQ(get_eval_val<std::int64_t>(truth, 0), 1);
    EXPECT_EQ(get_eval_val<double>(truth, 0), 1.0);
    // A boolean enters a formula as the integer 1, since the expected tValue is built from an
    // integer.
    EXPECT_EQ(get_eval_val<tValue>(truth, 0), tValue(std::int64_t{1}));
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(ValueEval, NodeWithoutValueAnswersNotImplementedAndSaysWhichRead)
{
    load(k_values_document);
    INode& category = *find_node("NoValue");
    EXPECT_EQ(error_of(get_eval_val<std::int64_t>(category, 0)), code(error::not_implemented));
    EXPECT_EQ(error_of(get_eval_val<tValue>(category, 0)), code(error::not_implemented));
    // The message carries the printed name of the requested type. On 64-bit Linux std::int64_t is
    // long int, so this text depends on the platform.
    EXPECT_EQ(times_logged("get_eval_val<long int>, Get value on a (6) node_type seems to be futile ..."),
              1u);
    EXPECT_EQ(times_logged(
                  "get_eval_val<math_parser::tValue>, Get value on a (6) node_type seems to be futile ..."),
              1u);
    EXPECT_EQ(set_eval_val(category, std::int64_t{1}, 0), code(error::not_implemented));
    EXPECT_EQ(times_logged("set_eval_val, Set value on a (6) node_type seems to be futile ..."), 1u);
    EXPECT_EQ(error_of(get_eval_min<std::int64_t>(category, 0)), code(error::not_implemented));
    EXPECT_EQ(error_of(get_eval_inc<double>(category, 0)), code(error::not_implemented));
    EXPECT_FALSE(has_eval_valid_value_set(&category));
    // The question may be put with a null pointer, which counts as a node without a set.
    EXPECT_FALSE(has_eval_valid_value_set(nullptr));
}

TEST_F(ValueEval, WritesConvertByTheKindOfTheValue)
{
    load(k_values_document);
    INode& seven = *find_node("IntSeven");
    // The argument type decides the conversion. 2.9 as a plain double is cut to 2, while the same
    // number as a tValue, two lines further on, is rounded to 3.
    ASSERT_FALSE(set_eval_val(seven, 2.9, 0));
    EXPECT_EQ(get_eval_val<std::int64_t>(seven, 0), 2) << "a double is truncated";
    ASSERT_FALSE(set_eval_val(seven, tValue(2.9), 0));
    EXPECT_EQ(get_eval_val<std::int64_t>(seven, 0), 3) << "a formula double is rounded";
    ASSERT_FALSE(set_eval_val(seven, tValue(std::int64_t{-2}), 0));
    EXPECT_EQ(get_eval_val<std::int64_t>(seven, 0), -2);

    INode& small = *find_node("FloatSmall");
    ASSERT_FALSE(set_eval_val(small, std::int64_t{4}, 0));
    EXPECT_EQ(get_eval_val<double>(small, 0), 4.0);

    INode& truth = *find_node("BoolTrue");
    ASSERT_FALSE(set_eval_val(truth, 0.0, 0));
    EXPECT_EQ(get_eval_val<bool>(truth, 0), false);
    // NaN compares unequal to 0.0, so it ends up as true.
    ASSERT_FALSE(set_eval_val(truth, std::nan(""), 0));
    EXPECT_EQ(get_eval_val<bool>(truth, 0), true) << "NaN is not zero";
    // Puts the node back to false, so that the true read at the end can only come from the -5 and
    // not from the NaN before it.
    ASSERT_FALSE(set_eval_val(truth, std::int64_t{0}, 0));
    ASSERT_FALSE(set_eval_val(truth, std::int64_t{-5}, 0));
    EXPECT_EQ(get_eval_val<bool>(truth, 0), true);
}

TEST_F(ValueEval, BoundsOfAnotherNodeConvertToTheAskedType)
{
    load(k_values_document);
    INode& small = *find_node("FloatSmall");
    // The bounds of a float node are rounded like its value when an integer is asked for: 0.5
    // becomes 1 and 10.4 becomes 10.
    EXPECT_EQ(get_eval_min<std::int64_t>(small, 0), 1) << "0.5 rounds away from zero";
    EXPECT_EQ(get_eval_max<std::int64_t>(small, 0), 10);
    EXPECT_EQ(get_eval_inc<double>(small, 0), 0.25);
    EXPECT_EQ(get_eval_min<tValue>(small, 0), tValue(0.5));
    INode& seven = *find_node("IntSeven");
    EXPECT_EQ(get_eval_min<double>(seven, 0), -3.0);
    // When a tValue is asked for, the bound keeps the kind of its node: an integer here, a double
    // for the float node above.
    EXPECT_EQ(get_eval_max<tValue>(seven, 0), tValue(std::int64_t{20}));
    EXPECT_EQ(get_eval_inc<std::int64_t>(seven, 0), 1);
}

// Each node isolates one rule of the range check. In SetAndMin the listed 2 lies below the minimum
// of 3, and the upper bound of BoundFails links to a Category, which cannot deliver a number.
constexpr const char* k_range_document = R"(
<Integer Name="MinOneIncThree"><Value>3</Value><Min>1</Min><Inc>3</Inc></Integer>
<Integer Name="MinOneIncTwo"><Value>2</Value><Min>1</Min><Inc>2</Inc></Integer>
<Integer Name="SetAndMin"><Value>4</Value><Min>3</Min><ValidValueSet>2;4;8</ValidValueSet></Integer>
<Integer Name="NegativeInc"><Value>0</Value><Inc>-4</Inc></Integer>
<Integer Name="IncMinusOne"><Value>0</Value><Inc>-1</Inc></Integer>
<Integer Name="IncLowest"><Value>0</Value><Inc>-9223372036854775808</Inc></Integer>
<Integer Name="BoundedTen"><Value>0</Value><Min>-10</Min><Max>10</Max></Integer>
<Integer Name="BoundFails"><Value>0</Value><pMax>NoValue</pMax></Integer>
<Category Name="NoValue"/>
)";

struct int_range_row {
    const char* name;
    const char* node;
    std::int64_t value;
    std::uint32_t flags;
    // Here error::success stands for an empty error code. The test translates it before comparing.
    error expected;
};

// Has no positive counterpart in 64 bits. Negating it, or dividing it by -1, overflows in C++, so
// a check that works with the magnitude of the increment needs special care for it.
constexpr auto k_lowest = std::numeric_limits<std::int64_t>::min();

// The increment applies to the value itself, not to its distance from the minimum: with Min 1 and
// Inc 3, 7 is refused although 7 - 1 is a multiple of 3, and 6 passes. For SetAndMin the value 2
// answers value_not_in_set and not out_of_range, so the set comes first and a listed value outside
// the bounds does not count as a member. A negative increment works by its magnitude, hence -8
// fits -4 and 6 does not. A bound that cannot be read is left out of the check.
const int_range_row k_int_range_rows[] = {
    {"inc_checks_value_not_distance_from_min", "MinOneIncThree", 7, 0, error::not_dividable_by_inc},
    {"multiple_of_inc_passes", "MinOneIncThree", 6, 0, error::success},
    {"odd_value_refused_though_min_is_odd", "MinOneIncTwo", 3, 0, error::not_dividable_by_inc},
    {"even_value_accepted", "MinOneIncTwo", 4, 0, error::success},
    {"below_min", "MinOneIncTwo", 0, 0, error::out_of_range},
    {"set_checked_before_min", "SetAndMin", 2, 0, error::value_not_in_set},
    {"in_set_and_range", "SetAndMin", 8, 0, error::success},
    {"not_in_set", "SetAndMin", 5, 0, error::value_not_in_set},
    {"negative_inc_uses_magnitude", "NegativeInc", -8, 0, error::success},
    {"negative_inc_refuses", "NegativeInc", 6, 0, error::not_dividable_by_inc},
    {"inc_minus_one_with_lowest_value", "IncMinusOne", k_lowest, 0, error::success},
    {"lowest_inc_with_lowest_value", "IncLowest", k_lowest, 0, error::success},
    {"lowest_inc_refuses_other_values", "IncLowest", 5, 0, error::not_dividable_by_inc},
    {"above_max", "BoundedTen", 11, 0, error::out_of_range},
    {"at_max", "BoundedTen", 10, 0, error::success},
    {"skip_flag", "BoundedTen", 1000, op_flags::skip_range_check, error::success},
    {"unreadable_bound_does_not_constrain", "BoundFails", 1000, 0, error::success},
};

class IntRange : public ValueEval, public ::testing::WithParamInterface<int_range_row> {};

TEST_P(IntRange, ChecksSetMinMaxAndIncrementInThatOrder)
{
    load(k_range_document);
    auto* node = find<IInteger>(GetParam().node);
    ASSERT_NE(node, nullptr);
    const auto result = check_int_range(*node, GetParam().value, GetParam().flags);
    // Two error codes are equal only if both number and category match, so success is expected as
    // a default-constructed code.
    EXPECT_EQ(result, GetParam().expected == error::success ? std::error_code{} : code(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(All, IntRange, ::testing::ValuesIn(k_int_range_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// One value to be checked against the range 1 to 2 of the node that the test loads.
struct float_range_row {
    const char* name;
    double value;
    std::uint32_t flags;
    error expected;
};

// The tolerance is absolute. At the upper bound an excess of 9e-6 passes and 2e-5 does not, so the
// limit lies between these two. The accepted values next to the bounds are no multiples of 0.5,
// which shows that Inc is not enforced for floats. NaN passes, as comparisons such as less and
// greater are false for it.
const float_range_row k_float_range_rows[] = {
    {"just_below_min_within_tolerance", 1.0 - 1e-6, 0, error::success},
    {"below_min_beyond_tolerance", 1.0 - 1e-4, 0, error::out_of_range},
    {"just_above_max_within_tolerance", 2.0 + 9e-6, 0, error::success},
    {"above_max_beyond_tolerance", 2.0 + 2e-5, 0, error::out_of_range},
    {"nan_passes", std::nan(""), 0, error::success},
    {"skip_flag", 100.0, op_flags::skip_range_check, error::success},
};

class FloatRange : public ValueEval, public ::testing::WithParamInterface<float_range_row> {};

TEST_P(FloatRange, AllowsAnAbsoluteToleranceAtTheBounds)
{
    load("<Float Name=\"OneToTwo\"><Value>1.5</Value><Min>1</Min><Max>2</Max><Inc>0.5</Inc></Float>");
    auto* node = find<IFloat>("OneToTwo");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(check_float_range(*node, GetParam().value, GetParam().flags),
              GetParam().expected == error::success ? std::error_code{} : code(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(All, FloatRange, ::testing::ValuesIn(k_float_range_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValueEval, LinkWinsOverConstantAndBadElementsAreLogged)
{
    load("<Integer Name=\"MinFromBoth\"><Min>1</Min><pMin>Bound</pMin><Value>5</Value></Integer>"
         "<Integer Name=\"MinLinkMissing\"><pMin>Nowhere</pMin><Value>5</Value></Integer>"
         "<Integer Name=\"MinUnparsable\"><Min>abc</Min><Value>5</Value></Integer>"
         "<Integer Name=\"Bound\"><Value>4</Value></Integer>");
    // The linked 4 wins over the constant 1, even though the constant stands first in the XML.
    EXPECT_EQ(find<IInteger>("MinFromBoth")->min(0), 4);
    EXPECT_EQ(times_logged("Integer ('MinFromBoth'). XML element contains link and constant value nodes."),
              1u);
    // A link that leads nowhere leaves the node without a lower bound, which reads as the lowest
    // 64-bit integer. Unparsable text, tested next, has the same effect.
    EXPECT_EQ(find<IInteger>("MinLinkMissing")->min(0), k_lowest);
    EXPECT_EQ(times_logged("Integer ('MinLinkMissing'). Failed to resolve link to 'Nowhere'."), 1u);
    EXPECT_EQ(find<IInteger>("MinUnparsable")->min(0), k_lowest);
    EXPECT_EQ(times_logged("Integer ('MinUnparsable'). Failed to parse 'abc' as tValue."), 1u);
    // One message for each of the three faulty nodes and no more, so nothing is reported twice and
    // Bound causes no message.
    EXPECT_EQ(g_logged.size(), 3u);
}

TEST_F(ValueEval, ResolvesLinkOrConstantFromAnElementPair)
{
    load("<Integer Name=\"Pairs\"><Value>5</Value><Max>0x10</Max><Inc>2.5</Inc><pMin>Other</pMin></Integer>"
         "<Integer Name=\"Other\"><Value>4</Value></Integer>");
    // The tests reach the internal interfaces by casting the public objects at run time. A null
    // result means that the object does not implement the interface, so it is checked before use.
    auto* services = dynamic_cast<document_services*>(m_doc.get());
    auto* data = dynamic_cast<node_base_data*>(find_node("Pairs")->get_eval());
    ASSERT_NE(services, nullptr);
    ASSERT_NE(data, nullptr);
    const auto element = data->element();

    // The result is a pair of node and constant. For a link the node is set. For a constant it is
    // null and the second member counts.
    const auto link = resolve_link_or_value_from_contents(*services, element, "Min", "pMin");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->first, find_node("Other"));
    const auto hex = resolve_link_or_value_from_contents(*services, element, "Max", "pMax");
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(hex->first, nullptr);
    EXPECT_EQ(hex->second, tValue(std::int64_t{16}));
    const auto fraction = resolve_link_or_value_from_contents(*services, element, "Inc", "pInc");
    // The constant keeps the kind in which it was written, so "2.5" is a double even under an
    // Integer node, while "0x10" above became the integer 16.
    ASSERT_TRUE(fraction.has_value());
    EXPECT_EQ(fraction->second, tValue(2.5));
    // Having neither element is an ordinary case: the result is empty and, as the next check
    // shows, nothing is logged.
    EXPECT_FALSE(resolve_link_or_value_from_contents(*services, element, "Absent", "pAbsent").has_value());
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(ValueEval, ValidValueSetOfTargetIsLimitedToAskingNodesBounds)
{
    load("<Integer Name=\"IntSet\"><Value>4</Value><ValidValueSet>1;4;9;16</ValidValueSet></Integer>"
         "<Float Name=\"FloatAsking\"><pValue>IntSet</pValue><Min>2</Min><Max>10</Max></Float>"
         "<Integer Name=\"IntAsking\"><pValue>IntSet</pValue><Max>9</Max></Integer>"
         "<Category Name=\"NoValue\"/>");
    auto* float_asking = find<IFloat>("FloatAsking");
    auto* int_asking = find<IInteger>("IntAsking");
    ASSERT_NE(float_asking, nullptr);
    ASSERT_NE(int_asking, nullptr);
    EXPECT_TRUE(has_eval_valid_value_set(find_node("IntSet")));
    // The set belongs to the target, but the bounds and the element type come from the asking
    // node. Limits of 2 and 10 reduce 1, 4, 9, 16 to 4 and 9, returned as doubles.
    EXPECT_EQ(get_eval_valid_value_set(*find_node("IntSet"), *float_asking, 0),
              (std::vector<double>{4.0, 9.0}));
    // Only a maximum is given here, and it is inclusive, so 9 stays and just 16 is dropped.
    EXPECT_EQ(get_eval_valid_value_set(*find_node("IntSet"), *int_asking, 0),
              (std::vector<std::int64_t>{1, 4, 9}));
    EXPECT_EQ(error_of(get_eval_valid_value_set(*find_node("NoValue"), *int_asking, 0)),
              code(error::not_implemented));
}

// The pIndex-based nodes themselves come with their own kinds; the table is
// read here from an element that carries its entries.
class IndexTable : public ValueEval {
protected:
    // Loads the document and fills m_table from the element named Indexed. The return value tells
    // whether the table could be built. EXPECT is used because the ASSERT macros return without a
    // value and so do not fit a function that returns bool.
    bool resolve(const char* body, bool float_values)
    {
        load(body);
        auto* services = dynamic_cast<document_services*>(m_doc.get());
        auto* data = dynamic_cast<node_base_data*>(find_node("Indexed")->get_eval());
        EXPECT_NE(services, nullptr);
        EXPECT_NE(data, nullptr);
        return m_table.resolve_references(*services, data->element(), *find_node("Indexed"), float_values);
    }

    value_eval_indexed m_table;
};

TEST_F(IndexTable, LinkedEntriesComeFirstAndTheFirstOfAnIndexWins)
{
    // Three entries are dropped with a message each: the index x, the text junk and the link to
    // Nowhere.
    ASSERT_TRUE(resolve(R"(<Integer Name="Indexed"><Value>0</Value>
        <ValueIndexed Index="1">10</ValueIndexed>
        <ValueIndexed Index="1">11</ValueIndexed>
        <ValueIndexed Index="2">20</ValueIndexed>
        <ValueIndexed Index="x">30</ValueIndexed>
        <ValueIndexed Index="4">junk</ValueIndexed>
        <pValueIndexed Index="2">LinkedTwo</pValueIndexed>
        <pValueIndexed Index="5">Nowhere</pValueIndexed>
        <ValueDefault>-7</ValueDefault></Integer>
        <Integer Name="LinkedTwo"><Value>22</Value></Integer>)",
                        false));
    // Duplicates stay in the table: the linked entry for 2 comes first, then 10, 11 and 20. The
    // default is not counted. Lookup takes the first match, so index 1 gives 10 and index 2 gives
    // the linked node instead of 20.
    ASSERT_EQ(m_table.entries().size(), 4u);
    EXPECT_EQ(m_table.find(1).integer, 10);
    EXPECT_EQ(m_table.find(1).node, nullptr);
    EXPECT_EQ(m_table.find(2).node, find_node("LinkedTwo"));
    // No entry has index 3, so lookup falls back to the default, which is marked by the index -1.
    EXPECT_EQ(m_table.find(3).index, -1);
    EXPECT_EQ(m_table.find(3).integer, -7);
    EXPECT_EQ(
        times_logged("Integer ('Indexed'). Failed to parse 'Index' attribute of 'ValueIndexed' element."),
        1u);
    EXPECT_EQ(
        times_logged("Integer ('Indexed'). Failed to parse resolve contents of 'ValueIndexed' element."), 1u);
    EXPECT_EQ(
        times_logged("Integer ('Indexed'). Failed to parse resolve contents of 'pValueIndexed' element."),
        1u);

    // A linked entry makes the table's node a reader of the linked node.
    const auto readers = find_node("LinkedTwo")->get_eval()->dependents();
    EXPECT_NE(std::find(readers.begin(), readers.end(), find_node("Indexed")->get_eval()), readers.end());
}

TEST_F(IndexTable, FloatTableAndLinkedDefault)
{
    ASSERT_TRUE(resolve(R"(<Float Name="Indexed"><Value>0</Value>
        <ValueIndexed Index="0">0.5</ValueIndexed>
        <pValueDefault>DefaultNode</pValueDefault><ValueDefault>1.5</ValueDefault></Float>
        <Float Name="DefaultNode"><Value>3</Value></Float>)",
                        true));
    EXPECT_EQ(m_table.find(0).floating, 0.5);
    // Index 9 is not in the table, and the linked default wins over the constant 1.5.
    EXPECT_EQ(m_table.find(9).node, find_node("DefaultNode"));
    // The default link is not a dependency.
    EXPECT_TRUE(find_node("DefaultNode")->get_eval()->dependents().empty());
}

TEST_F(IndexTable, MissingDefaultLeavesTheTableEmpty)
{
    // The entry for index 1 is valid, yet it is not kept: without a default, lookup would have no
    // answer for other indexes, so the whole table is refused.
    EXPECT_FALSE(resolve(R"(<Integer Name="Indexed"><Value>0</Value>
        <ValueIndexed Index="1">10</ValueIndexed></Integer>)",
                         false));
    EXPECT_TRUE(m_table.entries().empty());
    EXPECT_EQ(times_logged("Integer ('Indexed'). Invalid or no 'pValueDefault'/'ValueDefault' element."), 1u);
}

TEST_F(ValueEval, IndexNodeMustBeAnInteger)
{
    load("<Integer Name=\"IndexedByInt\"><Value>0</Value><pIndex>Selector</pIndex></Integer>"
         "<Integer Name=\"IndexedByCategory\"><Value>0</Value><pIndex>NoValue</pIndex></Integer>"
         "<Integer Name=\"Selector\"><Value>1</Value></Integer><Category Name=\"NoValue\"/>");
    auto* services = dynamic_cast<document_services*>(m_doc.get());
    ASSERT_NE(services, nullptr);
    // Gets the XML element behind a node. The name must exist in the document, because the lookup
    // is dereferenced without a check.
    const auto element_of = [&](const char* name) {
        return dynamic_cast<node_base_data*>(find_node(name)->get_eval())->element();
    };
    EXPECT_EQ(resolve_pIndex(*services, element_of("IndexedByInt")), find<IInteger>("Selector"));
    EXPECT_EQ(resolve_pIndex(*services, element_of("IndexedByCategory")), nullptr);
    EXPECT_EQ(times_logged("Integer ('IndexedByCategory'). Invalid or no IInteger base 'pIndex' element."),
              1u);
    // A node without any pIndex gets the same null result and the same message as one whose pIndex
    // names a node of the wrong kind.
    EXPECT_EQ(resolve_pIndex(*services, element_of("Selector")), nullptr);
    EXPECT_EQ(times_logged("Integer ('Selector'). Invalid or no IInteger base 'pIndex' element."), 1u);
}

} // namespace
