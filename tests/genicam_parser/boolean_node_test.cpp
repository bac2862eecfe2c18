/*
 * Tests Boolean nodes loaded from small XML snippets, both with a Value of their own and with a
 * pValue that refers to another node. Each test loads its snippet first, finds nodes by name and
 * then checks reads, writes, announced changes or logged messages. A write returns an error code
 * that converts to false on success, so EXPECT_FALSE around set_val means that the write worked. A
 * read yields either a value or an error, which error_of extracts.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class BooleanNode : public GenICamDocTest {};

TEST_F(BooleanNode, ValueFormStoresOnAndOffValues)
{
    load("<Boolean Name=\"FiveOrSeven\">"
         "<Value>true</Value><OnValue>5</OnValue><OffValue>7</OffValue></Boolean>"
         "<Integer Name=\"ReadsFlag\"><pValue>FiveOrSeven</pValue></Integer>");
    // Must come before the first write, since the test compares the full list of recorded changes.
    record_changes_of({"FiveOrSeven", "ReadsFlag"});
    auto* flag = find<IBoolean>("FiveOrSeven");
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->get_val(0), true);
    EXPECT_EQ(find<IInteger>("ReadsFlag")->get_val(0), 1) << "read as a number, a Boolean is 0 or 1";

    EXPECT_FALSE(flag->set_val(false, 0));
    EXPECT_EQ(flag->get_val(0), false);
    // ReadsFlag is announced as well, after the Boolean, because its pValue depends on it.
    EXPECT_EQ(m_changes, (std::vector<std::string>{"FiveOrSeven", "ReadsFlag"}));
    EXPECT_FALSE(flag->set_val(false, 0));
    EXPECT_EQ(m_changes.size(), 2u) << "an unchanged value announces nothing";
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(BooleanNode, UnparsableValueLogsAndReadsTheDefaultOff)
{
    load("<Boolean Name=\"SaysYes\"><Value>yes</Value></Boolean>");
    EXPECT_EQ(find<IBoolean>("SaysYes")->get_val(0), false);
    // Exactly one message: the held value falls back to 0, which matches the default OffValue, so
    // the read itself has nothing to complain about.
    EXPECT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(times_logged("Boolean ('SaysYes'). Failed to parse or resolve 'Value' xml element."), 1u);
}

TEST_F(BooleanNode, HeldValueNeitherOnNorOffIsLoggedAndReadAsNonZero)
{
    load(
        "<Boolean Name=\"OddHolder\"><Value>yes</Value><OnValue>2</OnValue><OffValue>3</OffValue></Boolean>");
    // The unparsable Value leaves 0, which is neither OnValue nor OffValue.
    EXPECT_EQ(find<IBoolean>("OddHolder")->get_val(0), false);
    // A number matching neither value is read as "not zero", so 0 gives false here, while the 2 in
    // the pValue table below gives true.
    EXPECT_EQ(times_logged("Boolean ('OddHolder'). Invalid floating_value contents=0."), 1u);
}

TEST_F(BooleanNode, EqualOnAndOffValuesAlwaysReadTrue)
{
    // Both states are stored as 4. Writing false therefore succeeds but stores 4 again, and the
    // match with OnValue decides the read.
    load("<Boolean Name=\"AlwaysOn\">"
         "<Value>false</Value><OnValue>4</OnValue><OffValue>4</OffValue></Boolean>");
    auto* flag = find<IBoolean>("AlwaysOn");
    EXPECT_EQ(flag->get_val(0), true);
    EXPECT_FALSE(flag->set_val(false, 0));
    EXPECT_EQ(flag->get_val(0), true);
}

struct pvalue_read_row {
    const char* name;
    const char* target; // element holding the value read through pValue
    bool expected;
    const char* message; // null: nothing logged
};

// No OnValue or OffValue is given, so 1 means on and 0 means off. Float targets are rounded first:
// 0.6 becomes 1 and 0.4 becomes 0. A 2 matches neither, which logs a message and reads as true.
const pvalue_read_row k_pvalue_reads[] = {
    {"on_value", "<Integer Name=\"Held\"><Value>1</Value></Integer>", true, nullptr},
    {"off_value", "<Integer Name=\"Held\"><Value>0</Value></Integer>", false, nullptr},
    {"other_value_is_non_zero", "<Integer Name=\"Held\"><Value>2</Value></Integer>", true,
     "Boolean ('ThroughPValue'). Invalid value for boolean of: '2' ."},
    {"float_rounds_to_on", "<Float Name=\"Held\"><Value>0.6</Value></Float>", true, nullptr},
    {"float_rounds_to_off", "<Float Name=\"Held\"><Value>0.4</Value></Float>", false, nullptr},
};

class BooleanPValueRead : public BooleanNode, public ::testing::WithParamInterface<pvalue_read_row> {};

TEST_P(BooleanPValueRead, ReadsTheTargetAsAnInteger)
{
    // The target is placed after the Boolean, so the reference also has to resolve to an element
    // that comes later in the document.
    load(std::string("<Boolean Name=\"ThroughPValue\"><pValue>Held</pValue></Boolean>") + GetParam().target);
    auto* flag = find<IBoolean>("ThroughPValue");
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->get_val(0), GetParam().expected);
    if (GetParam().message == nullptr)
        EXPECT_TRUE(g_logged.empty());
    else
        EXPECT_EQ(logged_texts(1), std::vector<std::string>{GetParam().message});
}

INSTANTIATE_TEST_SUITE_P(All, BooleanPValueRead, ::testing::ValuesIn(k_pvalue_reads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BooleanNode, PValueFormWritesOnOrOffValueIntoTheTarget)
{
    // The target starts at -1, the OffValue, so the first read is false. Writing true stores the
    // OnValue, and hexadecimal 0x10 arrives in the target as 16.
    load("<Boolean Name=\"Switch\"><pValue>SwitchRegister</pValue><OnValue>0x10</OnValue>"
         "<OffValue>-1</OffValue></Boolean>"
         "<Integer Name=\"SwitchRegister\"><Value>-1</Value></Integer>");
    record_changes_of({"Switch"});
    auto* flag = find<IBoolean>("Switch");
    EXPECT_EQ(flag->get_val(0), false);
    EXPECT_FALSE(flag->set_val(true, 0));
    EXPECT_EQ(find<IInteger>("SwitchRegister")->get_val(0), 16);
    EXPECT_EQ(flag->get_val(0), true);
    EXPECT_EQ(m_changes, std::vector<std::string>{"Switch"}) << "a change of the target reaches the Boolean";
}

TEST_F(BooleanNode, PValueFormPassesTargetErrorsAndAdoptsItsAccessMode)
{
    // None of the three Booleans with a pValue sets an access mode itself, so each restriction
    // seen below comes from its target. UnavailableTarget takes its availability from the Boolean
    // named Off, which reads false.
    load(
        "<Boolean Name=\"OverReadOnly\"><pValue>ReadOnlyTarget</pValue></Boolean>"
        "<Integer Name=\"ReadOnlyTarget\"><ImposedAccessMode>RO</ImposedAccessMode><Value>1</Value></Integer>"
        "<Boolean Name=\"OverWriteOnly\"><pValue>WriteOnlyTarget</pValue></Boolean>"
        "<Integer Name=\"WriteOnlyTarget\">"
        "<ImposedAccessMode>WO</ImposedAccessMode><Value>1</Value></Integer>"
        "<Boolean Name=\"OverUnavailable\"><pValue>UnavailableTarget</pValue></Boolean>"
        "<Integer Name=\"UnavailableTarget\"><pIsAvailable>Off</pIsAvailable><Value>1</Value></Integer>"
        "<Boolean Name=\"Off\"><Value>false</Value></Boolean>");
    auto* over_read_only = find<IBoolean>("OverReadOnly");
    EXPECT_EQ(over_read_only->access_mode(), Access_t::RO);
    EXPECT_EQ(over_read_only->set_val(false, 0), code(error::access_denied));
    EXPECT_EQ(over_read_only->set_val(false, op_flags::skip_access_check), code(error::access_denied))
        << "the constant target refuses it itself";
    auto* over_write_only = find<IBoolean>("OverWriteOnly");
    EXPECT_EQ(error_of(over_write_only->get_val(0)), code(error::access_denied));
    // With the check skipped, the read gets through to the target's 1, which is the default
    // OnValue and so gives true.
    EXPECT_EQ(over_write_only->get_val(op_flags::skip_access_check), true)
        << "the flags reach the target too";
    EXPECT_EQ(error_of(find<IBoolean>("OverUnavailable")->get_val(0)), code(error::node_not_available))
        << "the target's own refusal";
}

TEST_F(BooleanNode, UnresolvedPValueIsNeverFollowed)
{
    load("<Boolean Name=\"DanglingBoolean\"><pValue>Nowhere</pValue></Boolean>");
    // The failure is logged during loading, before any access. The node still exists and can be
    // found, but reading and writing both report not_implemented.
    EXPECT_EQ(times_logged("Boolean ('DanglingBoolean'). Failed to parse or resolve 'pValue' xml element."),
              1u);
    auto* flag = find<IBoolean>("DanglingBoolean");
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(error_of(flag->get_val(0)), code(error::not_implemented));
    EXPECT_EQ(flag->set_val(true, 0), code(error::not_implemented));
}

} // namespace
