/*
 * Checks the Integer node in its three forms: a value of its own, a pValue link to another node,
 * and a pValue with pValueCopy links. Each test loads a small document, finds nodes by name and
 * compares results with error codes. The fixture holds two shared records, the log lines in
 * g_logged and the change notifications in m_changes. Recording starts with record_changes_of,
 * which comes after load, as it names nodes, and before the write under test.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class IntegerNode : public GenICamDocTest {};

// The range an Integer reports when nothing limits it.
constexpr auto k_lowest = std::numeric_limits<std::int64_t>::min();
constexpr auto k_highest = std::numeric_limits<std::int64_t>::max();

TEST_F(IntegerNode, ConstantRefusesEveryWriteWhileValueFormIsWritable)
{
    // The two fives differ only in the imposed RO, and that alone makes the first one a constant.
    load("<Integer Name=\"ConstantFive\"><ImposedAccessMode>RO</ImposedAccessMode><Value>5</Value></Integer>"
         "<Integer Name=\"WritableFive\"><Value>5</Value></Integer>"
         "<Integer Name=\"HexValue\"><Value>0x1F</Value></Integer>");
    auto* constant = find<IInteger>("ConstantFive");
    auto* writable = find<IInteger>("WritableFive");
    ASSERT_NE(constant, nullptr);
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(constant->get_val(0), 5);
    EXPECT_EQ(constant->set_val(6, 0), code(error::access_denied));
    // Skipping both checks doesn't help: the refusal comes from the constant itself, not from the
    // access check.
    EXPECT_EQ(constant->set_val(6, op_flags::skip_access_check | op_flags::skip_range_check),
              code(error::access_denied));
    EXPECT_EQ(constant->get_val(0), 5);
    EXPECT_EQ(constant->access_mode(), Access_t::RO);

    EXPECT_FALSE(writable->set_val(6, 0));
    EXPECT_EQ(writable->get_val(0), 6);
    // A 0x prefix is read as hexadecimal: 0x1F is 31.
    EXPECT_EQ(find<IInteger>("HexValue")->get_val(0), 31);
}

TEST_F(IntegerNode, RewritingTheHeldValueAnnouncesNothing)
{
    load("<Integer Name=\"HeldValue\"><Value>5</Value></Integer>");
    record_changes_of({"HeldValue"});
    auto* node = find<IInteger>("HeldValue");
    // Success is an empty error code, hence EXPECT_FALSE. The value held is already 5, so
    // listeners hear nothing.
    EXPECT_FALSE(node->set_val(5, 0));
    EXPECT_TRUE(m_changes.empty());
    EXPECT_FALSE(node->set_val(6, 0));
    EXPECT_EQ(m_changes, std::vector<std::string>{"HeldValue"});
}

TEST_F(IntegerNode, UnparsableValueLeavesZero)
{
    load(
        "<Integer Name=\"BadWritable\"><Value>five</Value></Integer>"
        "<Integer Name=\"BadConstant\"><ImposedAccessMode>RO</ImposedAccessMode><Value>5x</Value></Integer>");
    // No digit can be read from the text, so the node stays usable with 0 and the problem shows
    // only in the log.
    EXPECT_EQ(find<IInteger>("BadWritable")->get_val(0), 0);
    EXPECT_EQ(
        times_logged("Integer ('BadWritable'). Failed to parse or resolve 'Value' ('five') xml element."),
        1u);
    EXPECT_EQ(find<IInteger>("BadConstant")->get_val(0), 5) << "trailing text after the digits is ignored";
}

TEST_F(IntegerNode, BoundsDefaultToTheFullRangeAndRoundConstants)
{
    load("<Integer Name=\"NoBounds\"><Value>0</Value></Integer>"
         "<Integer Name=\"RoundedBounds\">"
         "<Value>0</Value><Min>-1.5</Min><Max>1.5</Max><Inc>2.4</Inc></Integer>"
         "<Integer Name=\"Represented\"><Value>0</Value><Representation>HexNumber</Representation>"
         "<Unit>px</Unit></Integer>");
    auto* none = find<IInteger>("NoBounds");
    EXPECT_EQ(none->min(0), k_lowest);
    EXPECT_EQ(none->max(0), k_highest);
    // The increment defaults to 1, so each integer of the range is reachable.
    EXPECT_EQ(none->inc(0), 1);
    EXPECT_EQ(none->representation(), IntRepresentation_t::PureNumber);
    EXPECT_EQ(none->unit(), "");
    // A node without a set answers false here and an error below, not an empty list.
    EXPECT_FALSE(none->has_valid_value_set());
    EXPECT_EQ(error_of(none->valid_value_set(0)), code(error::not_implemented));

    // Fractional constants go to the nearest integer and aren't cut off: -1.5 gives -2, 1.5 gives
    // 2 and the increment 2.4 gives 2.
    auto* rounded = find<IInteger>("RoundedBounds");
    EXPECT_EQ(rounded->min(0), -2);
    EXPECT_EQ(rounded->max(0), 2);
    EXPECT_EQ(rounded->inc(0), 2);
    auto* represented = find<IInteger>("Represented");
    EXPECT_EQ(represented->representation(), IntRepresentation_t::HexNumber);
    EXPECT_EQ(represented->unit(), "px");
}

TEST_F(IntegerNode, BoundLinksFollowTheLinkedNode)
{
    // The links come before the nodes they name, so they must be resolved after the whole document
    // is read. Their targets have three different types.
    load("<Integer Name=\"LinkedBounds\"><Value>5</Value><pMin>MinSource</pMin><pMax>MaxSource</pMax>"
         "<pInc>IncSource</pInc></Integer>"
         "<Integer Name=\"MinSource\"><Value>2</Value></Integer>"
         "<Float Name=\"MaxSource\"><Value>9.5</Value></Float>"
         "<Boolean Name=\"IncSource\"><Value>true</Value></Boolean>");
    auto* node = find<IInteger>("LinkedBounds");
    EXPECT_EQ(node->min(0), 2);
    // The Float's 9.5 is rounded to 10, and the Boolean true counts as the increment 1.
    EXPECT_EQ(node->max(0), 10);
    EXPECT_EQ(node->inc(0), 1);
    // 1 is below the linked minimum of 2. The same write succeeds at the end, once MinSource holds
    // 0, so the bound is read afresh and not fixed at load.
    EXPECT_EQ(node->set_val(1, 0), code(error::out_of_range));

    record_changes_of({"LinkedBounds"});
    ASSERT_FALSE(find<IInteger>("MinSource")->set_val(0, 0));
    EXPECT_EQ(m_changes, std::vector<std::string>{"LinkedBounds"}) << "a bound's change reaches the node";
    EXPECT_FALSE(node->set_val(1, 0));
}

TEST_F(IntegerNode, ValidValueSetIsSortedAndLimitedToTheBounds)
{
    // Both sets are out of order and contain one bad item, which is skipped while the rest of the
    // set stays in use.
    load("<Integer Name=\"SetWithMin\">"
         "<Value>4</Value><Min>3</Min><ValidValueSet>8;2;x;4</ValidValueSet></Integer>"
         "<Integer Name=\"SetWithoutBounds\">"
         "<Value>4</Value><ValidValueSet>8;2;;4;</ValidValueSet></Integer>");
    EXPECT_EQ(times_logged("ValidValueSet, node='Integer ('SetWithMin')'. Failed to parse integer 'x' of "
                           "ValidValueSet."),
              1u);
    // The empty item between 2 and 4 is reported, the text after the closing semicolon isn't, so
    // the count is one.
    EXPECT_EQ(times_logged("ValidValueSet, node='Integer ('SetWithoutBounds')'. Failed to parse integer '' of "
                           "ValidValueSet."),
              1u);
    EXPECT_EQ(g_logged.size(), 2u);

    auto* limited = find<IInteger>("SetWithMin");
    EXPECT_TRUE(limited->has_valid_value_set());
    // Of 2, 4 and 8, the 2 falls below Min 3 and is left out.
    EXPECT_EQ(limited->valid_value_set(0), (std::vector<std::int64_t>{4, 8}));
    EXPECT_EQ(limited->set_val(2, 0), code(error::value_not_in_set)) << "the set is checked before Min";
    EXPECT_EQ(find<IInteger>("SetWithoutBounds")->valid_value_set(0), (std::vector<std::int64_t>{2, 4, 8}));
}

TEST_F(IntegerNode, HugeBadValidValueSetLogsOneShortLinePerBadItem)
{
    // The set is 100,000 bad items of four characters, then one item of 1000 characters with no
    // separator after it: 401,000 characters and 100,001 items.
    constexpr std::size_t items = 100000;
    std::string set;
    for (std::size_t i = 0; i < items; ++i)
        set += "bad;";
    set += std::string(1000, 'y');
    load("<Integer Name=\"Flooded\"><Value>4</Value><ValidValueSet>" + set + "</ValidValueSet></Integer>");
    std::size_t text_bytes = 0;
    for (const auto& line : g_logged)
        text_bytes += line.text.size();
    EXPECT_EQ(g_logged.size(), items + 2) << "one line per bad item and one for the whole set";
    // The limit applies to the sum, an average of 400 bytes a line or about 40 million. Quoting
    // the set in each line would come to some 40 billion.
    EXPECT_LT(text_bytes, (items + 2) * 400) << "no line quotes the whole set";
    EXPECT_FALSE(find<IInteger>("Flooded")->has_valid_value_set());
}

TEST_F(IntegerNode, SetWithoutAnyParsableValueIsNoSet)
{
    load("<Integer Name=\"UnparsableSet\"><Value>4</Value><ValidValueSet>a;b</ValidValueSet></Integer>");
    // One line for each item in document order, and then one for the set as a whole.
    EXPECT_EQ(logged_texts(1),
              (std::vector<std::string>{
                  "ValidValueSet, node='Integer ('UnparsableSet')'. Failed to parse integer 'a' of "
                  "ValidValueSet.",
                  "ValidValueSet, node='Integer ('UnparsableSet')'. Failed to parse integer 'b' of "
                  "ValidValueSet.",
                  "ValidValueSet, node='Integer ('UnparsableSet')'. Failed to parse ValidValueSet 'a;b'."}));
    auto* node = find<IInteger>("UnparsableSet");
    EXPECT_FALSE(node->has_valid_value_set());
    EXPECT_EQ(error_of(node->valid_value_set(0)), code(error::not_implemented));
    // With the set dropped, writes aren't limited by it: 5 is accepted though no item allowed it.
    EXPECT_FALSE(node->set_val(5, 0));
}

// One write to a node holding 10, with Min 0, Max 100 and Inc 10. A row that expects success has
// no warning.
struct write_row {
    const char* name;
    std::int64_t value;
    std::uint32_t flags;
    error expected;
    const char* warning; // null: none
};

// The rows separate the checks. 110 is a multiple of 10 and fails only on range, and 15 is in
// range and fails only on the increment. -1 fails both and reports the range, so that check comes
// first. 1001 breaks both rules too, so the flag must skip the increment along with the limits.
const write_row k_write_rows[] = {
    {"in_range", 20, 0, error::success, nullptr},
    {"below_min", -1, 0, error::out_of_range,
     "Integer ('RangedWrite'). Failed range check for parameter value=-1. Err: Passed value is out of range "
     "of "
     "Min/Max."},
    {"above_max", 110, 0, error::out_of_range,
     "Integer ('RangedWrite'). Failed range check for parameter value=110. Err: Passed value is out of range "
     "of "
     "Min/Max."},
    {"off_increment", 15, 0, error::not_dividable_by_inc,
     "Integer ('RangedWrite'). Failed range check for parameter value=15. Err: Passed value is not dividable "
     "by the "
     "increment."},
    {"range_check_skipped", 1001, op_flags::skip_range_check, error::success, nullptr},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class IntegerWrite : public IntegerNode, public ::testing::WithParamInterface<write_row> {};

TEST_P(IntegerWrite, RefusedWriteKeepsTheValueAndWarns)
{
    load("<Integer Name=\"RangedWrite\"><Value>10</Value><Min>0</Min><Max>100</Max><Inc>10</Inc></Integer>");
    auto* node = find<IInteger>("RangedWrite");
    const auto& row = GetParam();
    const auto result = node->set_val(row.value, row.flags);
    // The value is read back, so an accepted write is also seen to have been stored.
    if (row.expected == error::success) {
        EXPECT_FALSE(result);
        EXPECT_EQ(node->get_val(0), row.value);
        EXPECT_TRUE(g_logged.empty());
        return;
    }
    // After a refusal the 10 from the document must still be there, and the single warning must
    // name the node, the value and the reason.
    EXPECT_EQ(result, code(row.expected));
    EXPECT_EQ(node->get_val(0), 10);
    EXPECT_EQ(logged_texts(2), std::vector<std::string>{row.warning});
}

INSTANTIATE_TEST_SUITE_P(All, IntegerWrite, ::testing::ValuesIn(k_write_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntegerNode, PValueFormReadsWritesAndBorrowsBounds)
{
    // An integer view of a Float: value and limits cross from one type to the other, and the
    // second node narrows the range with its own Max.
    load("<Integer Name=\"ViaPValue\"><pValue>FloatTarget</pValue></Integer>"
         "<Integer Name=\"ViaPValueOwnMax\"><pValue>FloatTarget</pValue><Max>5</Max></Integer>"
         "<Float Name=\"FloatTarget\"><Value>2.5</Value><Min>0.5</Min><Max>8.4</Max><Inc>0.5</Inc></Float>");
    auto* node = find<IInteger>("ViaPValue");
    ASSERT_NE(node, nullptr);
    // Halves round away from zero: 2.5 reads as 3 and the minimum 0.5 as 1. The maximum 8.4
    // becomes 8, which the target still accepts.
    EXPECT_EQ(node->get_val(0), 3);
    EXPECT_EQ(node->min(0), 1);
    EXPECT_EQ(node->max(0), 8);
    // An increment of 0 would be useless to a caller; the target's 0.5 appears as 1.
    EXPECT_EQ(node->inc(0), 1);
    EXPECT_FALSE(node->set_val(4, 0));
    EXPECT_EQ(find<IFloat>("FloatTarget")->get_val(0), 4.0);
    // 6 fits the target, which goes up to 8.4, so the refusal comes from the node's own Max of 5.
    EXPECT_EQ(find<IInteger>("ViaPValueOwnMax")->set_val(6, 0), code(error::out_of_range));
}

TEST_F(IntegerNode, PValueFormOffersTheTargetsSetWithinItsOwnBounds)
{
    load("<Integer Name=\"SetHolder\"><Value>4</Value><ValidValueSet>1;4;9;16</ValidValueSet></Integer>"
         "<Integer Name=\"NarrowView\"><pValue>SetHolder</pValue><Min>2</Min><Max>10</Max></Integer>"
         "<Integer Name=\"OwnSetView\">"
         "<pValue>SetHolder</pValue><ValidValueSet>16;1</ValidValueSet></Integer>");
    auto* narrow = find<IInteger>("NarrowView");
    EXPECT_TRUE(narrow->has_valid_value_set());
    // The target offers 1, 4, 9 and 16; the view's limits of 2 and 10 leave 4 and 9.
    EXPECT_EQ(narrow->valid_value_set(0), (std::vector<std::int64_t>{4, 9}));
    // 16 is in the target's set but above the view's Max, and the answer is still that of the set
    // check, not out_of_range.
    EXPECT_EQ(narrow->set_val(16, 0), code(error::value_not_in_set));
    EXPECT_FALSE(narrow->set_val(9, 0));
    // A set of the node's own replaces the target's instead of being merged with it, and is sorted
    // as well.
    EXPECT_EQ(find<IInteger>("OwnSetView")->valid_value_set(0), (std::vector<std::int64_t>{1, 16}));
}

TEST_F(IntegerNode, UnresolvedPValueIsNeverFollowed)
{
    // The same missing target in both forms, with and without a copy whose own target does exist.
    load("<Integer Name=\"DanglingPValue\"><pValue>Nowhere</pValue></Integer>"
         "<Integer Name=\"DanglingCopy\"><pValue>Nowhere</pValue><pValueCopy>Target</pValueCopy></Integer>"
         "<Integer Name=\"Target\"><Value>1</Value></Integer>");
    EXPECT_EQ(times_logged(
                  "Integer ('DanglingPValue'). Failed to parse or resolve 'pValue' ('Nowhere') xml element."),
              1u);
    // This form's message leaves out the name that failed, unlike the plain pValue form above.
    EXPECT_EQ(times_logged("Integer ('DanglingCopy'). Failed to parse or resolve 'pValue' xml element."), 1u);
    for (const char* name : {"DanglingPValue", "DanglingCopy"}) {
        SCOPED_TRACE(name);
        auto* node = find<IInteger>(name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(error_of(node->get_val(0)), code(error::not_implemented));
        EXPECT_EQ(node->set_val(1, 0), code(error::not_implemented));
        EXPECT_EQ(error_of(node->inc(0)), code(error::not_implemented));
        EXPECT_FALSE(node->has_valid_value_set());
        EXPECT_EQ(error_of(node->valid_value_set(0)), code(error::not_implemented));
        // The access mode gives no hint of the broken link: it stays RW while reads and writes
        // answer not_implemented.
        EXPECT_EQ(node->access_mode(), Access_t::RW);
        // An unresolved name must not leave an entry here, or a walk over the connections would
        // meet a node that doesn't exist.
        EXPECT_TRUE(node->connected_nodes().empty());
    }
    EXPECT_EQ(error_of(find<IInteger>("DanglingPValue")->min(0)), code(error::not_implemented));
    EXPECT_EQ(error_of(find<IInteger>("DanglingPValue")->max(0)), code(error::not_implemented));
    EXPECT_EQ(find<IInteger>("Target")->get_val(0), 1) << "the copy is never written without its pValue";
}

// One copy stands before the pValue and one after it, so the order of writing can be observed. The
// third names nothing. The limits are -5 to 50 for Primary, -2 to 100 for CopyA, and only an upper
// 40 for CopyB.
constexpr const char* k_copy_document = R"(
<Integer Name="CopyWriter"><pValueCopy>CopyA</pValueCopy><pValue>Primary</pValue>
  <pValueCopy>CopyB</pValueCopy>
  <pValueCopy>Nowhere</pValueCopy></Integer>
<Integer Name="Primary"><Value>0</Value><Min>-5</Min><Max>50</Max></Integer>
<Integer Name="CopyA"><Value>0</Value><Min>-2</Min><Max>100</Max></Integer>
<Integer Name="CopyB"><Value>0</Value><Max>40</Max></Integer>
)";

TEST_F(IntegerNode, PValueCopyWritesEveryCopyInDocumentOrder)
{
    load(k_copy_document);
    // The unresolved copy costs one warning and is then left out; the writes below succeed without
    // it.
    EXPECT_EQ(times_logged("Integer ('CopyWriter'). Failed to parse or resolve 'pValueCopy' xml element."),
              1u);
    record_changes_of({"Primary", "CopyA", "CopyB"});
    auto* writer = find<IInteger>("CopyWriter");
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(writer->set_val(7, 0));
    // The order of the elements counts, not their kind: the pValue isn't written first.
    EXPECT_EQ(m_changes, (std::vector<std::string>{"CopyA", "Primary", "CopyB"}));
    for (const char* name : {"Primary", "CopyA", "CopyB"})
        EXPECT_EQ(find<IInteger>(name)->get_val(0), 7) << name;
    EXPECT_EQ(writer->get_val(0), 7);
}

TEST_F(IntegerNode, PValueCopyBoundsAreWhatEveryCopyAccepts)
{
    load(k_copy_document);
    auto* writer = find<IInteger>("CopyWriter");
    // The ranges are intersected: the greatest of -5 and -2 below, the least of 50, 100 and 40
    // above.
    EXPECT_EQ(writer->min(0), -2) << "the greatest minimum; CopyB has none of its own";
    EXPECT_EQ(writer->max(0), 40) << "the least maximum";
    // 45 suits Primary and CopyA but not CopyB. Primary comes before CopyB in the order, so its
    // unchanged 0 shows that the joint range is checked before it is written.
    EXPECT_EQ(writer->set_val(45, 0), code(error::out_of_range));
    EXPECT_EQ(writer->set_val(-3, 0), code(error::out_of_range));
    EXPECT_EQ(find<IInteger>("Primary")->get_val(0), 0);
    // The flags reach every copy, so none of them checks its range either.
    EXPECT_FALSE(writer->set_val(45, op_flags::skip_range_check));
    // 45 is above CopyB's own Max of 40, so it can only have arrived with the flag.
    EXPECT_EQ(find<IInteger>("CopyB")->get_val(0), 45);
}

TEST_F(IntegerNode, PValueCopyStopsAtTheFirstRefusal)
{
    // The read-only pValue stands between two writable copies, which shows what happens before and
    // after the refusal.
    load("<Integer Name=\"StoppedWriter\"><pValueCopy>FirstCopy</pValueCopy><pValue>ReadOnlyPrimary</pValue>"
         "<pValueCopy>NeverWritten</pValueCopy></Integer>"
         "<Integer Name=\"FirstCopy\"><Value>0</Value></Integer>"
         "<Integer Name=\"ReadOnlyPrimary\">"
         "<ImposedAccessMode>RO</ImposedAccessMode><Value>0</Value></Integer>"
         "<Integer Name=\"NeverWritten\"><Value>0</Value></Integer>");
    auto* writer = find<IInteger>("StoppedWriter");
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->access_mode(), Access_t::RO) << "adopted from its pValue";
    EXPECT_EQ(writer->set_val(3, 0), code(error::access_denied));
    // The flag gets past the access check, but the constant behind the pValue refuses by itself,
    // with the same code.
    EXPECT_EQ(writer->set_val(3, op_flags::skip_access_check), code(error::access_denied));
    // Nothing is rolled back: a failed write can leave the targets before the refusing one changed
    // and those after it untouched.
    EXPECT_EQ(find<IInteger>("FirstCopy")->get_val(0), 3);
    EXPECT_EQ(find<IInteger>("NeverWritten")->get_val(0), 0);
}

} // namespace
