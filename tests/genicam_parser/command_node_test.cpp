/*
 * Checks how a command is executed and when it counts as done. Executing writes the command value
 * to the target, which is either the command's own Value or the node named by pValue, and the
 * command is done once the target no longer holds that value. The tests follow this cycle for both
 * forms, then check the rounding of the command value. The last ones make sure that a command that
 * is unavailable, unreadable or incomplete gives an error and never a done state.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class CommandNode : public GenICamDocTest {
protected:
    // Returns a reference so that tests can call the command directly; the name must belong to a
    // command in the loaded body.
    ICommand& command(std::string_view name)
    {
        auto* node = find<ICommand>(name);
        EXPECT_NE(node, nullptr) << name;
        return *node;
    }
};

TEST_F(CommandNode, ValueFormIsNotDoneAfterExecuteUntilTheTargetChanges)
{
    load("<Command Name=\"Start\"><Value>0</Value><CommandValue>1</CommandValue>"
         "<PollingTime>10</PollingTime></Command>");
    auto& start = command("Start");
    record_changes_of({"Start"});
    // The target holds 0 and the command value is 1, so the command counts as done even before its
    // first run.
    EXPECT_EQ(start.is_done(0), true);
    ASSERT_FALSE(start.execute(0));
    EXPECT_EQ(start.is_done(0), false);
    EXPECT_EQ(m_changes.size(), 1u);
    // The target already holds 1, so the write changes nothing and no second notification may
    // follow.
    ASSERT_FALSE(start.execute(0));
    EXPECT_EQ(m_changes.size(), 1u) << "a second execute changes nothing";
    EXPECT_EQ(start.polling_time(), 10u);
}

TEST_F(CommandNode, PValueFormWritesTheTargetAndIsDoneWhenItClears)
{
    // The command value is itself read from a node here: executing copies the 5 from Code to
    // Trigger. Clearing Trigger to 0 makes the two differ again, which is what done means.
    load("<Integer Name=\"Trigger\"><Value>0</Value></Integer>"
         "<Integer Name=\"Code\"><Value>5</Value></Integer>"
         "<Command Name=\"Fire\"><pValue>Trigger</pValue><pCommandValue>Code</pCommandValue></Command>");
    auto& fire = command("Fire");
    auto* trigger = find<IInteger>("Trigger");
    ASSERT_FALSE(fire.execute(0));
    EXPECT_EQ(trigger->get_val(0), 5);
    EXPECT_EQ(fire.is_done(0), false);
    ASSERT_FALSE(trigger->set_val(0, 0)); // the device clears it
    EXPECT_EQ(fire.is_done(0), true);
}

struct command_value_case {
    const char* name;
    const char* text;
    std::int64_t written;
};

// The two half cases tell the rounding modes apart: rounding to even would give 2 and -2, and
// truncation the same, whereas the expected results are 3 and -3.
const command_value_case k_command_values[] = {
    {"integer", "7", 7},
    {"hex", "0x10", 16},
    {"half_rounds_up", "2.5", 3},
    {"negative_half_rounds_away_from_zero", "-2.5", -3},
};

// Keeps the fixture's helpers and adds the parameter, so the cases can run through TEST_P.
class CommandValue : public CommandNode, public ::testing::WithParamInterface<command_value_case> {};

TEST_P(CommandValue, IsRoundedToAnInteger)
{
    load(std::string("<Integer Name=\"Target\"><Value>0</Value></Integer>"
                     "<Command Name=\"Run\"><pValue>Target</pValue><CommandValue>") +
         GetParam().text + "</CommandValue></Command>");
    ASSERT_FALSE(command("Run").execute(0));
    EXPECT_EQ(find<IInteger>("Target")->get_val(0), GetParam().written);
}

// The case name becomes part of the test name, so it must be unique in the table and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, CommandValue, ::testing::ValuesIn(k_command_values),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandNode, UnavailableOrUnreadableCommandReportsTheError)
{
    // Hidden fails through its own availability, BadCode through its command value, which sits in
    // a write-only node and cannot be read. Without that value there is nothing to write and
    // nothing to compare the target with.
    load("<Boolean Name=\"No\"><Value>false</Value></Boolean>"
         "<Command Name=\"Hidden\"><Value>0</Value><CommandValue>1</CommandValue>"
         "<pIsAvailable>No</pIsAvailable></Command>"
         "<Integer Name=\"WriteOnly\"><ImposedAccessMode>WO</ImposedAccessMode><Value>0</Value></Integer>"
         "<Command Name=\"BadCode\"><Value>0</Value><pCommandValue>WriteOnly</pCommandValue></Command>");
    EXPECT_EQ(command("Hidden").execute(0), code(error::node_not_available));
    EXPECT_EQ(error_of(command("Hidden").is_done(0)), code(error::node_not_available))
        << "a command whose state cannot be read is not reported done";
    EXPECT_EQ(command("BadCode").execute(0), code(error::access_denied));
    EXPECT_EQ(error_of(command("BadCode").is_done(0)), code(error::access_denied));
}

TEST_F(CommandNode, MissingPartsAnswerNotImplemented)
{
    load("<Command Name=\"NoCode\"><Value>0</Value></Command>"
         "<Command Name=\"NoTarget\"><pValue>Nowhere</pValue><CommandValue>1</CommandValue></Command>"
         "<Command Name=\"BadValue\"><Value>x</Value><CommandValue>1</CommandValue></Command>");
    EXPECT_EQ(command("NoCode").execute(0), code(error::not_implemented));
    EXPECT_EQ(error_of(command("NoCode").is_done(0)), code(error::not_implemented));
    EXPECT_EQ(command("NoTarget").execute(0), code(error::not_implemented));
    EXPECT_EQ(error_of(command("NoTarget").is_done(0)), code(error::not_implemented));
    // Both execute and is_done have run on this command by now, yet the message may stand in the
    // log only once.
    EXPECT_EQ(times_logged("Command ('NoCode'). Failed to parse contents of 'CommandValue'/'pCommandValue' xml node."),
              1u);
    EXPECT_EQ(times_logged("Command ('NoTarget'). Failed to parse/resolve contents of 'pValue' xml node."), 1u);
    // Nothing is called on BadValue, so this message has to come from loading alone.
    EXPECT_EQ(times_logged("Command ('BadValue'). Failed to parse contents of 'Value' xml node."), 1u);
}

} // namespace
