/*
 * Builds GenApi documents with GenApiInterfaceBuilder and checks the result from several sides:
 * the XML elements, the schema, a load in the node map, and reads and writes through the register
 * map. A test adds features to a builder, then calls generate, which has the builder place the
 * document in the shared RegisterMap and parses that text into the fixture for inspection.
 * Registers are laid out upwards from one base address, so many expected addresses follow from the
 * order in which features were added. Features must be added before generate, because the parsed
 * copy and the URL are taken at that moment.
 */
#include "gentl_producer/GenApiInterfaceBuilder.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gentl_producer/api_trace.h"
#include "genicam_fixup/reference_document.h"
#include "genicam_generator/local_url.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/log_sink.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer::Util;
using genicam_fixup::reference_row;

// The first register lands here and later ones follow upwards. Documents print the address without
// a leading zero, as 0xA120000.
constexpr std::uint64_t k_system_base = 0x0A120000;
// Far above the registers, because the document is itself a range of the same map and must not
// overlap them.
constexpr std::uint64_t k_document_at = 0xF0000000;

const genicam_fixup::reference_document& system_reference()
{
    return genicam_fixup::embedded_reference_document(reference_row::gentl_system);
}

// A global because the sink function receives no context argument through which it could reach a
// local string.
std::string g_builder_node_map_complaints;

void collect_builder_complaint(std::source_location, int, const std::string& text)
{
    g_builder_node_map_complaints += text + "\n";
}

// Loads in our node map without an error or warning (a link naming no node
// is one), with Root and the port.
::testing::AssertionResult loads_in_node_map(std::string_view text, const char* port)
{
    // Emptied first, since complaints from an earlier load would otherwise fail this one. The sink
    // is in place during the parse alone and is removed before the early returns, so no path
    // leaves it installed.
    g_builder_node_map_complaints.clear();
    GenICam::set_log_sink(&collect_builder_complaint, [](int level) { return level <= 2; });
    auto document = GenICam::create_genicam_doc(text, 0);
    GenICam::set_log_sink(nullptr, nullptr);
    if (!document)
        return ::testing::AssertionFailure() << "does not load";
    // Looking the port up by node type as well as by name rejects a node of another kind that
    // carries the port's name.
    if (!document->get_root_category() || !document->find_node(port, GenICam::NodeType_t::Port))
        return ::testing::AssertionFailure() << "no Root or no Port " << port;
    if (!g_builder_node_map_complaints.empty())
        return ::testing::AssertionFailure() << g_builder_node_map_complaints;
    return ::testing::AssertionSuccess();
}

// Keeps document order, which the tests compare. A missing category is a null node and gives an
// empty list, so the comparison fails without a crash.
std::vector<std::string> feature_list(pugi::xml_node category)
{
    std::vector<std::string> names;
    for (auto member : category.children("pFeature"))
        names.emplace_back(member.text().get());
    return names;
}

// Looks at direct children of the root, so a node nested in a Group is not found. A miss returns a
// null node whose child_value is an empty string.
pugi::xml_node element_named(pugi::xml_document& document, const char* kind, const char* name)
{
    return document.child("RegisterDescription").find_child_by_attribute(kind, "Name", name);
}

// The closure owns a copy of the text, so it can run long after the caller's string is gone. The
// buffer is zeroed before the copy: "Maker" in 64 bytes gives 5 characters and 59 zeros. Text that
// is as long as the buffer or longer is cut to fit and leaves no room for a terminating zero.
StringBufferGetter text_getter(std::string text)
{
    return [text](char* buffer, std::size_t size) {
        std::memset(buffer, 0, size);
        std::memcpy(buffer, text.data(), std::min(size, text.size()));
        return Error{};
    };
}

// A builder over the system reference, its register map and the parsed result.
class BuilderFixture : public ::testing::Test {
protected:
    // The builder works on the fixture's map, so the map can still be read after the builder is
    // gone. The default identity has a space, a dot and a leading digit, so the header names have
    // to be adapted.
    GenApiInterfaceBuilder make_builder(DocumentIdentity identity = {"Maker Inc.", "3D Model", "My TL"},
                                        std::string id = "tl0")
    {
        return GenApiInterfaceBuilder(map, system_reference(), "TLPort", identity, id);
    }

    // The assertion is fatal for this helper but not for its caller: after a failed parse the test
    // goes on with an empty document, and its own checks fail too.
    void generate(GenApiInterfaceBuilder& builder)
    {
        url = builder.generate_document(k_document_at);
        ASSERT_TRUE(parsed.load_string(map.document().c_str()));
    }

    RegisterMap map{k_system_base};
    std::string url;
    pugi::xml_document parsed;
};

// Follows one string feature all the way: from the returned node to the URL, the header, the
// feature and register elements, the categories, and finally a read through the map that reaches
// text_getter.
TEST_F(BuilderFixture, ModuleDocumentHoldsTheFeatureItsRegisterAndItsCategories)
{
    auto builder = make_builder();
    auto& feature = builder.add_string_feature("TLVendorName", 64, text_getter("Maker"));
    // A register created for a feature is named after the feature with "Register" appended, and
    // the feature links to it by that name.
    EXPECT_EQ(feature.Value.link.Name, "TLVendorNameRegister");
    generate(builder);

    EXPECT_EQ(url, genicam_gen::make_local_url("TLPort", k_document_at, map.document()));
    // The URL carries address and length in hexadecimal. The length is that of the stored text, so
    // a change to the document after the URL is made would leave the URL wrong.
    EXPECT_NE(url.find(fmt::format(";F0000000;{:X}?", map.document().size())), std::string::npos) << url;

    const auto root = parsed.child("RegisterDescription");
    // Characters that do not fit a name become underscores and a leading digit gets a "z" in
    // front: "3D Model" becomes z3D_Model and "Maker Inc." becomes Maker_Inc_. The tool tip keeps
    // the display name unchanged.
    EXPECT_STREQ(root.attribute("ModelName").value(), "z3D_Model");
    EXPECT_STREQ(root.attribute("VendorName").value(), "Maker_Inc_");
    EXPECT_STREQ(root.attribute("ToolTip").value(), "My TL");
    EXPECT_STREQ(root.attribute("StandardNameSpace").value(), "None");
    EXPECT_STREQ(root.attribute("MajorVersion").value(), "1");
    EXPECT_STREQ(root.attribute("MinorVersion").value(), "0");
    EXPECT_STREQ(root.attribute("ProductGuid").value(), "C8DD6F1C-A5F0-420C-A3FC-E95F877B734E");
    EXPECT_STREQ(root.attribute("VersionGuid").value(), "E8B31BCB-7E97-42C8-90A6-40746A49B549");

    const auto string_node = element_named(parsed, "String", "TLVendorName");
    // The test sets no tool tip, so this text can only have been taken over from the reference
    // document.
    EXPECT_STREQ(string_node.child_value("ToolTip"), "The maker of the transport layer.");
    EXPECT_STREQ(string_node.child_value("pValue"), "TLVendorNameRegister");
    // A feature backed by a register has a pValue link, and a constant has a Value. Both in one
    // node would leave two sources for the same value.
    EXPECT_FALSE(string_node.child("Value"));
    const auto reg = element_named(parsed, "StringReg", "TLVendorNameRegister");
    EXPECT_STREQ(reg.child_value("Address"), "0xA120000");
    EXPECT_STREQ(reg.child_value("Length"), "64");
    EXPECT_STREQ(reg.child_value("AccessMode"), "RO");
    EXPECT_STREQ(reg.child_value("pPort"), "TLPort");
    EXPECT_EQ(feature_list(element_named(parsed, "Category", "SystemInformation")),
              std::vector<std::string>{"TLVendorName"});
    // Root lists SystemInformation alone, so reference categories in which no feature was added do
    // not show up as links.
    EXPECT_EQ(feature_list(element_named(parsed, "Category", "Root")),
              std::vector<std::string>{"SystemInformation"});

    EXPECT_TRUE(genicam_gen_test::is_schema_valid(map.document()));
    EXPECT_TRUE(loads_in_node_map(map.document(), "TLPort"));

    std::array<char, 64> value{};
    std::uint64_t length = value.size();
    ASSERT_TRUE(map.read(k_system_base, value.data(), length).ok());
    EXPECT_STREQ(value.data(), "Maker");
}

// One row of names going in and header attributes coming out. The name becomes part of the test's
// name, so it must be unique and consist of letters, digits and underscores.
struct header_case {
    const char* name;
    DocumentIdentity identity;
    const char* id;
    const char* model;
    const char* vendor;
    const char* tool_tip;
};

// An empty model or vendor name falls back to the display name, then the id, then the port name,
// and is adapted after that: with all three identity texts empty, the id "0dev/1" gives z0dev_1.
// The tool tip has a shorter chain, display name then model name as given, so "M 1" keeps its
// space there while ModelName becomes M_1. With neither it stays empty.
const header_case k_header_cases[] = {
    {"names_sanitised", {"Maker Inc.", "3D Model", "My TL"}, "tl0", "z3D_Model", "Maker_Inc_", "My TL"},
    {"empty_display_name_shows_model", {"V", "M 1", ""}, "tl0", "M_1", "V", "M 1"},
    {"empty_names_take_display_name", {"", "", "Disp name"}, "dev0", "Disp_name", "Disp_name", "Disp name"},
    {"all_empty_take_the_id", {"", "", ""}, "0dev/1", "z0dev_1", "z0dev_1", ""},
    {"nothing_at_all_takes_the_port", {"", "", ""}, "", "TLPort", "TLPort", ""},
};

class BuilderHeader : public BuilderFixture, public ::testing::WithParamInterface<header_case> {};

TEST_P(BuilderHeader, NeverCarriesAnEmptyModelOrVendorName)
{
    const auto& row = GetParam();
    auto builder = make_builder(row.identity, row.id);
    builder.add_string_feature("TLVendorName", 16, text_getter("x"));
    generate(builder);
    const auto root = parsed.child("RegisterDescription");
    EXPECT_STREQ(root.attribute("ModelName").value(), row.model);
    EXPECT_STREQ(root.attribute("VendorName").value(), row.vendor);
    EXPECT_STREQ(root.attribute("ToolTip").value(), row.tool_tip);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(map.document()));
}

INSTANTIATE_TEST_SUITE_P(Table, BuilderHeader, ::testing::ValuesIn(k_header_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A register starts where the last one ended, after rounding up to four bytes. The bool at +0
// pushes the next register to +4, the 4-byte one ends at +8, and the 8-byte one ends at +16.
TEST_F(BuilderFixture, RegistersTakeTheirLengthRoundedUpToFour)
{
    auto builder = make_builder();
    // The returned references are read after further registers have been added, so the builder has
    // to keep nodes at fixed addresses. A container that moves its elements would break this.
    auto& one = builder.add_bool_register("OneByte",
                                          [](bool& v) {
                                              v = true;
                                              return Error{};
                                          },
                                          {});
    auto& four = builder.add_uint32_register("FourBytes", {}, [](std::uint32_t) { return Error{}; });
    auto& eight = builder.add_uint64_register(
        "EightBytes",
        [](std::uint64_t& v) {
            v = 1;
            return Error{};
        },
        [](std::uint64_t) { return Error{}; });
    // The access mode follows from the functions given: a getter alone is RO, a setter alone WO,
    // both RW. With neither, as here, the register counts as RO.
    auto& after = builder.add_uint32_register("AfterEight", {}, {});
    EXPECT_EQ(one.Address, std::vector<std::int64_t>{k_system_base});
    EXPECT_EQ(four.Address, std::vector<std::int64_t>{k_system_base + 4});
    EXPECT_EQ(eight.Address, std::vector<std::int64_t>{k_system_base + 8});
    EXPECT_EQ(after.Address, std::vector<std::int64_t>{k_system_base + 16});
    EXPECT_EQ(one.AccessMode, genicam_gen::access_mode::RO);
    EXPECT_EQ(four.AccessMode, genicam_gen::access_mode::WO);
    EXPECT_EQ(eight.AccessMode, genicam_gen::access_mode::RW);
    EXPECT_EQ(after.AccessMode, genicam_gen::access_mode::RO);
}

// Two rules of placement meet here. Features known to the reference enter their category by
// themselves, in reference order, while other features appear in a category only when the module
// puts them there, and then come last.
TEST_F(BuilderFixture, FeaturesFollowTheReferenceOrderAndUnknownOnesArePlacedByTheModule)
{
    auto builder = make_builder();
    auto& own = builder.add_uint32_feature("VendorCounter", [](std::uint32_t& v) {
        v = 3;
        return Error{};
    });
    // The reference has no VendorCounter, so there is no text to take over.
    EXPECT_TRUE(own.ToolTip.empty());
    builder.add_feature_to_category("VendorCounter", "SystemInformation"); // no such category yet
    // Brings SystemInformation into the document. The model name is added before the vendor name,
    // yet the expected list starts with TLVendorName, which shows that reference order wins over
    // call order.
    builder.add_string_feature("TLModelName", 16, text_getter("m"));
    builder.add_string_feature("TLVendorName", 16, text_getter("v"));
    // Now the category exists and the call takes effect. Repeating it adds no second entry, and
    // naming an unknown category neither fails nor creates one.
    builder.add_feature_to_category("VendorCounter", "SystemInformation");
    builder.add_feature_to_category("VendorCounter", "SystemInformation");
    builder.add_feature_to_category("VendorCounter", "NoSuchCategory");
    generate(builder);

    EXPECT_EQ(feature_list(element_named(parsed, "Category", "SystemInformation")),
              (std::vector<std::string>{"TLVendorName", "TLModelName", "VendorCounter"}));
    // Two features asked for the same category, so this makes sure that it was created once and
    // then shared.
    std::size_t categories = 0;
    for (auto node : parsed.child("RegisterDescription").children("Category"))
        categories += std::string_view(node.attribute("Name").value()) == "SystemInformation";
    EXPECT_EQ(categories, 1u);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(map.document()));
    EXPECT_TRUE(loads_in_node_map(map.document(), "TLPort"));
}

// Puts the different adders into one document, so that names, links and register ranges from one
// adder are also checked against those from the others.
TEST_F(BuilderFixture, EveryAdderMakesAValidDocumentThatLoadsWithEveryLinkResolved)
{
    bool flag = false;
    std::uint32_t level = 0;
    int updates = 0;
    auto builder = make_builder();
    builder.add_string_feature("TLID", 64, text_getter("tl0"));
    builder.add_enumeration_feature("TLType", [](std::uint32_t& v) {
        v = 6;
        return Error{};
    });
    builder.add_uint32_feature("GenTLVersionMajor", [](std::uint32_t& v) {
        v = 1;
        return Error{};
    });
    builder.add_command_feature("InterfaceUpdateList", [&] {
        ++updates;
        return Error{};
    });
    builder.add_ipv4_feature("GevInterfaceDefaultIPAddress", [](std::uint32_t& v) {
        v = 0x0A000001;
        return Error{};
    });
    builder.add_mac_feature("GevInterfaceMACAddress", [](std::int64_t& v) {
        v = 0x0011223344;
        return Error{};
    });
    builder.add_uint64_feature("OwnCounter", [](std::uint64_t& v) {
        v = 9;
        return Error{};
    });
    builder.add_bool_feature("OwnFlag", [](bool& v) {
        v = true;
        return Error{};
    });
    builder.add_integer_constant("GenTLVersionMinor", 6);
    builder.add_enumeration_constant("EventNotification", "Off");
    // Has to come after a reference feature has created SystemInformation, here TLID. Earlier the
    // call would be ignored and OwnCounter would be in no category.
    builder.add_feature_to_category("OwnCounter", "SystemInformation");
    builder.add_feature_to_category("OwnFlag", "SystemInformation");
    // The register is bound to the variable by address, so flag must live as long as the map may
    // be accessed. It is not cached, because the program can change the variable without the node
    // map noticing.
    auto& flag_reg = builder.add_bool_value_register("OwnFlagValue", &flag);
    auto& level_reg = builder.add_uint32_value_register("OwnLevel", &level);
    // This getter fills a std::string, in contrast to add_string_feature above, whose getter
    // writes into a raw buffer. The empty setter leaves the text read-only.
    builder.add_string_register("OwnText", 32,
                                [](std::string& out) {
                                    out = "t";
                                    return Error{};
                                },
                                {});
    EXPECT_EQ(flag_reg.Cachable, genicam_gen::cachable::NoCache);
    EXPECT_EQ(level_reg.AccessMode, genicam_gen::access_mode::RW);
    generate(builder);

    EXPECT_TRUE(genicam_gen_test::is_schema_valid(map.document()));
    EXPECT_TRUE(loads_in_node_map(map.document(), "TLPort"));
    EXPECT_STREQ(
        element_named(parsed, "Integer", "GevInterfaceDefaultIPAddress").child_value("Representation"),
        "IPV4Address");
    EXPECT_STREQ(element_named(parsed, "Integer", "GevInterfaceMACAddress").child_value("Representation"),
                 "MACAddress");
    EXPECT_STREQ(element_named(parsed, "Integer", "GenTLVersionMinor").child_value("Value"), "6");
    EXPECT_STREQ(element_named(parsed, "Command", "InterfaceUpdateList").child_value("pValue"),
                 "InterfaceUpdateListRegister");

    // The command register runs its command on any written value.
    const auto command = element_named(parsed, "IntReg", "InterfaceUpdateListRegister");
    // The address is taken from the document instead of being worked out from the features above,
    // so adding or reordering features does not disturb this check.
    const auto address = std::stoull(command.child_value("Address"), nullptr, 16);
    const std::uint8_t zero = 0;
    std::uint64_t length = 1;
    ASSERT_TRUE(map.write(address, &zero, length).ok());
    // Exactly one shows two things: the write ran the command, and generating, checking and
    // loading the document did not.
    EXPECT_EQ(updates, 1);
}

// entry_value and value are the same number seen in two places, as an integer in the returned node
// and as text in the document.
struct enumeration_case {
    const char* name;
    const char* node;
    const char* entry;
    std::int64_t entry_value;
    const char* value; // the node's Value element
};

// An entry known to the reference keeps its number there, so Custom gives 6. When the reference
// lacks the entry or the whole node, the single entry is made up with the value 0.
const enumeration_case k_enumeration_cases[] = {
    {"reference_entry", "TLType", "Custom", 6, "6"},
    {"entry_the_reference_lacks", "TLType", "Unlisted", 0, "0"},
    {"node_the_reference_lacks", "OwnMode", "Standard", 0, "0"},
};

class BuilderEnumerationConstant : public BuilderFixture,
                                   public ::testing::WithParamInterface<enumeration_case> {};

// The constant has one entry and a Value that matches it, so the node can be read without a
// register and shows no choices that do not apply.
TEST_P(BuilderEnumerationConstant, KeepsOnlyTheNamedEntryAndStaysValid)
{
    const auto& row = GetParam();
    auto builder = make_builder();
    auto& node = builder.add_enumeration_constant(row.node, row.entry);
    builder.add_feature_to_category(row.node, "SystemInformation");
    builder.add_string_feature("TLID", 16, text_getter("tl0"));
    // For a node the reference lacks, the first call came before SystemInformation existed and had
    // no effect. Now that TLID has been added the node gets its place. Where it is already a
    // member, the repetition changes nothing.
    builder.add_feature_to_category(row.node, "SystemInformation");
    ASSERT_EQ(node.entries.size(), 1u);
    EXPECT_EQ(node.entries.front().Name, row.entry);
    EXPECT_EQ(node.entries.front().Value, row.entry_value);
    EXPECT_EQ(node.ImposedAccessMode, genicam_gen::access_mode::RO);
    generate(builder);
    EXPECT_STREQ(element_named(parsed, "Enumeration", row.node).child_value("Value"), row.value);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(map.document()));
    EXPECT_TRUE(loads_in_node_map(map.document(), "TLPort"));
}

INSTANTIATE_TEST_SUITE_P(Table, BuilderEnumerationConstant, ::testing::ValuesIn(k_enumeration_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Captures what the producer logger writes while it lives.
class producer_log_capture {
public:
    // The ring buffer keeps the last 32 messages and drops older ones, which is plenty for the few
    // adds of one test.
    producer_log_capture() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32))
    {
        // Writes the level's full name in front of the message and no time, so tests can search
        // the text for "warning" or "error".
        m_sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("builder-capture", m_sink);
        // The logger would otherwise drop messages below info before they reach the sink.
        logger->set_level(spdlog::level::trace);
        // The loggers are installed outside this object, so captures must not overlap: the
        // destructor of one would also end the other.
        GenTL::install_loggers(logger, nullptr);
    }
    ~producer_log_capture() { GenTL::install_loggers(nullptr, nullptr); }
    // A copy would uninstall the loggers on its own destruction while the original is still meant
    // to capture.
    producer_log_capture(const producer_log_capture&) = delete;
    producer_log_capture& operator=(const producer_log_capture&) = delete;

    std::string text() const
    {
        std::string joined;
        // The formatter ends each message with a line break, so the joined text keeps messages
        // apart without a separator.
        for (const auto& line : m_sink->last_formatted())
            joined += line;
        return joined;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

// Adding a taken name still returns a usable reference, so callers need no null check, but what is
// written to that node does not reach the document.
TEST_F(BuilderFixture, ANameTakenTwiceKeepsTheFirstNodeAndWarns)
{
    // Created before the builder so that warnings from the first add onwards are captured.
    producer_log_capture log;
    auto builder = make_builder();
    builder.add_string_feature("TLVendorName", 16, text_getter("first"));
    auto& second = builder.add_string_feature("TLVendorName", 32, text_getter("second"));
    // Changes the rejected node. The tool tip check below shows that the first node is not
    // affected.
    second.ToolTip = "changed";
    // Names are shared between node kinds: this integer register collides with the string register
    // that the first add created for its feature.
    builder.add_uint32_register("TLVendorNameRegister", {}, {});
    generate(builder);

    std::size_t strings = 0;
    std::size_t registers = 0;
    for (auto node : parsed.child("RegisterDescription").children()) {
        const std::string_view name = node.attribute("Name").value();
        strings += name == "TLVendorName";
        registers += name == "TLVendorNameRegister";
    }
    EXPECT_EQ(strings, 1u);
    EXPECT_EQ(registers, 1u);
    EXPECT_STREQ(element_named(parsed, "String", "TLVendorName").child_value("ToolTip"),
                 "The maker of the transport layer.");
    // The rejected 32-byte string and the rejected integer register must not reserve address space
    // either, or later registers would shift.
    EXPECT_EQ(map.ranges().size(), 2u) << "one register and the document";
    EXPECT_NE(log.text().find("warning"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("'TLVendorName'"), std::string::npos) << log.text();
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(map.document()));
}

// One table of every row shape: fresh nodes after their registers, reference
// nodes before theirs (a command's after), a register without a node,
// constants without registers, and a row whose name is taken.
class BuilderFeatureTable : public BuilderFixture {
protected:
    void SetUp() override
    {
        using genicam_gen::feature_kind;
        // The builder is local and gone when SetUp returns, while the tests still read and write
        // through the map. The map therefore has to keep the access functions itself.
        auto builder = make_builder();
        // Takes the name before the table is added, so that the last row of the table meets a name
        // in use. Its 16 bytes also move the table's first register to +0x10.
        builder.add_string_feature("TLModelName", 16, text_getter("first"));
        auto counter = genicam_gen::feature_description{
            .name = "Counter", .kind = feature_kind::Integer, .ToolTip = "Counts.", .DisplayName = "Counter",
            .Visibility = genicam_gen::visibility::Guru, .Representation = genicam_gen::int_representation::Linear,
            .Min = 0, .Max = 9, .pInvalidator = k_invalidators, .category = "SystemInformation"};
        // Registers follow row order: Counter at +0x10, BareRegister at +0x14, the command at
        // +0x18, the 16-byte vendor name at +0x1C and Mode_Register at +0x2C. The two constants in
        // between take no space, so inserting a row with a register shifts the later addresses in
        // k_table_elements and in the access test.
        const FeatureDescription features[] = {
            {.feature = counter,
             .reg = {.access = ValueFunctions<std::uint32_t>{.get = [this](std::uint32_t& v) {
                         v = counter_value;
                         return Error{};
                     }}}},
            {.reg = {.name = "BareRegister", .access = ValueStorage<bool>{.value = &bare}}},
            {.feature = genicam_gen::reference_feature("InterfaceUpdateList", feature_kind::Command),
             .reg = {.access = CommandFunction([this] {
                         ++updates;
                         return Error{};
                     })}},
            {.feature = genicam_gen::reference_feature("TLVendorName", feature_kind::String),
             .reg = {.access = text_getter("Maker"), .length = 16}},
            {.feature = genicam_gen::reference_feature("GenTLSFNCVersionMajor", feature_kind::Integer,
                                                       std::int64_t{7})},
            {.feature = genicam_gen::reference_feature("TLType", feature_kind::Enumeration, "Mixed")},
            {.feature = {.name = "Mode", .kind = feature_kind::Enumeration, .pIsAvailable = "BareRegister",
                         .entries = k_modes},
             .reg = {.name = "Mode_Register", .access = ValueStorage<std::uint32_t>{.value = &mode},
                     .Cachable = genicam_gen::cachable::WriteThrough, .pIsAvailable = "BareRegister"}},
            {.feature = genicam_gen::reference_feature("TLModelName", feature_kind::String),
             .reg = {.access = text_getter("second"), .length = 16}},
        };
        // Links are made by name, so a row may refer to a later one: Counter names BareRegister as
        // its invalidator one row before that register is added.
        builder.add_features(features);
        generate(builder);
    }

    // Static, so the arrays that the rows refer to outlive SetUp and its local table.
    static constexpr std::string_view k_invalidators[] = {"BareRegister"};
    static constexpr genicam_gen::feature_entry k_modes[] = {{"Slow", "Slow Mode", "Runs slowly.", 0},
                                                             {"Fast", "Fast Mode", "", 1}};
    // Members and not locals of SetUp, because the row functions and value registers reach these
    // variables whenever a test accesses the map.
    std::uint32_t counter_value = 5;
    bool bare = false;
    std::uint32_t mode = 0;
    int updates = 0;
};

// kind and node select an element, child is one of its sub-elements and value is the text expected
// there. The name appears in failure messages only, as all rows run in one test.
struct table_element_case {
    const char* name;
    const char* kind;
    const char* node;
    const char* child;
    const char* value;
};

// Addresses add up from the rows before: 0x10 plus 4 gives 0x14, then 0x18, then 0x1C, and the
// 16-byte string moves the next to 0x2C. The last row shows that TLModelName still uses the
// register at the base address.
const table_element_case k_table_elements[] = {
    // TLModelName's register (first, added before the table) takes 16 bytes.
    {"fresh_register_first_in_table_order", "IntReg", "CounterRegister", "Address", "0xA120010"},
    {"fresh_register_read_only_without_setter", "IntReg", "CounterRegister", "AccessMode", "RO"},
    {"fresh_node_links_its_register", "Integer", "Counter", "pValue", "CounterRegister"},
    {"fresh_node_takes_texts", "Integer", "Counter", "ToolTip", "Counts."},
    {"fresh_node_takes_visibility", "Integer", "Counter", "Visibility", "Guru"},
    {"fresh_node_takes_limits", "Integer", "Counter", "Max", "9"},
    {"fresh_node_takes_representation", "Integer", "Counter", "Representation", "Linear"},
    {"fresh_node_takes_invalidators", "Integer", "Counter", "pInvalidator", "BareRegister"},
    {"register_without_node", "IntReg", "BareRegister", "Address", "0xA120014"},
    {"value_register_is_not_cached", "IntReg", "BareRegister", "Cachable", "NoCache"},
    {"command_register_before_its_node", "IntReg", "InterfaceUpdateListRegister", "Address", "0xA120018"},
    {"command_node_links_its_register", "Command", "InterfaceUpdateList", "pValue", "InterfaceUpdateListRegister"},
    {"reference_node_keeps_its_texts", "String", "TLVendorName", "ToolTip", "The maker of the transport layer."},
    {"reference_register_named_after_feature", "StringReg", "TLVendorNameRegister", "Address", "0xA12001C"},
    {"integer_constant_value", "Integer", "GenTLSFNCVersionMajor", "Value", "7"},
    {"integer_constant_read_only", "Integer", "GenTLSFNCVersionMajor", "ImposedAccessMode", "RO"},
    {"enumeration_constant_read_only", "Enumeration", "TLType", "ImposedAccessMode", "RO"},
    {"string_register_takes_its_length", "StringReg", "TLVendorNameRegister", "Length", "16"},
    {"register_after_the_string", "IntReg", "Mode_Register", "Address", "0xA12002C"},
    {"register_availability", "IntReg", "Mode_Register", "pIsAvailable", "BareRegister"},
    {"register_caching_given", "IntReg", "Mode_Register", "Cachable", "WriteThrough"},
    {"feature_availability", "Enumeration", "Mode", "pIsAvailable", "BareRegister"},
    {"taken_name_keeps_first_register", "StringReg", "TLModelNameRegister", "Address", "0xA120000"},
};

TEST_F(BuilderFeatureTable, MakesAValidDocumentWithEachRowsElements)
{
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(map.document()));
    EXPECT_TRUE(loads_in_node_map(map.document(), "TLPort"));
    for (const auto& expected : k_table_elements) {
        const auto node = element_named(parsed, expected.kind, expected.node);
        // Stops at a missing element, because a null node would answer with an empty text and the
        // failure would look like a wrong value.
        ASSERT_TRUE(node) << expected.name;
        EXPECT_STREQ(node.child_value(expected.child), expected.value) << expected.name;
    }
    // Counter was added ahead of the table's reference features but is unknown to the reference,
    // so it ends up behind them.
    EXPECT_EQ(feature_list(element_named(parsed, "Category", "SystemInformation")).back(), "Counter");
    // Counts by prefix to catch the String node and its register together, which makes two for the
    // one accepted name.
    std::size_t model_names = 0;
    for (auto node : parsed.child("RegisterDescription").children())
        model_names += std::string_view(node.attribute("Name").value()).starts_with("TLModelName");
    EXPECT_EQ(model_names, 2u) << "the taken name adds neither node nor register";
}

// Entries given in a row are written in row order with their texts, whereas a constant based on
// the reference is cut down to the entry it names.
TEST_F(BuilderFeatureTable, EnumerationRowsKeepTheirEntriesInOrder)
{
    const auto mode = element_named(parsed, "Enumeration", "Mode");
    std::vector<std::string> entries;
    // Joins an entry's fields so that a single comparison covers order and content. The Fast entry
    // has no description, which shows as two bars in a row.
    for (auto entry : mode.children("EnumEntry"))
        entries.push_back(std::string(entry.attribute("Name").value()) + "|" + entry.child_value("DisplayName") + "|" +
                          entry.child_value("Description") + "|" + entry.child_value("Value"));
    EXPECT_EQ(entries, (std::vector<std::string>{"Slow|Slow Mode|Runs slowly.|0", "Fast|Fast Mode||1"}));
    const auto tl_type = element_named(parsed, "Enumeration", "TLType");
    std::vector<std::string> kept;
    for (auto entry : tl_type.children("EnumEntry"))
        kept.emplace_back(entry.attribute("Name").value());
    EXPECT_EQ(kept, std::vector<std::string>{"Mixed"});
}

// Checks behaviour behind the addresses: reads must arrive at the getters, and writes at the bound
// variable or the command.
TEST_F(BuilderFeatureTable, RegistersAnswerThroughTheRowsFunctionsAndVariables)
{
    std::uint32_t value = 0;
    std::uint64_t length = sizeof value;
    // Runs the Counter getter, which picks up counter_value at the time of the read.
    ASSERT_TRUE(map.read(k_system_base + 0x10, &value, length).ok());
    EXPECT_EQ(value, 5u);

    const std::uint32_t fast = 1;
    length = sizeof fast;
    // Writes straight into the fixture's mode variable, because a value register needs no setter
    // of its own.
    ASSERT_TRUE(map.write(k_system_base + 0x2C, &fast, length).ok());
    EXPECT_EQ(mode, 1u);

    const std::uint8_t any = 0;
    length = 1;
    // One byte of zero is enough for the command, although its register takes up four bytes. The
    // write itself triggers the command, whatever the value.
    ASSERT_TRUE(map.write(k_system_base + 0x18, &any, length).ok());
    EXPECT_EQ(updates, 1);

    std::array<char, 16> text{};
    length = text.size();
    ASSERT_TRUE(map.read(k_system_base + 0x1C, text.data(), length).ok());
    EXPECT_STREQ(text.data(), "Maker");
    length = text.size();
    // The base address still answers with the text added before the table, so the rejected row did
    // not replace the access function either.
    ASSERT_TRUE(map.read(k_system_base, text.data(), length).ok());
    EXPECT_STREQ(text.data(), "first");
}

// A reference Float row the module's reference lacks: a fresh Float with the
// row's elements, as for the other kinds.
TEST_F(BuilderFixture, ReferenceFloatRowWithoutTemplateIsAFreshDescribedFloat)
{
    // The row claims reference origin, but the system reference has no TLRate to copy. The builder
    // must then use the row's own texts and limits instead of dropping the feature.
    auto builder = make_builder();
    bool rate_valid = true;
    const FeatureDescription features[] = {
        {.feature = {.name = "TLRate", .kind = genicam_gen::feature_kind::Float,
                     .origin = genicam_gen::feature_origin::reference, .DisplayName = "Rate",
                     .floating = {.Min = 1.5, .Max = 2.5, .Unit = "Hz"},
                     .pValue = "TLRateRegister"}},
        {.reg = {.name = "TLRateRegister", .access = ValueStorage<bool>{.value = &rate_valid}}},
    };
    builder.add_features(features);
    generate(builder);

    const auto rate = element_named(parsed, "Float", "TLRate");
    ASSERT_TRUE(rate);
    EXPECT_STREQ(rate.child_value("DisplayName"), "Rate");
    EXPECT_STREQ(rate.child_value("Min"), "1.5");
    EXPECT_STREQ(rate.child_value("Max"), "2.5");
    EXPECT_STREQ(rate.child_value("Unit"), "Hz");
    EXPECT_STREQ(rate.child_value("pValue"), "TLRateRegister") << "a row without a register links its pValue";
}

// Ends with the root element still open. merge_text adds the body and the closing tag, which keeps
// the table rows down to the nodes that matter.
constexpr const char* k_merge_head =
    R"(<?xml version="1.0"?><RegisterDescription ModelName="M" VendorName="V" StandardNameSpace="None" )"
    R"(SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" )"
    R"(SubMinorVersion="0" ProductGuid="C8DD6F1C-A5F0-420C-A3FC-E95F877B734E" )"
    R"(VersionGuid="E8B31BCB-7E97-42C8-90A6-40746A49B549" xmlns="http://www.genicam.org/GenApi/Version_1_1" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    R"(xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 )"
    R"(http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd">)";

// The body is passed as an argument and not as part of the format string, so braces in it would be
// copied as they are.
std::string merge_text(const char* body)
{
    return fmt::format("{}{}</RegisterDescription>", k_merge_head, body);
}

// A row holds the text to merge and what the document must look like afterwards. last_nodes is
// written in document order, although the test walks it from the end.
struct merge_case {
    const char* name;
    std::string merge;
    const char* vendor_value_element; // what the merged TLVendorName holds
    std::vector<std::string> system_information;
    std::vector<std::string> last_nodes; // Names of the document's last children
    bool logs_error;
};

// A node without MergePriority ranks between +1 and -1, and a tie keeps the generated node: "+1"
// replaces it, while no priority or "-1" does not. For a shared category, the member already
// listed is skipped and the new one goes to the end. A category new to the document comes before
// the other new nodes, so ServiceControl precedes ServiceCount even though the merge text has them
// the other way round. Unusable text leaves the generated document as it was.
const merge_case k_merge_cases[] = {
    {"higher_priority_replaces_in_place",
     merge_text(R"(<String Name="TLVendorName" MergePriority="+1"><Value>merged</Value></String>)"),
     "Value",
     {"TLVendorName", "TLModelName"},
     {"TLModelName", "TLModelNameRegister"},
     false},
    {"equal_priority_keeps_generated",
     merge_text(R"(<String Name="TLVendorName"><Value>merged</Value></String>)"),
     "pValue",
     {"TLVendorName", "TLModelName"},
     {"TLModelName", "TLModelNameRegister"},
     false},
    {"lower_priority_keeps_generated",
     merge_text(R"(<String Name="TLVendorName" MergePriority="-1"><Value>merged</Value></String>)"),
     "pValue",
     {"TLVendorName", "TLModelName"},
     {"TLModelName", "TLModelNameRegister"},
     false},
    {"shared_category_gets_the_missing_members",
     merge_text(
         R"(<Group Comment="service"><Category Name="SystemInformation"><pFeature>TLModelName</pFeature>)"
         R"(<pFeature>ServiceCount</pFeature></Category></Group>)"
         R"(<Integer Name="ServiceCount"><Value>3</Value></Integer>)"),
     "pValue",
     {"TLVendorName", "TLModelName", "ServiceCount"},
     {"TLModelNameRegister", "ServiceCount"},
     false},
    {"unknown_category_is_appended",
     merge_text(R"(<Integer Name="ServiceCount"><Value>3</Value></Integer>)"
                R"(<Category Name="ServiceControl"><pFeature>ServiceCount</pFeature></Category>)"),
     "pValue",
     {"TLVendorName", "TLModelName"},
     {"ServiceControl", "ServiceCount"},
     false},
    {"unparsable_text_keeps_the_generated_document",
     "<RegisterDescription><String Name=",
     "pValue",
     {"TLVendorName", "TLModelName"},
     {"TLModelName", "TLModelNameRegister"},
     true},
    {"text_without_register_description",
     "<Other/>",
     "pValue",
     {"TLVendorName", "TLModelName"},
     {"TLModelName", "TLModelNameRegister"},
     true},
};

class BuilderMerge : public BuilderFixture, public ::testing::WithParamInterface<merge_case> {};

// Runs each row against the same two generated features, so that differences in the result come
// from the merge text alone.
TEST_P(BuilderMerge, FollowsPriorityAndCategoryRules)
{
    const auto& row = GetParam();
    producer_log_capture log;
    auto builder = make_builder();
    builder.add_string_feature("TLVendorName", 16, text_getter("v"));
    builder.add_string_feature("TLModelName", 16, text_getter("m"));
    // Must be set before generate, which produces the final text. The URL and the length in it
    // have to describe the merged document.
    builder.set_merge_document(row.merge);
    generate(builder);

    const auto vendor = element_named(parsed, "String", "TLVendorName");
    ASSERT_TRUE(vendor);
    // Tells which node won: Value comes from the merge text, while pValue is the generated link to
    // the register.
    EXPECT_TRUE(vendor.child(row.vendor_value_element));
    // The vendor name was added first and so stands directly behind the port. A replacement that
    // was removed and appended would have a different neighbour.
    EXPECT_STREQ(vendor.previous_sibling().attribute("Name").value(), "TLPort") << "kept its place";
    EXPECT_EQ(feature_list(element_named(parsed, "Category", "SystemInformation")), row.system_information);
    auto last = parsed.child("RegisterDescription").last_child();
    // Walks both lists from the end. If the document has too few nodes, the null sibling gives an
    // empty name and the comparison fails.
    for (auto expected = row.last_nodes.rbegin(); expected != row.last_nodes.rend(); ++expected) {
        EXPECT_EQ(last.attribute("Name").value(), *expected);
        last = last.previous_sibling();
    }
    // Compares in both directions, so a merge that should succeed must not log an error.
    EXPECT_EQ(log.text().find("error") != std::string::npos, row.logs_error) << log.text();
    if (row.logs_error) {
        // The message has to name the transport layer by its display name, so that a log shared by
        // several modules shows whose merge text was rejected.
        EXPECT_NE(log.text().find("My TL"), std::string::npos) << log.text();
    }
    // Searching backwards from position 0 can match at the very start alone, so this checks that
    // the XML declaration comes first after merging.
    EXPECT_EQ(map.document().rfind("<?xml", 0), 0u);
    EXPECT_EQ(url, genicam_gen::make_local_url("TLPort", k_document_at, map.document()));
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(map.document()));
    EXPECT_TRUE(loads_in_node_map(map.document(), "TLPort"));
}

INSTANTIATE_TEST_SUITE_P(Table, BuilderMerge, ::testing::ValuesIn(k_merge_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
