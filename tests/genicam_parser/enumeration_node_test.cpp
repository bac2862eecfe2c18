/*
 * Checks how an enumeration maps its current number to an entry and back. Reading takes the number
 * from the enumeration's own Value or from the node behind pValue and looks for the entry with
 * that value; selecting checks the entry's availability and writes its value the same way. The
 * tests build their entries with one small helper and cover duplicate and malformed values, the
 * search for the nearest entry, notifications and numbers that no entry has.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class EnumerationNode : public GenICamDocTest {
protected:
    // The name must belong to an enumeration in the loaded body, since the caller gets a
    // reference.
    IEnumeration& enumeration(std::string_view name)
    {
        auto* node = find<IEnumeration>(name);
        EXPECT_NE(node, nullptr) << name;
        return *node;
    }
};

// Builds the XML of one entry. The extra text goes in unescaped after Value, so it can carry whole
// child elements, and its absence leaves just the value.
std::string entry(std::string_view name, std::string_view value, std::string_view extra = {})
{
    return fmt::format("<EnumEntry Name=\"{}\"><Value>{}</Value>{}</EnumEntry>", name, value, extra);
}

TEST_F(EnumerationNode, EntriesMapValuesToNamesAndTheEarlierDuplicateWins)
{
    load("<Enumeration Name=\"Mode\"><Value>2</Value>" + entry("Off", "0") + entry("On", "0x2") +
         entry("AlsoOn", "2") + entry("Broken", "ten") + "<PollingTime>50</PollingTime></Enumeration>");
    auto& mode = enumeration("Mode");
    ASSERT_EQ(mode.entries().size(), 4u);
    EXPECT_EQ(mode.entries()[1]->index(), 1u);
    EXPECT_EQ(mode.entries()[1]->node_type(), NodeType_t::EnumEntry);
    // The typed argument picks the search by value rather than by name. On and AlsoOn both have
    // the value 2, once written in hex, and the first in document order is found.
    EXPECT_EQ(mode.find_entry(std::int64_t{2})->name(), "On");
    // The duplicate is still reachable by name; it loses only the search by value.
    EXPECT_EQ(mode.find_entry("AlsoOn")->value(), 2);
    EXPECT_EQ(mode.find_entry("Missing"), nullptr);
    EXPECT_EQ(mode.find_entry(std::int64_t{7}), nullptr);
    const auto selected = mode.get_selected_entry(0);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ((*selected)->name(), "On");
    EXPECT_EQ(mode.get_int_val(0), 2);
    EXPECT_EQ(mode.polling_time(), 50u);
    // A Value that is not a number leaves the entry in place with the value 0 and logs the
    // problem, so the entry count above is still 4.
    EXPECT_EQ(mode.find_entry("Broken")->value(), 0);
    EXPECT_EQ(times_logged("EnumEntry ('Broken'). Failed to parse 'Value' xml node."), 1u);
    // This lets several enumerations in one document use the same entry names; an entry is reached
    // only through its enumeration.
    EXPECT_EQ(m_doc->find_node("On"), nullptr) << "entries are not in the document's name index";
}

// A null expected name stands for a search that must find no entry.
struct nearest_case {
    const char* name;
    double value;
    const char* expected; // null: no entry
};

// Entries: A NumericValue 1.0, B NumericValue 3.0, C Value 5 without NumericValue.
const nearest_case k_nearest[] = {
    {"tie_takes_the_earlier", 2.0, "A"},
    {"numeric_value_counts", 2.9, "B"},
    {"value_when_no_numeric_value", 4.6, "C"},
    {"far_below", -1e300, "A"},
    {"nan_finds_nothing", std::numeric_limits<double>::quiet_NaN(), nullptr},
};

class NearestEntry : public EnumerationNode, public ::testing::WithParamInterface<nearest_case> {};

// The value 2.0 is 1.0 away from both A and B, so the earlier one wins. At 2.9 the NumericValue of
// B is 0.1 away, whereas comparing the plain values 10, 30 and 5 would have picked C. At 4.6 C is
// nearest through its Value, 0.4 away. NaN compares false with everything, so no entry is ever
// nearer than another.
TEST_P(NearestEntry, ComparesNumericValueOrValue)
{
    const auto& c = GetParam();
    load("<Enumeration Name=\"Gains\"><Value>10</Value>" + entry("A", "10", "<NumericValue>1.0</NumericValue>") +
         entry("B", "30", "<NumericValue>3.0</NumericValue>") + entry("C", "5") + "</Enumeration>");
    IEnumEntry* nearest = enumeration("Gains").find_nearest_entry(c.value);
    if (c.expected == nullptr) {
        EXPECT_EQ(nearest, nullptr);
        // Leaves early, because there is no entry whose name could be compared.
        return;
    }
    ASSERT_NE(nearest, nullptr);
    EXPECT_EQ(nearest->name(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, NearestEntry, ::testing::ValuesIn(k_nearest),
                         [](const auto& info) { return std::string(info.param.name); });

// IsSelfClearing counts only when spelled exactly Yes, so the lower-case yes of BadNumeric is
// taken as false.
TEST_F(EnumerationNode, EntryTextsAreReadOnEveryQuery)
{
    load("<Enumeration Name=\"Texts\"><Value>0</Value>" +
         entry("Numeric", "0", "<NumericValue>2.5</NumericValue><Symbolic>two</Symbolic>"
                               "<IsSelfClearing>Yes</IsSelfClearing>") +
         entry("BadNumeric", "1", "<NumericValue>abc</NumericValue><IsSelfClearing>yes</IsSelfClearing>") +
         entry("Plain", "2", "<IsSelfClearing>No</IsSelfClearing>") + "</Enumeration>");
    auto entries = enumeration("Texts").entries();
    EXPECT_EQ(entries[0]->numeric_value(), 2.5);
    EXPECT_EQ(entries[0]->symbolic(), "two");
    EXPECT_TRUE(entries[0]->is_self_clearing());
    // An unreadable NumericValue looks the same as none at all, and the empty log at the end shows
    // that it is not reported, unlike an unreadable Value.
    EXPECT_EQ(entries[1]->numeric_value(), std::nullopt);
    EXPECT_FALSE(entries[1]->is_self_clearing());
    EXPECT_FALSE(entries[2]->is_self_clearing());
    EXPECT_EQ(entries[2]->symbolic(), "");
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(EnumerationNode, SelectingNotifiesOnlyOnChange)
{
    load("<Enumeration Name=\"Mode\"><Value>0</Value>" + entry("Off", "0") + entry("On", "1") + "</Enumeration>"
         "<Integer Name=\"Reader\"><pValue>Mode</pValue></Integer>");
    auto& mode = enumeration("Mode");
    record_changes_of({"Mode"});
    // Off is already selected, so the call succeeds without a notification.
    EXPECT_FALSE(mode.set_selected_entry(mode.find_entry("Off"), 0));
    EXPECT_TRUE(m_changes.empty()) << "re-selecting the selected entry";
    EXPECT_FALSE(mode.set_selected_entry(mode.find_entry("On"), 0));
    EXPECT_EQ(m_changes, std::vector<std::string>{"Mode"});
    EXPECT_EQ(find<IInteger>("Reader")->get_val(0), 1);
    EXPECT_EQ(mode.set_selected_entry(nullptr, 0), code(error::enum_entry_not_found));
    // Reader has the enumeration as its pValue, so an integer write goes through entry lookup: 0
    // selects Off, while 9 matches no entry and is refused.
    EXPECT_FALSE(find<IInteger>("Reader")->set_val(0, 0)) << "a number selects the entry of that value";
    EXPECT_EQ(mode.get_int_val(0), 0);
    EXPECT_EQ(find<IInteger>("Reader")->set_val(9, 0), code(error::enum_entry_not_found));
}

TEST_F(EnumerationNode, EntryAvailabilityGuardsSelectionUnlessChecksAreSkipped)
{
    // One boolean serves both links, so the two entries differ only in which condition fails and
    // therefore in the error code.
    load("<Boolean Name=\"No\"><Value>false</Value></Boolean>"
         "<Enumeration Name=\"Mode\"><Value>0</Value>" + entry("Off", "0") +
         entry("Hidden", "1", "<pIsAvailable>No</pIsAvailable>") +
         entry("Missing", "2", "<pIsImplemented>No</pIsImplemented>") + "</Enumeration>");
    auto& mode = enumeration("Mode");
    EXPECT_EQ(mode.set_selected_entry(mode.find_entry("Hidden"), 0), code(error::node_not_available));
    EXPECT_EQ(mode.set_selected_entry(mode.find_entry("Missing"), 0), code(error::node_not_implemented));
    // Neither refused selection may have written anything.
    EXPECT_EQ(mode.get_int_val(0), 0);
    // The flag bypasses the entry's own condition, so the same call that was refused above now
    // stores 1.
    EXPECT_FALSE(mode.set_selected_entry(mode.find_entry("Hidden"), op_flags::skip_access_check));
    EXPECT_EQ(mode.get_int_val(0), 1);
}

// Two ways to have no current entry: no entries at all, or a number that none of them carries.
// Both must give an error, not a null entry inside a successful result.
TEST_F(EnumerationNode, ValueWithoutEntryAndEnumerationWithoutEntries)
{
    load("<Enumeration Name=\"Empty\"><Value>3</Value></Enumeration>"
         "<Enumeration Name=\"Stray\"><Value>7</Value>" + entry("Zero", "0") + "</Enumeration>");
    auto& empty = enumeration("Empty");
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_EQ(error_of(empty.get_selected_entry(0)), code(error::enum_entry_not_found));
    EXPECT_EQ(empty.find_nearest_entry(3.0), nullptr);
    EXPECT_EQ(error_of(enumeration("Stray").get_selected_entry(0)), code(error::enum_entry_not_found));
    EXPECT_EQ(times_logged("Enumeration ('Stray'). Failed to find EnumEntry corresponding to current value=7."), 1u);
}

// Linked keeps no number of its own. Selecting B writes 2 to Store, and the notification comes
// back from there, once.
TEST_F(EnumerationNode, PValueFormReadsAndWritesItsNodeAndAnUnresolvedOneAnswersNotImplemented)
{
    load("<Integer Name=\"Store\"><Value>1</Value></Integer>"
         "<Enumeration Name=\"Linked\"><pValue>Store</pValue>" + entry("A", "1") + entry("B", "2") +
         "</Enumeration>"
         "<Enumeration Name=\"Dangling\"><pValue>Nowhere</pValue>" + entry("A", "1") + "</Enumeration>");
    auto& linked = enumeration("Linked");
    record_changes_of({"Linked"});
    EXPECT_EQ((*linked.get_selected_entry(0))->name(), "A");
    ASSERT_FALSE(linked.set_selected_entry(linked.find_entry("B"), 0));
    EXPECT_EQ(find<IInteger>("Store")->get_val(0), 2);
    EXPECT_EQ(m_changes, std::vector<std::string>{"Linked"}) << "a change of the store reaches the enumeration";

    // The broken link is logged on loading, but the enumeration and its entries still exist. Entry
    // A can be found, yet selecting it fails because there is no node to write its value to.
    auto& dangling = enumeration("Dangling");
    EXPECT_EQ(times_logged("Enumeration ('Dangling'). Failed to parse/resolve 'pValue' xml element."), 1u);
    EXPECT_EQ(error_of(dangling.get_int_val(0)), code(error::not_implemented));
    EXPECT_EQ(error_of(dangling.get_selected_entry(0)), code(error::not_implemented));
    EXPECT_EQ(dangling.set_selected_entry(dangling.find_entry("A"), 0), code(error::not_implemented));
}

} // namespace
