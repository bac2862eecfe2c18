/*
 * Loads small XML documents, looks up float nodes by name and reads or writes them through IFloat,
 * then compares values, error codes and logged texts. Loading comes first, because the lookups
 * work on the nodes it creates. Some nodes hold their own value, while others forward to a target
 * through pValue, and there the tests look at both ends: what the float reports and what the
 * target holds afterwards. The tolerance cases run from a table, one test per row.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class FloatNode : public GenICamDocTest {};

struct tolerance_row {
    const char* name;
    double value;
    bool accepted;
};

// The rows place the allowed excess between 9e-6 and 2e-5 on both sides of the range -10 to 10. A
// tolerance scaled by the bound would fail them: 1e-5 times 10 is 1e-4, which would let 2e-5
// through.
const tolerance_row k_tolerance_rows[] = {
    {"max_plus_9e-6_accepted", 10.0 + 9e-6, true},
    {"max_plus_2e-5_refused", 10.0 + 2e-5, false},
    {"min_minus_9e-6_accepted", -10.0 - 9e-6, true},
    {"min_minus_2e-5_refused", -10.0 - 2e-5, false},
    {"inside", 3.25, true},
};

class FloatTolerance : public FloatNode, public ::testing::WithParamInterface<tolerance_row> {};

TEST_P(FloatTolerance, BoundsAllowAnAbsoluteToleranceAndStoreTheValueAsGiven)
{
    load("<Float Name=\"Tolerant\"><Value>0</Value><Min>-10</Min><Max>10</Max></Float>");
    auto* node = find<IFloat>("Tolerant");
    ASSERT_NE(node, nullptr);
    const auto& row = GetParam();
    if (row.accepted) {
        EXPECT_FALSE(node->set_val(row.value, 0));
        // The value must come back unclamped: 10.000009 is read as 10.000009, not as the bound 10.
        EXPECT_EQ(node->get_val(0), row.value);
        return;
    }
    EXPECT_EQ(node->set_val(row.value, 0), code(error::out_of_range));
    // A refused write leaves the initial 0 in place and logs exactly one text.
    EXPECT_EQ(node->get_val(0), 0.0);
    EXPECT_EQ(logged_texts(2).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, FloatTolerance, ::testing::ValuesIn(k_tolerance_rows), [](const auto& info) {
    std::string name = info.param.name;
    // GoogleTest accepts only letters, digits and underscores in parameter names, so
    // max_plus_9e-6_accepted becomes max_plus_9e_6_accepted.
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

TEST_F(FloatNode, RefusedWriteWarnsWithValueAndMessage)
{
    load("<Float Name=\"Gain\"><Value>1</Value><Max>4</Max></Float>");
    EXPECT_EQ(find<IFloat>("Gain")->set_val(5.5, 0), code(error::out_of_range));
    EXPECT_EQ(logged_texts(2),
              std::vector<std::string>{"Float ('Gain'). Failed range check for parameter value=5.5. "
                                       "Err: Passed value is out of range of Min/Max."});
}

TEST_F(FloatNode, NaNPassesTheRangeCheckAndCountsAsAChange)
{
    load("<Float Name=\"TakesNaN\"><Value>1</Value><Min>0</Min><Max>2</Max></Float>");
    record_changes_of({"TakesNaN"});
    auto* node = find<IFloat>("TakesNaN");
    // Ordered comparisons with NaN are false, so it is neither below Min nor above Max and the
    // write succeeds.
    EXPECT_FALSE(node->set_val(std::nan(""), 0));
    ASSERT_TRUE(node->get_val(0).has_value());
    EXPECT_TRUE(std::isnan(*node->get_val(0)));
    EXPECT_FALSE(node->set_val(std::nan(""), 0));
    EXPECT_EQ(m_changes.size(), 2u) << "NaN never equals the held value";
    EXPECT_FALSE(node->set_val(1.5, 0));
    EXPECT_FALSE(node->set_val(1.5, 0));
    // The two NaN writes gave two changes, the first 1.5 the third; the repeated 1.5 equals the
    // held value and adds none.
    EXPECT_EQ(m_changes.size(), 3u);
}

TEST_F(FloatNode, ConstantAnswersWithoutAccessCheck)
{
    load("<Boolean Name=\"Off\"><Value>false</Value></Boolean>"
         "<Float Name=\"ConstantUnimplemented\"><ImposedAccessMode>RO</ImposedAccessMode>"
         "<pIsImplemented>Off</pIsImplemented><Value>1.25</Value></Float>"
         "<Float Name=\"WritableUnimplemented\">"
         "<pIsImplemented>Off</pIsImplemented><Value>1.25</Value></Float>");
    auto* constant = find<IFloat>("ConstantUnimplemented");
    // A fixed Value with the imposed mode RO makes a constant, which answers although
    // pIsImplemented is false.
    EXPECT_EQ(constant->get_val(0), 1.25);
    // Skipping the access check does not make a constant writable.
    EXPECT_EQ(constant->set_val(1.0, op_flags::skip_access_check), code(error::access_denied));
    // Same node without the imposed RO: now the false pIsImplemented decides and the read fails.
    EXPECT_EQ(error_of(find<IFloat>("WritableUnimplemented")->get_val(0)), code(error::node_not_implemented));
}

TEST_F(FloatNode, BoundsAndTexts)
{
    load("<Float Name=\"NoBounds\"><Value>0</Value></Float>"
         "<Float Name=\"IntegerBounds\"><Value>0</Value><Min>3</Min><Max>0x10</Max><Inc>2</Inc>"
         "<Representation>Logarithmic</Representation><Unit>dB</Unit><DisplayNotation>Scientific</"
         "DisplayNotation>"
         "<DisplayPrecision>3</DisplayPrecision></Float>");
    auto* none = find<IFloat>("NoBounds");
    // lowest() is the most negative double; numeric_limits<double>::min() would be the smallest
    // positive normal one.
    EXPECT_EQ(none->min(0), std::numeric_limits<double>::lowest());
    EXPECT_EQ(none->max(0), std::numeric_limits<double>::max());
    EXPECT_EQ(error_of(none->inc(0)), code(error::not_implemented));
    EXPECT_EQ(none->representation(), FloatRepresentation_t::PureNumber);
    EXPECT_EQ(none->display_notation(), DisplayNotation_t::Automatic);
    EXPECT_EQ(none->display_precision(), 6);
    EXPECT_FALSE(none->has_valid_value_set());
    EXPECT_EQ(error_of(none->valid_value_set(0)), code(error::not_implemented));

    // Float bounds may be written as integers, hex included: 0x10 reads as 16.0.
    auto* bounded = find<IFloat>("IntegerBounds");
    EXPECT_EQ(bounded->min(0), 3.0);
    EXPECT_EQ(bounded->max(0), 16.0);
    EXPECT_EQ(bounded->inc(0), 2.0);
    EXPECT_EQ(bounded->representation(), FloatRepresentation_t::Logarithmic);
    EXPECT_EQ(bounded->unit(), "dB");
    EXPECT_EQ(bounded->display_notation(), DisplayNotation_t::Scientific);
    EXPECT_EQ(bounded->display_precision(), 3);
    // 3.3 is no multiple of the increment 2 above Min 3, yet it is accepted because it lies
    // between 3 and 16.
    EXPECT_FALSE(bounded->set_val(3.3, 0)) << "floats have no increment check";
}

TEST_F(FloatNode, PValueOnIntegerBorrowsItsBoundsAndTruncatesWrites)
{
    load("<Float Name=\"OverInteger\"><pValue>IntTarget</pValue></Float>"
         "<Integer Name=\"IntTarget\"><Value>1</Value><Min>0</Min><Max>9</Max>"
         "<ValidValueSet>0;2;5;9</ValidValueSet></Integer>"
         "<Float Name=\"LinkedMin\"><pValue>IntTarget</pValue><pMin>MinSource</pMin></Float>"
         "<Float Name=\"MinSource\"><Value>2.5</Value></Float>");
    auto* node = find<IFloat>("OverInteger");
    ASSERT_NE(node, nullptr);
    // The float has no bounds of its own, so min, max and increment come from the integer behind
    // pValue.
    EXPECT_EQ(node->min(0), 0.0);
    EXPECT_EQ(node->max(0), 9.0);
    EXPECT_EQ(node->inc(0), 1.0);
    // 2.9 is cut to 2, which is in the valid set 0;2;5;9. Rounding would give 3, which is not in
    // it.
    EXPECT_FALSE(node->set_val(2.9, 0));
    EXPECT_EQ(find<IInteger>("IntTarget")->get_val(0), 2);
    // Reading goes through the target too, so the fraction is lost.
    EXPECT_EQ(node->get_val(0), 2.0);
    EXPECT_TRUE(node->has_valid_value_set());
    EXPECT_EQ(node->valid_value_set(0), (std::vector<double>{0.0, 2.0, 5.0, 9.0}));
    auto* linked = find<IFloat>("LinkedMin");
    // The float's own pMin wins over the 0 borrowed from the integer.
    EXPECT_EQ(linked->min(0), 2.5);
    // The borrowed set is filtered by the float's own range: with a minimum of 2.5, the entries 0
    // and 2 drop out.
    EXPECT_EQ(linked->valid_value_set(0), (std::vector<double>{5.0, 9.0}));
    // The integer itself would take 2, but the float's minimum of 2.5 refuses it first.
    EXPECT_EQ(linked->set_val(2.0, 0), code(error::out_of_range));
}

TEST_F(FloatNode, PValueCopyChildrenOfAFloatHaveNoEffect)
{
    load("<Float Name=\"WithCopy\"><pValue>Primary</pValue><pValueCopy>Copy</pValueCopy></Float>"
         "<Float Name=\"Primary\"><Value>0</Value></Float><Float Name=\"Copy\"><Value>0</Value></Float>");
    // The write succeeds and reaches Primary; had the copy been followed, Copy would also read 1.5
    // instead of its initial 0.
    EXPECT_FALSE(find<IFloat>("WithCopy")->set_val(1.5, 0));
    EXPECT_EQ(find<IFloat>("Primary")->get_val(0), 1.5);
    EXPECT_EQ(find<IFloat>("Copy")->get_val(0), 0.0);
}

TEST_F(FloatNode, UnresolvedPValueIsNeverFollowed)
{
    load("<Float Name=\"DanglingFloat\"><pValue>Nowhere</pValue></Float>");
    EXPECT_EQ(times_logged("Float ('DanglingFloat'). Failed to parse or resolve 'pValue' xml element."), 1u);
    auto* node = find<IFloat>("DanglingFloat");
    // The node still exists after the failed link, so callers can find it and get error codes from
    // it rather than a null pointer.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(error_of(node->get_val(0)), code(error::not_implemented));
    EXPECT_EQ(node->set_val(1.0, 0), code(error::not_implemented));
    EXPECT_EQ(error_of(node->min(0)), code(error::not_implemented));
    EXPECT_EQ(error_of(node->max(0)), code(error::not_implemented));
    EXPECT_EQ(error_of(node->inc(0)), code(error::not_implemented));
    EXPECT_FALSE(node->has_valid_value_set());
    EXPECT_EQ(error_of(node->valid_value_set(0)), code(error::not_implemented));
}

TEST_F(FloatNode, UnparsableValueLeavesZero)
{
    load(
        "<Float Name=\"BadFloat\"><Value>one</Value></Float>"
        "<Float Name=\"BadConstantFloat\"><ImposedAccessMode>RO</ImposedAccessMode><Value>x</Value></Float>");
    // A bad text does not turn the read into an error; it succeeds with 0.0.
    EXPECT_EQ(find<IFloat>("BadFloat")->get_val(0), 0.0);
    EXPECT_EQ(find<IFloat>("BadConstantFloat")->get_val(0), 0.0);
    // The two kinds word the failure differently: the writable node logs "parse or resolve", the
    // constant only "parse". Each text is counted by its own wording.
    EXPECT_EQ(times_logged("Float ('BadFloat'). Failed to parse or resolve 'Value' xml element."), 1u);
    EXPECT_EQ(times_logged("Float ('BadConstantFloat'). Failed to parse 'Value' xml element."), 1u);
}

} // namespace
