/*
 * Builds documents with the generator and checks them from two sides: the XML is parsed again, and
 * the registers are read and written by address. Nodes and registry entries are added first;
 * registers receive rising addresses from the base given to the constructor, and finish or
 * finish_merged then places the XML text behind the last one. Registers are given their length
 * before they enter the registry, and a category exists before the feature rows that name it. The
 * later tests start from a camera's document, whose nodes are copied in, changed and merged back.
 */
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "genicam_generator/document_registry_generator.h"
#include "genicam_generator/feature_description.h"
#include "genicam_generator/xml_reader.h"
#include "schema_check.h"

namespace {

using namespace genicam_gen;
using names = std::vector<std::string>;

// Sets the two names and leaves the other fields at their defaults.
document_info named_info()
{
    document_info info;
    info.ModelName = "Model";
    info.VendorName = "Vendor";
    return info;
}

// Gives the direct children in document order as "Kind:Name". An element without a Name ends in a
// bare colon, as in "Group:", and what a Group contains is not listed.
std::vector<std::string> element_names(pugi::xml_node element)
{
    std::vector<std::string> out;
    for (auto child : element.children())
        out.push_back(std::string(child.name()) + ":" + child.attribute("Name").value());
    return out;
}

// Fetches the XML as a client would, by address through the registers, so the result can be
// compared with the text held in memory.
std::string read_text_through(const generated_document& document)
{
    // Sized to the text beforehand, because read fills the span it is given and cannot grow it.
    std::string text(document.xml_text().size(), '\0');
    auto result = document.read(document.xml_address(), std::as_writable_bytes(std::span(text.data(), text.size())));
    // Two levels have to hold: the outer result first, then the value inside it. The order of the
    // test keeps an empty outer result from being dereferenced.
    EXPECT_TRUE(result && result->has_value());
    return text;
}

TEST(DocumentGenerator, PortFirstThenRootAndTextBehindTheRegisters)
{
    Port port("Device");
    port.ToolTip = "The port";
    document_registry_generator generator(0x400000000000, port);
    EXPECT_EQ(generator.port_name(), "Device");
    auto& root = generator.add_root_category();
    EXPECT_EQ(generator.root(), &root);

    std::uint32_t width = 640;
    // The reference is used again after more nodes have been added and after finish, so it relies
    // on add_node leaving stored nodes where they are.
    auto& width_reg = generator.nodes.add_node(IntReg("WidthReg"));
    width_reg.set_length(4);
    generator.registry.add_value_entry(width_reg, &width);
    auto& odd = generator.nodes.add_node(Register("OddReg"));
    // Three bytes, not a multiple of 4, to show how the address after this register is rounded.
    odd.set_length(3);
    // Bound to functions and not to a variable, so the length set above is what tells the size.
    // The second function is left empty.
    generator.registry.add_address_space(odd, [](std::uint64_t, std::span<std::byte>) { return std::error_code{}; }, {});
    Integer width_node("Width");
    width_node.Value = make_link_elem("WidthReg");
    generator.nodes.add_node(std::move(width_node));
    root.add_feature("Width");

    auto document = generator.finish(named_info());
    auto parsed = parse_xml_document(document.xml_text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(element_names((*parsed)->child("RegisterDescription")),
              (names{"Port:Device", "Category:Root", "IntReg:WidthReg", "Register:OddReg", "Integer:Width"}));
    // The address was written into the stored node by the registry; nothing here sets it.
    EXPECT_EQ(width_reg.Address, (std::vector<std::int64_t>{0x400000000000}));
    EXPECT_EQ(odd.Address, (std::vector<std::int64_t>{0x400000000004}));
    // WidthReg takes 4 bytes from offset 0 and OddReg 3 bytes from offset 4. That ends at 7, and
    // the text starts at the next multiple of 4, which is 8.
    EXPECT_EQ(document.xml_address(), 0x400000000008u);
    EXPECT_EQ(read_text_through(document), document.xml_text());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(document.xml_text()));

    std::array<std::byte, 4> value{};
    ASSERT_TRUE(document.read(0x400000000000, value)->has_value());
    EXPECT_EQ(std::memcmp(value.data(), &width, 4), 0);

    // After a move the text must still be readable at its address, so the register that serves it
    // may not depend on where the document object was.
    generated_document moved = std::move(document);
    EXPECT_EQ(read_text_through(moved), moved.xml_text());
}

// A feature table: each row's register node and map entry come before its
// node, in table order; float values get a FloatReg, the others an IntReg of
// their width; a row without a node leaves only its register.
TEST(DocumentGenerator, FeatureTableAddsRegistersAndNodesInTableOrder)
{
    document_registry_generator generator(0x1000, Port("Device"));
    auto& root = generator.add_root_category();
    // Has to be there before add_features, because the Level row is listed in it by name.
    generator.nodes.add_node(Category("Tuning"));
    root.add_feature("Tuning");

    std::uint32_t level = 2;
    float gain = 1.5F;
    std::int64_t offset = -3;
    int commands = 0;
    // The second entry leaves both texts empty, the first sets them.
    static constexpr feature_entry levels[] = {{"Low", "Low Level", "Quiet.", 0}, {"High", {}, {}, 2}};
    // The kind of access decides the AccessMode expected below: a getter alone gives RO, a bound
    // variable RW, a command WO. The Gain row has no feature and leaves just a register; the Label
    // row has a constant and no register. Reset names a category that does not exist and must
    // still get its nodes.
    const registry_feature features[] = {
        {.feature = {.name = "Level", .kind = feature_kind::Enumeration, .Visibility = visibility::Expert,
                     .entries = levels, .category = "Tuning"},
         .reg = {.name = "LevelRegister",
                 .access = registry_functions<std::uint32_t>{.get = [&](std::uint32_t& value) {
                     // Runs on each read, so a client sees the value that level has at that
                     // moment. The lambda holds a reference, and level has to outlive the
                     // document.
                     value = level;
                     return std::error_code{};
                 }}}},
        {.reg = {.name = "GainRegister", .access = registry_value<float>{.value = &gain},
                 .Cachable = cachable::NoCache}},
        {.feature = {.name = "Offset", .kind = feature_kind::Integer, .Min = -8, .Max = 8},
         .reg = {.name = "OffsetRegister", .access = registry_value<std::int64_t>{.value = &offset},
                 .Sign = sign::Signed}},
        {.feature = {.name = "Reset", .kind = feature_kind::Command, .category = "NoSuchCategory"},
         .reg = {.name = "ResetRegister", .access = register_map_command::command([&] {
                     // The command counts its runs, which shows below that one write runs it once.
                     ++commands;
                     return std::error_code{};
                 })}},
        {.feature = {.name = "Label", .kind = feature_kind::String, .constant = std::string_view("fixed")}},
    };
    generator.add_features(features);
    auto document = generator.finish(named_info());
    auto parsed = parse_xml_document(document.xml_text());
    ASSERT_TRUE(parsed);
    const auto description = (*parsed)->child("RegisterDescription");
    EXPECT_EQ(element_names(description),
              (names{"Port:Device", "Category:Root", "Category:Tuning", "IntReg:LevelRegister", "Enumeration:Level",
                     "FloatReg:GainRegister", "IntReg:OffsetRegister", "Integer:Offset", "IntReg:ResetRegister",
                     "Command:Reset", "String:Label"}));
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(document.xml_text()));

    // One expectation: the element of this kind and name has a child with this text.
    struct element_case {
        const char* kind;
        const char* name;
        const char* child;
        const char* value;
    };
    // The addresses follow from the lengths in table order: 0x1000 + 4 = 0x1004 for the gain, + 4
    // = 0x1008 for the offset, + 8 = 0x1010 for the command.
    const element_case elements[] = {
        {"IntReg", "LevelRegister", "Address", "0x1000"},     {"IntReg", "LevelRegister", "Length", "4"},
        {"IntReg", "LevelRegister", "AccessMode", "RO"},      {"IntReg", "ResetRegister", "AccessMode", "WO"},
        {"FloatReg", "GainRegister", "AccessMode", "RW"},
        {"FloatReg", "GainRegister", "Address", "0x1004"},    {"FloatReg", "GainRegister", "Cachable", "NoCache"},
        {"IntReg", "OffsetRegister", "Address", "0x1008"},    {"IntReg", "OffsetRegister", "Length", "8"},
        {"IntReg", "OffsetRegister", "Sign", "Signed"},       {"Integer", "Offset", "pValue", "OffsetRegister"},
        {"Integer", "Offset", "Min", "-8"},                   {"IntReg", "ResetRegister", "Address", "0x1010"},
        {"Enumeration", "Level", "Visibility", "Expert"},     {"Enumeration", "Level", "pValue", "LevelRegister"},
        {"String", "Label", "Value", "fixed"},                {"String", "Label", "ImposedAccessMode", "RO"},
    };
    for (const auto& expected : elements) {
        const auto node = description.find_child_by_attribute(expected.kind, "Name", expected.name);
        ASSERT_TRUE(node) << expected.kind << " " << expected.name;
        // child_value gives an empty string for a missing child, so an element that was not
        // written fails here as a mismatch and does not crash.
        EXPECT_STREQ(node.child_value(expected.child), expected.value) << expected.name << " " << expected.child;
    }
    const auto tuning = description.find_child_by_attribute("Category", "Name", "Tuning");
    // child_value returns the first pFeature; Level is the one row that names this category.
    EXPECT_STREQ(tuning.child_value("pFeature"), "Level");

    std::array<std::byte, 4> value{};
    // Goes through the getter of the Level row and must give the bytes of the variable behind it.
    ASSERT_TRUE(document.read(0x1000, value)->has_value());
    EXPECT_EQ(std::memcmp(value.data(), &level, 4), 0);
    const float doubled = 3.0F;
    std::memcpy(value.data(), &doubled, 4);
    // The gain register is bound to the variable itself, so the write lands in gain without any
    // function of the table's own.
    ASSERT_TRUE(document.write(0x1004, value)->has_value());
    EXPECT_EQ(gain, 3.0F);
    // A single zero byte is enough: the write itself triggers the command, not the value written.
    std::array<std::byte, 1> any{};
    ASSERT_TRUE(document.write(0x1010, any)->has_value());
    EXPECT_EQ(commands, 1);
}

// Follows the floating part of a row into the Float node, first with constant limits and then with
// limits linked to registers.
TEST(DocumentGenerator, FloatFeatureRowCarriesItsLimitsAndDisplay)
{
    document_registry_generator generator(0x2000, Port("Device"));
    generator.add_root_category();
    float level = 0.75F;
    float low = -1.0F;
    // The registers whose change makes LowRegister stale, given as a list of names.
    static constexpr std::string_view k_level_register[] = {"LevelRegister"};
    const registry_feature features[] = {
        {.feature = {.name = "Level", .kind = feature_kind::Float, .DisplayName = "Signal Level",
                     .Streamable = yes_no::Yes, .pIsAvailable = "LevelAvailable",
                     .floating = {.Min = -2.5, .Max = 4.0, .Inc = 0.25, .Unit = "dB",
                                  .Representation = float_representation::Linear,
                                  .DisplayNotation = display_notation::Fixed, .DisplayPrecision = 2}},
         .reg = {.name = "LevelRegister", .access = registry_value<float>{.value = &level},
                 .Cachable = cachable::NoCache}},
        // Limits read from registers that change with the level's own register.
        {.reg = {.name = "LowRegister", .access = registry_value<float>{.value = &low},
                 .pInvalidator = k_level_register}},
        {.feature = {.name = "Linked", .kind = feature_kind::Float,
                     .floating = {.pMin = "LowRegister", .pMax = "LevelRegister"}, .pValue = "LevelRegister"}},
    };
    // Level names this node in pIsAvailable. The table does not create it, so it is added by hand
    // to give the link a target.
    generator.nodes.add_node(IntSwissKnife("LevelAvailable")).Formula = "1";
    generator.add_features(features);
    auto document = generator.finish(named_info());
    auto parsed = parse_xml_document(document.xml_text());
    ASSERT_TRUE(parsed);
    const auto description = (*parsed)->child("RegisterDescription");
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(document.xml_text()));

    const auto level_node = description.find_child_by_attribute("Float", "Name", "Level");
    ASSERT_TRUE(level_node);
    // Numbers are compared as text: 4.0 is written as "4", without a decimal point.
    const std::pair<const char*, const char*> elements[] = {
        {"DisplayName", "Signal Level"}, {"pIsAvailable", "LevelAvailable"}, {"Streamable", "Yes"},
        {"pValue", "LevelRegister"},     {"Min", "-2.5"},                    {"Max", "4"},
        {"Inc", "0.25"},                 {"Unit", "dB"},                     {"Representation", "Linear"},
        {"DisplayNotation", "Fixed"},    {"DisplayPrecision", "2"},
    };
    for (const auto& [child, value] : elements)
        EXPECT_STREQ(level_node.child_value(child), value) << child;
    const auto register_node = description.find_child_by_attribute("FloatReg", "Name", "LevelRegister");
    // The length comes from the bound type, a float of 4 bytes; the row does not give one.
    EXPECT_STREQ(register_node.child_value("Length"), "4");
    EXPECT_STREQ(description.find_child_by_attribute("FloatReg", "Name", "LowRegister").child_value("pInvalidator"),
                 "LevelRegister");
    const auto linked = description.find_child_by_attribute("Float", "Name", "Linked");
    EXPECT_STREQ(linked.child_value("pValue"), "LevelRegister") << "a row without a register links its pValue";
    EXPECT_STREQ(linked.child_value("pMin"), "LowRegister");
    EXPECT_STREQ(linked.child_value("pMax"), "LevelRegister");

    // An empty float part leaves every optional element unset.
    const auto bare = make_feature_node({.name = "Bare", .kind = feature_kind::Float}, "BareRegister");
    ASSERT_TRUE(std::holds_alternative<Float>(bare));
    const auto& bare_float = std::get<Float>(bare);
    // Compares the whole record with one that has just a name and a link, so any optional field
    // that was filled without being asked for shows up.
    EXPECT_EQ(bare_float, [] {
        Float expected("Bare");
        expected.Value = make_link_elem("BareRegister");
        return expected;
    }());

    std::array<std::byte, 4> value{};
    // The level's register is the first of the table and so sits at the base address.
    ASSERT_TRUE(document.read(0x2000, value)->has_value());
    EXPECT_EQ(std::memcmp(value.data(), &level, 4), 0);
}

// Follows the integer part of a row: a step, a list of offered values, and a maximum read from
// another register.
TEST(DocumentGenerator, IntegerFeatureRowCarriesItsStepListAndLinkedMaximum)
{
    document_registry_generator generator(0x3000, Port("Device"));
    generator.add_root_category();
    std::uint32_t offset = 6;
    std::uint32_t room = 40;
    static constexpr std::int64_t k_offered[] = {0, 2, 4, 8};
    // RoomRegister has a row of its own without a feature, which gives the pMax link of the next
    // row its target. The minimum of 0 is set explicitly and has to appear in the XML, unlike a
    // minimum that was left out.
    const registry_feature features[] = {
        {.reg = {.name = "RoomRegister", .access = registry_value<std::uint32_t>{.value = &room}}},
        {.feature = {.name = "Offset",
                     .kind = feature_kind::Integer,
                     .Min = 0,
                     .integer = {.Inc = 2, .pMax = "RoomRegister", .ValidValueSet = k_offered}},
         .reg = {.name = "OffsetRegister",
                 .access = registry_value<std::uint32_t>{.value = &offset},
                 .Sign = sign::Unsigned}},
    };
    generator.add_features(features);
    auto document = generator.finish(named_info());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(document.xml_text()));
    auto parsed = parse_xml_document(document.xml_text());
    ASSERT_TRUE(parsed);
    const auto offset_node =
        (*parsed)->child("RegisterDescription").find_child_by_attribute("Integer", "Name", "Offset");
    ASSERT_TRUE(offset_node);
    // The list is written as one text with semicolons between the values, in the order of
    // k_offered.
    const std::pair<const char*, const char*> elements[] = {{"pValue", "OffsetRegister"},
                                                            {"Min", "0"},
                                                            {"pMax", "RoomRegister"},
                                                            {"Inc", "2"},
                                                            {"ValidValueSet", "0;2;4;8"}};
    for (const auto& [child, value] : elements)
        EXPECT_STREQ(offset_node.child_value(child), value) << child;
    EXPECT_TRUE(offset_node.child("Max").empty()) << "a linked maximum replaces the number";

    // An empty integer part leaves Inc, the list and the maximum unset.
    const auto bare = make_feature_node({.name = "Bare", .kind = feature_kind::Integer}, "BareRegister");
    ASSERT_TRUE(std::holds_alternative<Integer>(bare));
    // As for the float row: a full comparison with a record that has just a name and a link.
    EXPECT_EQ(std::get<Integer>(bare), [] {
        Integer expected("Bare");
        expected.Value = make_link_elem("BareRegister");
        return expected;
    }());
}

// A generator has no root until one is set, and a root set from a template is a separate copy that
// can be extended freely.
TEST(DocumentGenerator, RootOperations)
{
    document_registry_generator generator(0, "Device");
    EXPECT_EQ(generator.root(), nullptr);
    Category templ("Root");
    templ.pFeature = {"A"};
    auto& copy = generator.set_root_category(templ);
    copy.add_feature("B");
    // The feature added to the copy must not reach the template.
    EXPECT_EQ(templ.pFeature, (names{"A"}));
    EXPECT_EQ(generator.root(), &copy);
    // One node, the root: the port given to the constructor is not counted among the nodes.
    EXPECT_EQ(generator.nodes.size(), 1u);
}

// A small camera document with a case for each import rule: Gain and GainReg are inside a Group,
// Rom is an element that the generator cannot import as a node, and the port comes last. The
// version 3.2.1 serves to show that a merge keeps the camera's own header.
const char* const k_camera_document = R"(<?xml version="1.0"?>
<RegisterDescription ModelName="Cam" VendorName="Maker" StandardNameSpace="None" SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="3" MinorVersion="2" SubMinorVersion="1" ProductGuid="11111111-2222-3333-4444-555555555555" VersionGuid="66666666-7777-8888-9999-AAAAAAAAAAAA" xmlns="http://www.genicam.org/GenApi/Version_1_1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd">
	<Category Name="Root">
		<pFeature>Gain</pFeature>
	</Category>
	<Group Comment="Analog">
		<Integer Name="Gain">
			<Value>1</Value>
		</Integer>
		<IntReg Name="GainReg">
			<Address>0x10</Address>
			<Length>4</Length>
			<AccessMode>RW</AccessMode>
			<pPort>Device</pPort>
			<Endianess>LittleEndian</Endianess>
		</IntReg>
	</Group>
	<ConfRom Name="Rom">
		<Unit>4</Unit>
		<Address>0x0</Address>
		<Length>4</Length>
		<pPort>Device</pPort>
	</ConfRom>
	<Port Name="Device"/>
</RegisterDescription>
)";

// attach_root_category returns true when it copied the document's Root and false when it had to
// create an empty one. Either way the generator has a root afterwards.
TEST(DocumentGenerator, AttachRootCopiesTheDocumentsRootOrCreatesOne)
{
    auto camera = parse_xml_document(k_camera_document);
    ASSERT_TRUE(camera);
    document_registry_generator attached(0, "Device");
    EXPECT_TRUE(attached.attach_root_category(**camera));
    ASSERT_NE(attached.root(), nullptr);
    attached.root()->add_feature("Extra");
    EXPECT_EQ(attached.root()->pFeature, (names{"Gain", "Extra"}));
    // The camera's document still lists Gain alone, since the feature was added to the generator's
    // copy.
    EXPECT_EQ(read_node_as<Category>(**camera, "Root")->pFeature, (names{"Gain"}));

    // The name Root is present but belongs to an Integer, so the kind has to match as well as the
    // name.
    auto bare = parse_xml_document("<RegisterDescription><Integer Name=\"Root\"/></RegisterDescription>");
    ASSERT_TRUE(bare);
    document_registry_generator created(0, "Device");
    EXPECT_FALSE(created.attach_root_category(**bare));
    ASSERT_NE(created.root(), nullptr);
    EXPECT_EQ(created.root()->Name, "Root");
    EXPECT_TRUE(created.root()->pFeature.empty());
}

// Importing copies a node from the camera's document into the generator the first time and returns
// the stored one after that.
TEST(DocumentGenerator, FindOrImportAddsOnceAndOnlyNodeKinds)
{
    auto camera = parse_xml_document(k_camera_document);
    ASSERT_TRUE(camera);
    document_registry_generator generator(0, "Device");
    // With a name alone the question is about the generator itself; with a document it covers that
    // document's elements too.
    EXPECT_FALSE(generator.contains("Gain"));
    EXPECT_TRUE(generator.contains(**camera, "Gain"));
    // True for an element that cannot be imported, as shown below, so a caller must still check
    // the pointer that find_or_import returns.
    EXPECT_TRUE(generator.contains(**camera, "Rom"));
    EXPECT_FALSE(generator.contains(**camera, "Missing"));

    auto* gain = generator.find_or_import(**camera, "Gain");   // inside a Group
    ASSERT_NE(gain, nullptr);
    ASSERT_TRUE(std::holds_alternative<Integer>(*gain));
    // Changes the stored node so that a second import from the document, where the value is 1,
    // would be noticed.
    std::get<Integer>(*gain).Value = std::int64_t{5};
    // The same pointer comes back and the 5 set above stays; nothing is read from the document
    // again.
    EXPECT_EQ(generator.find_or_import(**camera, "Gain"), gain);
    EXPECT_EQ(std::get<Integer>(*gain).Value.value, 5);
    EXPECT_EQ(generator.nodes.size(), 1u);
    EXPECT_EQ(generator.find_node("Gain"), gain);

    // Rom exists but is not a node kind, and Missing does not exist. Both give null, and neither
    // adds a node.
    EXPECT_EQ(generator.find_or_import(**camera, "Rom"), nullptr);
    EXPECT_EQ(generator.find_or_import(**camera, "Missing"), nullptr);
    // The same import, returning the fields shared by the kinds for callers that do not care which
    // kind it is.
    auto* base = generator.find_or_import_base(**camera, "GainReg");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->Name, "GainReg");
    // Gain and GainReg; the two failed imports left nothing behind.
    EXPECT_EQ(generator.nodes.size(), 2u);
}

// Nodes whose name exists in the camera's document replace that element where it stands, and the
// others go to the end.
TEST(DocumentGenerator, FinishMergedRewritesInPlaceAndAppendsNewNodes)
{
    auto camera = parse_xml_document(k_camera_document);
    ASSERT_TRUE(camera);
    document_registry_generator generator(0x6F51AA54F2400000, "Device");
    // Copies the camera's Root, so that the merged category keeps Gain and gets Boost after it.
    generator.attach_root_category(**camera);
    generator.root()->add_feature("Boost");
    // Has the name of the camera's Integer but another kind, so the merge has to change the
    // element's kind and not just its children.
    Float gain("Gain");
    gain.Value = 1.5;
    generator.nodes.add_node(std::move(gain));
    bool boost = false;
    auto& boost_reg = generator.nodes.add_node(IntReg("BoostReg"));
    // One byte for the bool. The length decides below where the text starts.
    boost_reg.set_length(1);
    generator.registry.add_value_entry(boost_reg, &boost);
    Boolean boost_node("Boost");
    boost_node.Value = make_link_elem("BoostReg");
    generator.nodes.add_node(std::move(boost_node));

    // Works on the camera document passed in, which is changed by the call.
    auto document = generator.finish_merged(**camera);
    const auto text = document.xml_text();
    EXPECT_EQ(text.find("<?xml"), std::string_view::npos);   // parsed without its declaration; none added
    // The header stays that of the camera; no document_info is passed to a merge.
    EXPECT_NE(text.find("MajorVersion=\"3\""), std::string_view::npos);
    auto reparsed = parse_xml_document(text);
    ASSERT_TRUE(reparsed);
    auto root = (*reparsed)->child("RegisterDescription");
    // The camera's four top-level elements keep their places, and its port is not written a second
    // time. BoostReg and Boost follow in the order they were added.
    EXPECT_EQ(element_names(root),
              (names{"Category:Root", "Group:", "ConfRom:Rom", "Port:Device", "IntReg:BoostReg", "Boolean:Boost"}));
    // Gain is a Float now and still the first element of its Group.
    EXPECT_EQ(element_names(root.child("Group")), (names{"Float:Gain", "IntReg:GainReg"}));
    EXPECT_EQ(read_node_as<Category>(**reparsed, "Root")->pFeature, (names{"Gain", "Boost"}));
    // The one register occupies a single byte at the base, and rounding up to a multiple of 4 puts
    // the text at base + 4.
    EXPECT_EQ(document.xml_address(), 0x6F51AA54F2400004u);
    EXPECT_EQ(read_text_through(document), text);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    // The caller's document holds the merge too.
    EXPECT_TRUE(read_node_as<Float>(**camera, "Gain"));
}

} // namespace
