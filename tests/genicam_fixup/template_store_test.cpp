// Templates of the standard features, typed lookups in a reference, and
// the one parse of a process-wide reference.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "genicam_fixup/once_reference_document.h"
#include "genicam_fixup/sfnc_lookup.h"
#include "genicam_fixup/sfnc_template.h"
#include "support/log_capture.h"

namespace {

using namespace genicam_fixup;
using genicam_gen::node_variant;
using ::testing::ElementsAre;

// Each element probes one rule. Deep lies two Groups down and is listed by both Root and Outer;
// Twice is an Integer first and a Float second; one Integer has an empty Name and one has none;
// Widget is not a known node type; Hidden sits in a Group inside a Boolean; Mode imposes RW. The
// text starts right after the opening parenthesis because XML allows nothing before its
// declaration.
constexpr std::string_view k_fixture = R"(<?xml version="1.0"?>
<RegisterDescription>
  <Category Name="Root"><pFeature>Outer</pFeature><pFeature>Deep</pFeature></Category>
  <Group Comment="outer">
    <Category Name="Outer"><pFeature>Deep</pFeature><pFeature>Twice</pFeature></Category>
    <Group Comment="inner">
      <Integer Name="Deep"><ToolTip>deep tip</ToolTip><ImposedAccessMode>RO</ImposedAccessMode><Unit>px</Unit><Value>3</Value></Integer>
    </Group>
  </Group>
  <Integer Name="Twice"><ToolTip>first</ToolTip><Value>1</Value></Integer>
  <Float Name="Twice"><ToolTip>second</ToolTip><Value>2</Value></Float>
  <Integer Name=""><Value>0</Value></Integer>
  <Integer><Value>0</Value></Integer>
  <Widget Name="Gadget"/>
  <Boolean Name="Holder"><Group Comment="not walked"><Integer Name="Hidden"><Value>0</Value></Integer></Group><Value>0</Value></Boolean>
  <Enumeration Name="Mode"><ImposedAccessMode>RW</ImposedAccessMode>
    <EnumEntry Name="A"><ToolTip>a tip</ToolTip><Value>0</Value></EnumEntry>
    <EnumEntry Name="B"><ToolTip>b tip</ToolTip><Description>b text</Description><DisplayName>B name</DisplayName><Value>1</Value></EnumEntry>
    <EnumEntry Name="C"><ToolTip>c tip</ToolTip><Value>2</Value></EnumEntry>
    <Value>0</Value></Enumeration>
</RegisterDescription>
)";

// GoogleTest builds a new object for each test, so every test parses its own reference and cannot
// see what another one did with it.
class TemplateStore : public ::testing::Test {
protected:
    reference_document m_reference = load_reference_document(k_fixture);
};

// Loads the fixture from its root element and checks both what was stored under which name and
// what was logged on the way.
TEST_F(TemplateStore, WalkSkipsBadElementsLogsThemAndKeepsTheFirstOfAName)
{
    sfnc_template_map templates;
    // Has to exist before the load, since the load is what writes the lines.
    test_support::log_capture log;
    load_sfnc_templates(templates, m_reference.root());

    // ElementsAre fixes order and number: an empty Name and a missing one give the same line, and
    // the second Twice is dropped without a line.
    EXPECT_THAT(log.named_lines(), ElementsAre("error SFNC node 'Integer' without a 'Name' attribute.",
                                         "error SFNC node 'Integer' without a 'Name' attribute.",
                                         "error SFNC has unknown node type 'Widget'."));
    EXPECT_EQ(templates.size(), 6u);   // Root, Outer, Deep, Twice, Holder, Mode; not Hidden
    // The walk goes down through nested Groups, but not into a Group that belongs to a node
    // element such as Holder.
    EXPECT_EQ(lookup_template(templates, "Hidden"), nullptr);
    // The Integer with the empty Name must not be stored under an empty key.
    EXPECT_EQ(lookup_template(templates, ""), nullptr);
    ASSERT_NE(lookup_template(templates, "Twice"), nullptr);
    // The Integer stands before the Float in the text, so its tip is the one kept.
    EXPECT_EQ(lookup_template(templates, "Twice")->ToolTip, "first");
    const auto* deep = lookup_template(templates, "Deep");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->ImposedAccessMode, genicam_gen::access_mode::RO);
    EXPECT_EQ(deep->Unit, "px");
    const auto* mode = lookup_template(templates, "Mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_FALSE(mode->ImposedAccessMode);   // RW is no restriction
    // Stops on a wrong count, because the next line indexes entry 1.
    ASSERT_EQ(mode->entries.size(), 3u);
    EXPECT_EQ(mode->entries[1].Description, "b text");
    // Names are compared with their case.
    EXPECT_EQ(lookup_template(templates, "deep"), nullptr);
}

// Pins the contents of the process-wide reference: adding or removing a feature there means
// changing the total and the counts by kind here.
TEST(TemplateStoreShipped, DeviceReferenceCountsByKindAndLogsNothing)
{
    sfnc_template_map templates;
    test_support::log_capture log;
    load_sfnc_templates(templates);
    EXPECT_TRUE(log.named_lines().empty());
    EXPECT_EQ(templates.size(), 103u);

    std::map<std::string, int> kinds;
    // The kind is found by searching the reference for an element of each kind with the template's
    // name. A name present under two kinds would be counted under both.
    for (const auto& [name, sfnc] : templates) {
        const auto& root = sfnc_reference_document();
        for (auto kind : {"Integer", "Enumeration", "Category", "Float", "Command", "Boolean", "String", "Register",
                          "Port"})
            if (genicam_gen::find_xml_element(root.root(), kind, name))
                ++kinds[kind];
    }
    // The counts add up to the total above: 7 + 11 + 8 + 25 + 12 + 33 + 1 + 1 + 5 = 103.
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"Boolean", 7},
                                                  {"Category", 11},
                                                  {"Command", 8},
                                                  {"Enumeration", 25},
                                                  {"Float", 12},
                                                  {"Integer", 33},
                                                  {"Port", 1},
                                                  {"Register", 1},
                                                  {"String", 5}}));
}

// find_sfnc_template reads a whole node record straight from the reference, with no template map
// in between. The result is empty unless kind and name both match.
TEST_F(TemplateStore, TypedLookupFindsNestedElementsOfTheAskedKindOnly)
{
    const auto deep = find_sfnc_template<genicam_gen::Integer>(m_reference, "Deep");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->ToolTip, "deep tip");
    EXPECT_EQ(deep->Value.value, 3);
    EXPECT_FALSE(find_sfnc_template<genicam_gen::Float>(m_reference, "Deep"));
    // The same limit as in the walk: a Group inside a Boolean is not searched.
    EXPECT_FALSE(find_sfnc_template<genicam_gen::Integer>(m_reference, "Hidden"));
    // The Float of the name is found although an Integer comes first.
    const auto twice = find_sfnc_template<genicam_gen::Float>(m_reference, "Twice");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->ToolTip, "second");
    EXPECT_FALSE(find_sfnc_template<genicam_gen::Integer>(sfnc_reference_document(), "PixelFormat"));
    EXPECT_TRUE(find_sfnc_template<genicam_gen::Enumeration>(sfnc_reference_document(), "PixelFormat"));
}

// find_reference_node goes from a feature up to the Category whose pFeature lists it. It returns
// that Category's name, or an empty string when none lists the feature.
TEST_F(TemplateStore, CategoryLookup)
{
    EXPECT_EQ(find_reference_node(m_reference, "Deep"), "Root");   // the first Category that lists it
    // Outer is itself inside a Group, so Categories are looked for in Groups as well.
    EXPECT_EQ(find_reference_node(m_reference, "Twice"), "Outer");
    EXPECT_EQ(find_reference_node(m_reference, "Outer"), "Root");
    EXPECT_EQ(find_reference_node(m_reference, "Root"), "");
    EXPECT_EQ(find_reference_node(m_reference, "Mode"), "");
    EXPECT_EQ(find_reference_node(sfnc_reference_document(), "Gain"), "AnalogControl");
    EXPECT_EQ(find_reference_node(sfnc_reference_document(), "AnalogControl"), "Root");
}

TEST(TemplateStoreBroken, UnparsableTextGivesEmptyResults)
{
    // The text breaks off inside the Integer tag. Loading still returns a document, and lookups in
    // it must come back empty.
    const auto reference = load_reference_document(std::string_view("<RegisterDescription><Integer"));
    EXPECT_FALSE(find_sfnc_template<genicam_gen::Integer>(reference, "X"));
    EXPECT_EQ(find_reference_node(reference, "X"), "");
    sfnc_template_map templates;
    test_support::log_capture log;
    load_sfnc_templates(templates, reference.root());
    EXPECT_TRUE(templates.empty());   // the one element parsed has no Name
    // A null pointer with length 0 gives a document without a root element.
    EXPECT_FALSE(load_reference_document(nullptr, 0).root());
}

// A template with the three texts alone: no access restriction, no unit and no entries.
sfnc_template texts(std::string tool_tip, std::string description, std::string display_name)
{
    // The values go in by position, so swapping two of the texts would still compile.
    return {std::move(tool_tip), std::move(description), std::move(display_name), std::nullopt, "", {}};
}

TEST(ApplyTemplate, TextsComeFromTheNodeFirstAndEveryEmptyFieldCountsAsChange)
{
    genicam_gen::Integer own("Gain");
    // With this text alone set, ToolTip becomes "own text" and not "std tip", because the node's
    // own Description is asked before the template. DisplayName has no such source in the node and
    // becomes "Std".
    own.Description = "own text";
    node_variant node = own;
    EXPECT_TRUE(apply_sfnc_template(texts("std tip", "std text", "Std"), node));
    const auto& filled = std::get<genicam_gen::Integer>(node);
    EXPECT_EQ(filled.ToolTip, "own text");
    EXPECT_EQ(filled.Description, "own text");
    EXPECT_EQ(filled.DisplayName, "Std");

    // Nothing left to fill: no change.
    EXPECT_FALSE(apply_sfnc_template(texts("x", "y", "z"), node));

    genicam_gen::Boolean named("Flag");
    named.ToolTip = "t";
    named.Description = "d";
    node_variant empty_name = named;
    // True although the node looks the same afterwards: the result says that a field was empty on
    // entry, not that its text now differs.
    EXPECT_TRUE(apply_sfnc_template(texts("", "", ""), empty_name));   // DisplayName was empty
    EXPECT_EQ(std::get<genicam_gen::Boolean>(empty_name).DisplayName, "");
}

// The template's access mode and unit fill gaps; what the node has set itself wins.
TEST(ApplyTemplate, AccessRestrictionAndUnitByKind)
{
    sfnc_template sfnc = texts("t", "d", "n");
    sfnc.ImposedAccessMode = genicam_gen::access_mode::RO;
    sfnc.Unit = "us";

    node_variant value = genicam_gen::Float("ExposureTime");
    EXPECT_TRUE(apply_sfnc_template(sfnc, value));
    EXPECT_EQ(std::get<genicam_gen::Float>(value).Unit, "us");
    EXPECT_EQ(std::get<genicam_gen::Float>(value).ImposedAccessMode, genicam_gen::access_mode::RO);

    genicam_gen::Integer writable("Width");
    // WO differs from the template's RO, so an overwrite would show.
    writable.ImposedAccessMode = genicam_gen::access_mode::WO;
    writable.Unit = "px";
    node_variant kept = writable;
    apply_sfnc_template(sfnc, kept);
    EXPECT_EQ(std::get<genicam_gen::Integer>(kept).ImposedAccessMode, genicam_gen::access_mode::WO);
    EXPECT_EQ(std::get<genicam_gen::Integer>(kept).Unit, "px");

    // Kinds without a Unit never get one (they have no field for it); the
    // register kinds that have one do.
    std::vector<node_variant> without_unit = {genicam_gen::Boolean("b"), genicam_gen::String("s"),
                                              genicam_gen::Command("c"), genicam_gen::Enumeration("e"),
                                              genicam_gen::Category("g"), genicam_gen::Port("p"),
                                              genicam_gen::StringReg("sr"), genicam_gen::Register("r")};
    for (auto& node : without_unit) {
        EXPECT_TRUE(apply_sfnc_template(sfnc, node));
        // base_of reaches the shared fields without naming the kind that the variant holds.
        EXPECT_EQ(genicam_gen::base_of(node).ImposedAccessMode, genicam_gen::access_mode::RO);
    }
    node_variant reg = genicam_gen::IntReg("ir");
    apply_sfnc_template(sfnc, reg);
    EXPECT_EQ(std::get<genicam_gen::IntReg>(reg).Unit, "us");
}

// The template knows A, B and C, the node has B and D, so one entry matches, one template entry is
// surplus on either side of it, and D has no counterpart.
TEST(ApplyTemplate, EntriesMatchedByNameOnly)
{
    sfnc_template sfnc = texts("t", "d", "n");
    sfnc.entries = {{"A", "a tip", "a text", "A name"}, {"B", "b tip", "b text", "B name"},
                    {"C", "c tip", "c text", "C name"}};
    genicam_gen::Enumeration own("Mode");
    // The node's own texts are filled so that the change reported below comes from its entries.
    own.ToolTip = "t";
    own.Description = "d";
    own.DisplayName = "n";
    own.add_entry("B", "", 0).ToolTip = "own b tip";
    own.add_entry("D", "", 1);
    node_variant node = own;
    EXPECT_TRUE(apply_sfnc_template(sfnc, node));
    const auto& entries = std::get<genicam_gen::Enumeration>(node).entries;
    // A and C are not added; a template fills entries but never creates them here.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "B");
    EXPECT_EQ(entries[0].ToolTip, "own b tip");
    EXPECT_EQ(entries[0].Description, "b text");
    EXPECT_EQ(entries[0].DisplayName, "B name");
    // D is unknown to the template. It is compared with own, which was copied into the variant and
    // so still holds the state before the call.
    EXPECT_EQ(entries[1], own.entries[1]);
}

// At namespace scope because the load is passed as a plain function, which cannot capture a
// counter. Atomic because a holder that failed to serialize would run the load in several threads
// at once.
std::atomic<int> g_parses{0};

reference_document counting_load(std::string_view text)
{
    ++g_parses;
    // Widen the window in which other threads arrive during the parse.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return load_reference_document(text);
}

TEST(OnceReferenceDocument, EightThreadsRacingOnTheFirstParseParseOnce)
{
    // The counter outlives a single run of the test, so a repeated run has to start from zero.
    g_parses = 0;
    once_reference_document holder;
    // Sized up front: each thread writes its own element and nothing is reallocated, so the writes
    // need no lock.
    std::vector<const reference_document*> seen(8);
    {
        // jthread joins when destroyed, so the end of this block waits for the eight threads
        // before seen is read.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] { seen[i] = &holder.get(k_fixture, &counting_load); });
    }
    EXPECT_EQ(g_parses, 1);
    for (const auto* document : seen) {
        // Equal addresses show that get hands out a reference to the holder's one document and not
        // a copy for each caller.
        EXPECT_EQ(document, seen[0]);
        EXPECT_TRUE(document->root());
    }
    EXPECT_TRUE(find_sfnc_template<genicam_gen::Integer>(*seen[0], "Deep"));
}

} // namespace
