// Fixing cameras' own documents: a table of documents with what each must
// become, byte-identity of what needs no change, the rule set, and two
// threads sharing one fix-up data.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_fixup/remote_fixup.h"
#include "genicam_generator/schema_check.h"
#include "genicam_generator/xml_reader.h"
#include "genicam_generator/xml_writer.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/log_sink.h"

namespace {

using namespace genicam_fixup;

// Runs the fix-up on small camera documents and checks the tree it leaves. A body is wrapped into
// a whole document, parsed and changed in place; the checks then read typed nodes, raw XML or the
// serialised text. The table test also checks the schema before and after and loads the result
// into the node map, whose messages go through a global list. The remaining tests cover elements
// that must stay as they are, the number of rules, an empty handle, very deep nesting and two
// threads using one data object.
constexpr fixup_option_list k_all_options{1, 1, 1, 1};
constexpr fixup_option_list k_no_options{0, 0, 0, 0};

// Supplies the header the schema asks for, so that a case holds just the nodes it is about. The
// XML declaration has to be the very first text of a document, so nothing may be put in front of
// it.
std::string document(std::string_view body)
{
    return std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Cam" VendorName="Vendor" StandardNameSpace="None" SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0" ProductGuid="11111111-2222-3333-4444-555555555555" VersionGuid="11111111-2222-3333-4444-555555555556" xmlns="http://www.genicam.org/GenApi/Version_1_1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd">
)") + std::string(body) + "</RegisterDescription>\n";
}

// The first call builds both sets, whichever is asked for, and they live until the program ends.
// Callers get a const reference, so one test cannot change the rules another one sees.
const genicam_fixup_data& shared_data(bool all_options)
{
    static const auto all = create_fixup_data(k_all_options);
    static const auto none = create_fixup_data(k_no_options);
    return all_options ? *all : *none;
}

// root is a handle into the tree that xml owns and is valid only as long as xml lives. Moving the
// struct moves the pointer and not the document, so root stays good when fix() returns.
struct fixed_document {
    std::unique_ptr<pugi::xml_document> xml;
    pugi::xml_node root;

    template <genicam_gen::node_kind K>
    K node(std::string_view name) const
    {
        // A missing node is recorded as a failure but still gives a default K, so the checks after
        // it run on empty values and may fail as well; the first message names the node.
        auto found = genicam_gen::find_xml_node_as<K>(root, name);
        EXPECT_TRUE(found) << name;
        return found ? found->first : K{};
    }
    std::string text() const { return genicam_gen::serialize_to_string(*xml); }
};

// Each call parses its own document, so no case sees the changes of another. The body must be XML
// that the parser accepts, because the parsed document is used whatever the check on it says.
fixed_document fix(std::string_view body, bool all_options)
{
    auto parsed = genicam_gen::parse_xml_document(document(body));
    EXPECT_TRUE(parsed);
    fixed_document result{std::move(*parsed), {}};
    // The fix-up gets the RegisterDescription element and not the document node. The handle is
    // taken after the move, from the tree that result now owns.
    result.root = result.xml->child("RegisterDescription");
    fix_remote_GenICam_issues(shared_data(all_options), result.root);
    return result;
}

// Filled through a plain function that has no object to write to, hence global. It has no lock, so
// only one thread at a time may run loads_with_every_link.
std::vector<std::string> g_node_map_log;

// The location and the number are dropped: a message counts the same whatever they are.
void capture_node_map_log(std::source_location, int, const std::string& text)
{
    g_node_map_log.push_back(text);
}

::testing::AssertionResult loads_with_every_link(const std::string& text)
{
    // Messages left by an earlier document would otherwise fail this one.
    g_node_map_log.clear();
    GenICam::set_log_sink(&capture_node_map_log, nullptr);
    auto doc = GenICam::create_genicam_doc(text, 0);
    // Taken off before the early returns below, so that the sink is removed on these paths too and
    // later node map messages do not end up in the list.
    GenICam::set_log_sink(nullptr, nullptr);
    if (!doc)
        return ::testing::AssertionFailure() << "the node map refused the document";
    // A document can be accepted and still have caused messages, so a silent load is required as
    // well. Only the first message is shown.
    if (!g_node_map_log.empty())
        return ::testing::AssertionFailure() << g_node_map_log.front();
    return ::testing::AssertionSuccess();
}

// Both the category and the link in Root carry the plural name, so a rename has to change two
// places. The Gamma link has no target here; the body must add that node.
constexpr const char* k_root_with_analog = R"(<Category Name="Root"><pFeature>AnalogControls</pFeature></Category>
<Category Name="AnalogControls"><pFeature>Gamma</pFeature></Category>
)";
// Whether this node stands directly under the root or inside a Group decides if locks are added;
// the table has a row for both.
constexpr const char* k_lock = "<Integer Name=\"TLParamsLocked\"><Value>0</Value></Integer>\n";
const std::string k_standard_tip_gamma = "The gamma correction applied to the pixel values.";

// One row of the table. With valid_input false, the schema check of the input is left out, and so
// are the schema and node map checks of the result; check still runs.
struct fixup_case {
    const char* label;
    bool all_options;
    std::string body;
    bool valid_input;   // false: the camera's document itself breaks the schema
    std::function<void(const fixed_document&)> check;
};

std::vector<fixup_case> cases()
{
    using namespace genicam_gen;
    return {
        {"plural AnalogControls renamed and filled, options off", false,
         std::string(k_root_with_analog) + "<Float Name=\"Gamma\"><ToolTip>t</ToolTip><Description>d</Description>"
                                           "<DisplayName>G</DisplayName><Value>1</Value></Float>\n",
         true,
         [](const fixed_document& d) {
             // A link left at the old name would point to a category that is gone.
             EXPECT_EQ(d.node<Category>("Root").pFeature, links{"AnalogControl"});
             const auto analog = d.node<Category>("AnalogControl");
             // The body gives this category no texts, so they come from the fix-up, here with the
             // options off. Its pFeature list must stay the camera's own.
             EXPECT_EQ(analog.ToolTip, "Gain, black level, gamma and white balance.");
             EXPECT_EQ(analog.DisplayName, "Analog Control");
             EXPECT_EQ(analog.pFeature, links{"Gamma"});
             // Shows a rename and not a second category added beside the first.
             EXPECT_FALSE(genicam_gen::find_xml_node_by_name(d.root, "AnalogControls"));
         }},
        {"AnalogControls under another category: the category and the link to it are renamed", true,
         R"(<Category Name="Root"><pFeature>Other</pFeature></Category>
<Category Name="Other"><pFeature>AnalogControls</pFeature></Category>
<Category Name="AnalogControls"><ToolTip>t</ToolTip><Description>d</Description><DisplayName>A</DisplayName></Category>
)",
         true,
         [](const fixed_document& d) {
             EXPECT_EQ(d.node<Category>("Other").pFeature, links{"AnalogControl"});
             // The camera's own tip "t" wins over the standard text: only missing texts are filled
             // in.
             EXPECT_EQ(d.node<Category>("AnalogControl").ToolTip, "t");
         }},
        {"Gamma DisplayPrecision 2 becomes 3, Float without texts gets the standard ones", true,
         std::string(k_root_with_analog) + "<Float Name=\"Gamma\"><Value>1</Value><DisplayPrecision>2</DisplayPrecision></Float>\n",
         true,
         [](const fixed_document& d) {
             const auto gamma = d.node<Float>("Gamma");
             // With the next two rows this pins a lower bound for a value that is present: 2 is
             // raised to 3, 4 stays 4, and a missing one is not added.
             EXPECT_EQ(gamma.DisplayPrecision, 3);
             EXPECT_EQ(gamma.ToolTip, k_standard_tip_gamma);
         }},
        {"Gamma DisplayPrecision 4 stays", true,
         "<Float Name=\"Gamma\"><ToolTip>t</ToolTip><Description>d</Description><DisplayName>G</DisplayName>"
         "<Value>1</Value><DisplayPrecision>4</DisplayPrecision></Float>\n",
         true, [](const fixed_document& d) { EXPECT_EQ(d.node<Float>("Gamma").DisplayPrecision, 4); }},
        {"Gamma without DisplayPrecision gets none", true, "<Float Name=\"Gamma\"><Value>1</Value></Float>\n", true,
         [](const fixed_document& d) { EXPECT_FALSE(d.node<Float>("Gamma").DisplayPrecision); }},
        {"DeviceLinkHeartbeatTimeout loses DisplayPrecision 0", true,
         "<Float Name=\"DeviceLinkHeartbeatTimeout\"><Value>1</Value><DisplayPrecision>0</DisplayPrecision></Float>\n",
         true,
         [](const fixed_document& d) {
             // Looks at the XML itself, as the point is that the element is gone and not merely
             // read as zero. The same node still gains its unit.
             EXPECT_FALSE(genicam_gen::find_xml_node_by_name(d.root, "DeviceLinkHeartbeatTimeout").child("DisplayPrecision"));
             EXPECT_EQ(d.node<Float>("DeviceLinkHeartbeatTimeout").Unit, "us");
         }},
        {"Integer Hue keeps its DisplayPrecision but gets the texts", true,
         "<Integer Name=\"Hue\"><Value>1</Value><DisplayPrecision>0</DisplayPrecision></Integer>\n", false,
         [](const fixed_document& d) {
             // DisplayPrecision does not belong in an Integer, which is why the input is marked as
             // breaking the schema. The removal seen in the row before does not apply here, and
             // the standard tip is still added.
             const auto hue = genicam_gen::find_xml_node_by_name(d.root, "Hue");
             EXPECT_STREQ(hue.child("DisplayPrecision").text().get(), "0");
             EXPECT_EQ(d.node<Integer>("Hue").ToolTip, "Turns the colours around the colour wheel.");
         }},
        {"OffsetX without Representation becomes Linear", true, "<Integer Name=\"OffsetX\"><Value>1</Value></Integer>\n",
         true,
         [](const fixed_document& d) { EXPECT_EQ(d.node<Integer>("OffsetX").Representation, int_representation::Linear); }},
        {"OffsetX keeps HexNumber", true,
         "<Integer Name=\"OffsetX\"><Value>1</Value><Representation>HexNumber</Representation></Integer>\n", true,
         [](const fixed_document& d) {
             EXPECT_EQ(d.node<Integer>("OffsetX").Representation, int_representation::HexNumber);
         }},
        {"PixelFormat without Streamable becomes streamable", true,
         "<Enumeration Name=\"PixelFormat\"><EnumEntry Name=\"Mono8\"><Value>1</Value></EnumEntry><Value>1</Value></Enumeration>\n",
         true,
         [](const fixed_document& d) {
             const auto format = d.node<Enumeration>("PixelFormat");
             EXPECT_EQ(format.Streamable, yes_no::Yes);
             ASSERT_EQ(format.entries.size(), 1u);
             // The entry came without a DisplayName and gets one equal to its Name.
             EXPECT_EQ(format.entries[0].DisplayName, "Mono8");
         }},
        {"PtpStatus entry names lose their prefix and get the standard texts", true,
         R"(<Enumeration Name="PtpStatus"><EnumEntry Name="PtpStatus_Master"><Value>0</Value></EnumEntry>
<EnumEntry Name="Master"><Value>1</Value></EnumEntry><EnumEntry Name="PtpStatus_Faulty"><Value>2</Value></EnumEntry>
<EnumEntry Name="PtpStatus_Other"><Value>3</Value></EnumEntry><Value>0</Value></Enumeration>
)",
         false,
         [](const fixed_document& d) {
             const auto status = d.node<Enumeration>("PtpStatus");
             ASSERT_EQ(status.entries.size(), 4u);
             // PtpStatus_Master becomes Master although the next entry already has that name. The
             // clash neither stops the rename nor drops an entry, so all four keep their places.
             EXPECT_EQ(status.entries[0].Name, "Master");
             EXPECT_EQ(status.entries[1].Name, "Master");
             EXPECT_EQ(status.entries[2].Name, "Faulty");
             EXPECT_EQ(status.entries[2].ToolTip, "The clock has a fault.");
             EXPECT_EQ(status.entries[2].DisplayName, "Faulty");
             // The prefix is not cut blindly: Faulty loses it, but this name stays whole.
             EXPECT_EQ(status.entries[3].Name, "PtpStatus_Other");
         }},
        {"PayloadSize keeps Guru", true,
         "<Integer Name=\"PayloadSize\"><Visibility>Guru</Visibility><Value>1</Value></Integer>\n", true,
         [](const fixed_document& d) { EXPECT_EQ(d.node<Integer>("PayloadSize").Visibility, visibility::Guru); }},
        {"PayloadSize without Visibility becomes Expert", true, "<Integer Name=\"PayloadSize\"><Value>1</Value></Integer>\n",
         true,
         [](const fixed_document& d) {
             const auto size = d.node<Integer>("PayloadSize");
             // Expert is set only because Visibility was missing; the row before keeps Guru. The
             // read-only access mode and the unit are filled in as well, since the input has
             // nothing but a Value.
             EXPECT_EQ(size.Visibility, visibility::Expert);
             EXPECT_EQ(size.ImposedAccessMode, access_mode::RO);
             EXPECT_EQ(size.Unit, "B");
         }},
        {"top-level TLParamsLocked locks Width, keeps its Streamable", true,
         std::string(k_lock) + "<Integer Name=\"Width\"><Streamable>No</Streamable><Value>1</Value></Integer>\n", true,
         [](const fixed_document& d) {
             const auto width = d.node<Integer>("Width");
             // The lock appears because TLParamsLocked is in the document. Streamable is already
             // No and must not be overwritten on the way.
             EXPECT_EQ(width.pIsLocked, "TLParamsLocked");
             EXPECT_EQ(width.Streamable, yes_no::No);
         }},
        {"Width with its own pIsLocked keeps it", true,
         std::string(k_lock) + "<Integer Name=\"Other\"><Value>0</Value></Integer>\n"
                               "<Integer Name=\"Width\"><pIsLocked>Other</pIsLocked><Value>1</Value></Integer>\n",
         true, [](const fixed_document& d) { EXPECT_EQ(d.node<Integer>("Width").pIsLocked, "Other"); }},
        {"TLParamsLocked inside a Group adds no lock", true,
         "<Group Comment=\"g\">" + std::string(k_lock) + "</Group><Integer Name=\"Width\"><Value>1</Value></Integer>\n",
         true, [](const fixed_document& d) { EXPECT_EQ(d.node<Integer>("Width").pIsLocked, ""); }},
        {"ChunkEnable gets Expert and the lock", true,
         std::string(k_lock) + "<Boolean Name=\"ChunkEnable\"><Value>false</Value></Boolean>\n", true,
         [](const fixed_document& d) {
             const auto chunk = d.node<Boolean>("ChunkEnable");
             // Two rules work on one node: the visibility comes from the shared set, the link from
             // the lock rules. Neither may push the other out.
             EXPECT_EQ(chunk.Visibility, visibility::Expert);
             EXPECT_EQ(chunk.pIsLocked, "TLParamsLocked");
         }},
        {"a Port keeps what the reader does not hold", true,
         R"(<Port Name="Device"><Extension><Vendor><Deep a="1">x</Deep></Vendor></Extension><ToolTip>t</ToolTip><SwapEndianess>Yes</SwapEndianess><CacheChunkData>No</CacheChunkData></Port>
)",
         true,
         [](const fixed_document& d) {
             // Read from the tree, because the typed Port would not show these elements. A node
             // rebuilt from its typed form would lose them.
             const auto port = genicam_gen::find_xml_node_by_name(d.root, "Device");
             EXPECT_STREQ(port.child("DisplayName").text().get(), "Device");
             EXPECT_STREQ(port.child("SwapEndianess").text().get(), "Yes");
             EXPECT_STREQ(port.child("Extension").child("Vendor").child("Deep").attribute("a").value(), "1");
             // Checks the order too: the added DisplayName must not come between these two
             // elements.
             EXPECT_EQ(std::string_view(port.child("SwapEndianess").next_sibling().name()), "CacheChunkData");
         }},
        {"a register keeps an address given by an embedded formula", true,
         R"(<IntReg Name="PayloadSize"><Address>0x10</Address><IntSwissKnife Name="PayloadSizeOffset"><Formula>4</Formula></IntSwissKnife><Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort><Endianess>LittleEndian</Endianess></IntReg>
<Port Name="Device"><ToolTip>t</ToolTip><Description>d</Description><DisplayName>D</DisplayName></Port>
)",
         true,
         [](const fixed_document& d) {
             // Visibility and Unit are added to the same register that holds the embedded formula,
             // so a change and a kept child meet in one node.
             const auto reg = genicam_gen::find_xml_node_by_name(d.root, "PayloadSize");
             EXPECT_STREQ(reg.child("Visibility").text().get(), "Expert");
             EXPECT_STREQ(reg.child("IntSwissKnife").child("Formula").text().get(), "4");
             EXPECT_EQ(d.node<IntReg>("PayloadSize").Unit, "B");
         }},
    };
}

TEST(RemoteFixup, TableOfCameraDocuments)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.label);
        if (c.valid_input) {
            // A failure here means that the row is wrong, not the fix-up, and it ends the whole
            // table.
            ASSERT_TRUE(genicam_gen_test::is_schema_valid(document(c.body)));
        }
        const auto fixed = fix(c.body, c.all_options);
        c.check(fixed);
        // The fix-up does not promise a valid result for such input: Hue, for example, leaves with
        // its DisplayPrecision still in place.
        if (!c.valid_input)
            continue;
        const auto text = fixed.text();
        EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
        // Loads the serialised text and not the tree, so the writing step is tested along with the
        // fix-up.
        EXPECT_TRUE(loads_with_every_link(text));
    }
}

TEST(RemoteFixup, ElementsThatNeedNoChangeStayByteIdentical)
{
    // Has all its texts, so nothing is to be added. The spelling 0x1p0 is there because reading it
    // as a number and writing it back would be likely to change it.
    const std::string complete =
        "<Float Name=\"Gain\" NameSpace=\"Standard\"><ToolTip>tip</ToolTip><Description>text</Description>"
        "<DisplayName>Gain</DisplayName><Value>0x1p0</Value><Unit>dB</Unit></Float>\n";
    // The name has a rule but the element is of no known kind, so the rule must leave it alone.
    const std::string unknown_kind = "<Widget Name=\"Gamma\"><Value>1</Value></Widget>\n";
    // The counterpart that lacks a DisplayName and must change, which shows that the comparison
    // can tell a difference.
    const std::string no_display_name =
        "<Float Name=\"ExposureTime\"><ToolTip>tip</ToolTip><Description>text</Description><Value>1</Value></Float>\n";
    const auto fixed = fix(complete + unknown_kind + no_display_name, true);

    // Both sides go through the same serialiser, so its layout cancels out and only differences in
    // the tree count.
    auto element_text = [&](std::string_view name) {
        return genicam_gen::serialize_to_string(genicam_gen::find_xml_node_by_name(fixed.root, name));
    };
    // A second parse is needed, as fix() has changed the tree it made.
    auto original = genicam_gen::parse_xml_document(document(complete + unknown_kind + no_display_name));
    ASSERT_TRUE(original);
    const auto before = (*original)->child("RegisterDescription");
    // child() returns the first Float, which is Gain because it stands first in the body.
    // ExposureTime is a Float too and is therefore looked up by name below.
    EXPECT_EQ(element_text("Gain"), genicam_gen::serialize_to_string(before.child("Float")));
    EXPECT_EQ(element_text("Gamma"), genicam_gen::serialize_to_string(before.child("Widget")));
    EXPECT_NE(element_text("ExposureTime"),
              genicam_gen::serialize_to_string(genicam_gen::find_xml_node_by_name(before, "ExposureTime")));
    // The display name is the node's name with a space between its words.
    EXPECT_EQ(fixed.node<genicam_gen::Float>("ExposureTime").DisplayName, "Exposure Time");
}

TEST(RemoteFixup, RuleSetByOptions)
{
    // The map goes from a node name to a list of rules, so the loop adds up rules and not names.
    const auto& all = shared_data(true).rules;
    std::size_t total = 0;
    for (const auto& [name, list] : all)
        total += list.size();
    // A fixed count, so whoever adds or removes a rule has to change it here. Of the 36 rules, 27
    // depend on the options, as 9 are left without them.
    EXPECT_EQ(total, 36u);
    EXPECT_EQ(all.at("Gamma").size(), 1u);
    EXPECT_EQ(all.at("OffsetX").size(), 1u);
    EXPECT_EQ(all.at("PixelFormat").size(), 1u);
    EXPECT_EQ(all.at("PtpClockAccuracy").size(), 1u);
    EXPECT_EQ(all.at("ChunkEnable").size(), 1u);

    const auto& none = shared_data(false).rules;
    total = 0;
    for (const auto& [name, list] : none)
        total += list.size();
    EXPECT_EQ(total, 9u);   // AnalogControls, Root and the seven Visibility rules
    EXPECT_FALSE(none.contains("Gamma"));
    EXPECT_EQ(shared_data(true).templates.size(), 103u);

    // Lock rules go into a copy of a document's own; the shared set is unchanged.
    fix(std::string(k_lock) + "<Integer Name=\"Width\"><Value>1</Value></Integer>\n", true);
    EXPECT_FALSE(all.contains("UserSetLoad"));
    // A copy, because the set from shared_data is used by the other tests as well.
    fixup_rule_map with_lock = all;
    add_params_locked_rules(with_lock);
    EXPECT_EQ(with_lock.at("Width").size(), 2u);
    // ChunkEnable had one rule above and has two now: a lock rule is added to the list of a name
    // and does not replace what is there.
    EXPECT_EQ(with_lock.at("ChunkEnable").size(), 2u);
}

TEST(RemoteFixup, EmptyHandleAndDeepGroupsAreHarmless)
{
    pugi::xml_node empty;
    // Nothing is checked afterwards; the test passes if the call returns.
    fix_remote_GenICam_issues(shared_data(true), empty);

    std::string nested;
    // At 20000 levels, a walk that calls itself once for each level could use up the stack.
    for (int i = 0; i < 20000; ++i)
        nested += "<Group Comment=\"g\">";
    nested += "<Integer Name=\"PayloadSize\"><Value>1</Value></Integer>";
    for (int i = 0; i < 20000; ++i)
        nested += "</Group>";
    // Too deep for the document parser, which refuses it; the fix-up still
    // copes with such a tree built by any other way.
    const auto text = document(nested);
    EXPECT_EQ(genicam_gen::parse_xml_document(text).error(), std::make_error_code(std::errc::too_many_links));
    auto xml = std::make_unique<pugi::xml_document>();
    // pugixml reads the same text directly, which goes round the depth limit of
    // parse_xml_document.
    ASSERT_TRUE(xml->load_buffer(text.data(), text.size()));
    fixed_document fixed{std::move(xml), {}};
    fixed.root = fixed.xml->child("RegisterDescription");
    fix_remote_GenICam_issues(shared_data(true), fixed.root);
    // The node sits below all the groups, so finding Expert on it proves that the walk got to the
    // bottom and did not give up on the way.
    EXPECT_EQ(fixed.node<genicam_gen::Integer>("PayloadSize").Visibility, genicam_gen::visibility::Expert);
}

TEST(RemoteFixup, TwoThreadsFixTwoDocumentsWithOneData)
{
    // New data and not shared_data, so its first use takes place in the threads.
    const auto data = create_fixup_data(k_all_options);
    const std::string first = std::string(k_lock) + std::string(k_root_with_analog) +
                              "<Float Name=\"Gamma\"><Value>1</Value><DisplayPrecision>2</DisplayPrecision></Float>"
                              "<Integer Name=\"Width\"><Value>1</Value></Integer>\n";
    // Has a Width as the first document does, but no TLParamsLocked. A lock carried over from the
    // other thread would show in this text.
    const std::string second = "<Integer Name=\"Width\"><Value>1</Value></Integer>"
                               "<Enumeration Name=\"PtpStatus\"><EnumEntry Name=\"PtpStatus_Slave\"><Value>0</Value>"
                               "</EnumEntry><Value>0</Value></Enumeration>\n";
    auto run = [&](const std::string& body) {
        std::string last;
        for (int i = 0; i < 20; ++i) {
            // Parsed again in every round because the fix-up changes the tree. The twenty rounds
            // give the threads more chance to overlap; only the last text is returned.
            auto parsed = genicam_gen::parse_xml_document(document(body));
            auto root = (*parsed)->child("RegisterDescription");
            fix_remote_GenICam_issues(*data, root);
            last = genicam_gen::serialize_to_string(**parsed);
        }
        return last;
    };
    std::string first_text;
    std::string second_text;
    {
        // Each thread writes a string of its own. A jthread joins when it is destroyed, so both
        // strings are complete at the end of this block and can be read below without a lock.
        std::jthread a([&] { first_text = run(first); });
        std::jthread b([&] { second_text = run(second); });
    }
    // The expected text comes from a run on this thread alone, with other data made from the same
    // options.
    EXPECT_EQ(first_text, fix(first, true).text());
    EXPECT_EQ(second_text, fix(second, true).text());
    EXPECT_NE(first_text.find("<pIsLocked>TLParamsLocked</pIsLocked>"), std::string::npos);
    EXPECT_EQ(second_text.find("pIsLocked"), std::string::npos);
}

} // namespace
