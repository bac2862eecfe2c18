/*
 * Exercises device_document_builder from both of its starting points: a fresh document made from a
 * document_info, and one laid over a parsed camera XML. Tests add registers, features and
 * categories through the builder, serialize it, and judge the result by its XML text, by the
 * schema check and by loading it into the GenICam node map. Registers are tied to local variables
 * of the test, so a read or write on the serialized document has to happen while those variables
 * live. Messages of the node map are gathered in one string of the file, which is emptied before a
 * load.
 */
#include "gds_service/device_document_builder.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gds_service/value_registers.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/log_sink.h"

namespace {

using gds_service::device_document_builder;
using namespace genicam_gen;

// The value needs more than 32 bits but stays below 2^63, so it is still positive where an address
// is held as a signed number. That is why the addresses below can be cast to std::uint64_t before
// they are compared with it.
constexpr std::uint64_t k_base = 0x6F51AA54F2400000;

// A camera document: Gain nested two Groups deep, its own Root.
constexpr const char* k_camera_document = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Cam" VendorName="Vendor" StandardNameSpace="None" SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="3" MinorVersion="2" SubMinorVersion="7" ProductGuid="3B5C8A10-7D2E-4F61-9A0B-1C2D3E4F5A61" VersionGuid="3B5C8A10-7D2E-4F61-9A0B-000000000002" xmlns="http://www.genicam.org/GenApi/Version_1_1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd">
	<Category Name="Root">
		<pFeature>AnalogControl</pFeature>
	</Category>
	<Category Name="AnalogControl">
		<pFeature>Gain</pFeature>
	</Category>
	<Group Comment="outer">
		<Group Comment="inner">
			<Float Name="Gain">
				<pValue>GainReg</pValue>
				<Min>0</Min>
				<Max>48</Max>
			</Float>
		</Group>
	</Group>
	<FloatReg Name="GainReg">
		<Address>0x100</Address>
		<Length>4</Length>
		<AccessMode>RW</AccessMode>
		<pPort>Device</pPort>
		<Endianess>LittleEndian</Endianess>
	</FloatReg>
	<Port Name="Device"/>
</RegisterDescription>
)";

document_info model_info()
{
    // Nothing but the two names is set here, so the version check on a new document sees what the
    // remaining fields hold by default.
    document_info info;
    info.ModelName = "Model";
    info.VendorName = "Vendor";
    return info;
}

std::unique_ptr<pugi::xml_document> parse_camera_document()
{
    // Held by pointer because a pugi::xml_document cannot be copied. The caller keeps it beside
    // the builder, since the get_or_import calls take the same document again.
    auto document = std::make_unique<pugi::xml_document>();
    // EXPECT and not ASSERT, as ASSERT returns without a value and so cannot stand in a function
    // that returns one.
    EXPECT_TRUE(document->load_string(k_camera_document));
    return document;
}

std::size_t count_of(std::string_view text, std::string_view needle)
{
    std::size_t count = 0;
    // The search resumes one character after the last hit, so overlapping matches count: "aa" is
    // found twice in "aaa". An empty needle would match at every position, size + 1 times.
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Filled by collect_complaint, which has no argument to carry a target, and emptied by
// loads_with_links_resolved. Two loads at the same time would mix their messages here.
std::string g_node_map_complaints;

void collect_complaint(std::source_location, int, const std::string& text)
{
    g_node_map_complaints += text + "\n";
}

// The document loads in our node map without an error or warning (a link
// naming no node is one), and Root and its port are there.
::testing::AssertionResult loads_with_links_resolved(std::string_view text)
{
    // Emptied before the sink is installed, so that complaints about an earlier document are not
    // charged to this one.
    g_node_map_complaints.clear();
    GenICam::set_log_sink(&collect_complaint, [](int level) { return level <= 2; });
    auto document = GenICam::create_genicam_doc(text, 0);
    // The sink comes off before the result is looked at, on the success path and the failing ones
    // alike, so no early return below can leave it installed for later tests.
    GenICam::set_log_sink(nullptr, nullptr);
    if (!document)
        return ::testing::AssertionFailure() << "does not load";
    if (!document->get_root_category() || !document->find_node("Device", GenICam::NodeType_t::Port))
        return ::testing::AssertionFailure() << "no Root or no Port Device";
    if (!g_node_map_complaints.empty())
        return ::testing::AssertionFailure() << g_node_map_complaints;
    return ::testing::AssertionSuccess();
}

TEST(DeviceDocumentBuilder, NewDocumentHoldsTheStandardRootAndDevicePort)
{
    device_document_builder builder(k_base, model_info());
    ASSERT_NE(builder.root(), nullptr);
    EXPECT_EQ(builder.root()->Name, "Root");
    EXPECT_NE(builder.nodes.find_node<Port>("Device"), nullptr);
    EXPECT_EQ(builder.port_name(), "Device");
    EXPECT_TRUE(builder.has_node("Root"));
    EXPECT_FALSE(builder.has_node("Gain"));
    // The five numbers are the schema's major and minor, then the document's own major, minor and
    // subminor. The camera test shows the order with 1, 1, 3, 2, 7; here it is schema 1.1 and
    // version 1.0.0.
    const auto version = builder.get_document_version();
    EXPECT_EQ(version, (device_document_builder::document_version{1, 1, 1, 0, 0}));
}

TEST(DeviceDocumentBuilder, RegistersGetIncreasingAddressesAndServeTheirVariables)
{
    device_document_builder builder(k_base, model_info());
    std::int64_t wide = -5;
    std::uint32_t narrow = 7;
    float ratio = 1.5f;
    std::int32_t level = -3;
    int changes = 0;
    // make_int_reg gets a name and an access mode but no length or sign, yet the node must come
    // out signed and 8 bytes long, as fits a std::int64_t. The four references are used after all
    // registers are added, so adding a node must not move the earlier ones.
    auto& first = builder.add_node_with_register(gds_service::make_int_reg("WideReg", access_mode::RW), &wide,
                                                 [&] { ++changes; });
    auto& second = gds_service::add_uint32_value_register(builder, "NarrowReg", &narrow);
    auto& third = gds_service::add_float_value_register(builder, "RatioReg", &ratio);
    auto& fourth = gds_service::add_int32_value_register(builder, gds_service::make_int_reg("LevelReg", access_mode::RO),
                                                         &level);
    EXPECT_EQ(first.Sign, sign::Signed);
    EXPECT_EQ(first.Length.value, 8u);
    EXPECT_EQ(second.Sign, sign::Unsigned);
    EXPECT_EQ(fourth.Sign, sign::Signed);
    EXPECT_EQ(fourth.AccessMode, access_mode::RO);
    ASSERT_EQ(first.Address.size(), 1u);
    EXPECT_GE(static_cast<std::uint64_t>(first.Address[0]), k_base);
    // Order alone is checked, not the gaps, so the layout may pad between registers.
    EXPECT_LT(first.Address[0], second.Address[0]);
    EXPECT_LT(second.Address[0], third.Address[0]);
    EXPECT_LT(third.Address[0], fourth.Address[0]);
    const auto wide_address = static_cast<std::uint64_t>(first.Address[0]);
    const auto ratio_address = static_cast<std::uint64_t>(third.Address[0]);

    const auto document = builder.serialize();
    // The write passes through the serialized document into the variable itself: wide goes from -5
    // to 1234, and the change callback raises changes from 0 to 1.
    std::int64_t written = 1234;
    auto result = document.write(wide_address, std::as_bytes(std::span(&written, 1)));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(wide, 1234);
    EXPECT_EQ(changes, 1);
    // Changed after serialize, so the read must fetch the variable as it is now. A value copied
    // while serializing would come back as 1.5.
    ratio = 2.25f;
    float read = 0;
    ASSERT_TRUE(document.read(ratio_address, std::as_writable_bytes(std::span(&read, 1))).has_value());
    EXPECT_EQ(read, 2.25f);
}

TEST(DeviceDocumentBuilder, ReferenceRowsStartFromTheStandardTemplate)
{
    device_document_builder builder(k_base, model_info());
    std::uint32_t payload = 4096;
    static constexpr std::string_view k_size_registers[] = {"WidthRegister"};
    // The first row names a standard feature by its origin and takes its texts from the template;
    // the second has no origin and brings its own DisplayName. Both serve the same variable
    // through separate registers.
    const registry_feature rows[] = {
        {.feature = {.name = "PayloadSize", .kind = feature_kind::Integer, .origin = feature_origin::reference,
                     .pInvalidator = k_size_registers},
         .reg = {.name = "PayloadSizeRegister", .access = registry_value<std::uint32_t>{.value = &payload}}},
        {.feature = {.name = "Fresh", .kind = feature_kind::Integer, .DisplayName = "Fresh Value"},
         .reg = {.name = "FreshRegister", .access = registry_value<std::uint32_t>{.value = &payload}}},
    };
    builder.add_features(rows);

    const auto* reference = builder.nodes.find_node<Integer>("PayloadSize");
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->DisplayName, "Payload Size") << "the template's texts stay";
    EXPECT_EQ(reference->ImposedAccessMode, access_mode::RO);
    EXPECT_EQ(reference->Value, value_or_link<std::int64_t>(make_link_elem("PayloadSizeRegister")))
        << "the register replaces the template's constant";
    EXPECT_EQ(reference->pInvalidator, (links{"WidthRegister"}));
    const auto* fresh = builder.nodes.find_node<Integer>("Fresh");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->DisplayName, "Fresh Value");
    // Both rows have the same kind of register access, so the imposed RO seen above belongs to the
    // reference row and must not spread to a feature of our own.
    EXPECT_FALSE(fresh->ImposedAccessMode);

    const registry_feature unknown[] = {
        {.feature = {.name = "NoSuchStandardFeature", .kind = feature_kind::Integer,
                     .origin = feature_origin::reference}},
    };
    EXPECT_THROW(builder.add_features(unknown), std::logic_error) << "a row naming no template is a build fault";
}

TEST(DeviceDocumentBuilder, StandardCategoriesAreAddedOnceAndUnknownNamesChangeNothing)
{
    device_document_builder builder(k_base, model_info());
    auto& root = *builder.root();
    // Counted before the first call, so that a category added twice, or left behind by a failing
    // call, shows up.
    const auto nodes_before = builder.nodes.size();
    auto* lut = builder.get_or_add_category("LUTControl", root);
    ASSERT_NE(lut, nullptr);
    EXPECT_TRUE(lut->pFeature.empty()); // the standard's features are not in this document
    // Asking again, by parent node or by the parent's name, must give the very same node, and Root
    // must list it once.
    EXPECT_EQ(builder.get_or_add_category("LUTControl", root), lut);
    EXPECT_EQ(builder.get_or_add_category("LUTControl", "Root"), lut);
    EXPECT_EQ(std::count(root.pFeature.begin(), root.pFeature.end(), "LUTControl"), 1);
    EXPECT_EQ(builder.nodes.size(), nodes_before + 1);

    const auto root_features = root.pFeature;
    // An unknown category and an unknown parent both give null. Asking for Root under Root finds
    // the existing node, which must not be linked to itself; the saved count and feature list
    // would reveal that.
    EXPECT_EQ(builder.get_or_add_category("NoSuchCategory", root), nullptr);
    EXPECT_EQ(builder.get_or_add_category("AnalogControl", "NoSuchParent"), nullptr);
    EXPECT_EQ(builder.get_or_add_category("Root", "Root"), &root);
    EXPECT_EQ(builder.nodes.size(), nodes_before + 1);
    EXPECT_EQ(root.pFeature, root_features);

    // A standard category under a category of our own.
    auto& own = builder.nodes.add_node(Category("SoftwareControl"));
    // The category is linked by hand, since adding the node does not put it into a feature list.
    root.add_feature(own.Name);
    auto* analog = builder.get_or_add_category("AnalogControl", "SoftwareControl");
    ASSERT_NE(analog, nullptr);
    EXPECT_EQ(own.pFeature, links{"AnalogControl"});
    // Gives AnalogControl a complete chain to check: Root, SoftwareControl, AnalogControl,
    // SoftwareValue, SoftwareValueReg. LUTControl stays empty and the document must still be
    // valid.
    std::uint32_t value = 0;
    auto& reg = gds_service::add_uint32_value_register(builder, "SoftwareValueReg", &value);
    Integer feature("SoftwareValue");
    feature.Value = make_link_elem(reg);
    builder.nodes.add_node(std::move(feature));
    analog->add_feature("SoftwareValue");

    const auto document = builder.serialize();
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(document.xml_text()));
    EXPECT_TRUE(loads_with_links_resolved(document.xml_text()));
    // The attribute is searched with its quotes, so Root's pFeature link to the same name is not
    // counted.
    EXPECT_EQ(count_of(document.xml_text(), "Name=\"LUTControl\""), 1u);
}

TEST(DeviceDocumentBuilder, CameraNodesAreFoundInGroupsImportedOnceAndWrittenBackEdited)
{
    auto camera = parse_camera_document();
    device_document_builder builder(k_base, "Device", *camera);
    EXPECT_EQ(builder.root()->Name, "Root");
    // Gain is found two Groups deep in the camera's XML although builder.nodes does not hold it
    // yet: importing it below still raises the node count by one.
    EXPECT_TRUE(builder.has_node("Gain"));
    EXPECT_TRUE(builder.has_node("GainReg"));
    EXPECT_FALSE(builder.has_node("ExposureTime"));
    EXPECT_EQ(builder.get_document_version(), (device_document_builder::document_version{1, 1, 3, 2, 7}));

    const auto nodes_before = builder.nodes.size();
    EXPECT_EQ(builder.get_or_import_integer(*camera, "Gain"), nullptr); // a Float, not an Integer
    EXPECT_EQ(builder.get_or_import_float(*camera, "Missing"), nullptr);
    EXPECT_EQ(builder.nodes.size(), nodes_before);
    auto* gain = builder.get_or_import_float(*camera, "Gain");
    ASSERT_NE(gain, nullptr);
    // The second import gives back the first node, so edits made through the pointer cannot be
    // lost to a fresh copy.
    EXPECT_EQ(builder.get_or_import_float(*camera, "Gain"), gain);
    EXPECT_EQ(builder.nodes.size(), nodes_before + 1);
    // The camera's Gain has neither of these elements, so the schema check also covers how they
    // are written into an imported node.
    gain->ToolTip = "Edited";
    gain->EventID = 0x8210;

    // The camera's own category is taken, not the standard copy.
    auto* analog = builder.get_or_add_category("AnalogControl", "Root");
    ASSERT_NE(analog, nullptr);
    EXPECT_EQ(analog->pFeature, links{"Gain"});
    // The camera has no LUTControl, so this one comes from the standard and has to fit in among
    // the camera's nodes.
    auto* lut = builder.get_or_add_category("LUTControl", "Root");
    ASSERT_NE(lut, nullptr);

    std::uint32_t value = 1;
    auto& reg = gds_service::add_uint32_value_register(builder, "SoftwareEnableReg", &value);
    Integer feature("SoftwareEnable");
    feature.Value = make_link_elem(reg);
    builder.nodes.add_node(std::move(feature));
    lut->add_feature("SoftwareEnable");

    const auto document = builder.serialize();
    const auto text = document.xml_text();
    // An imported node takes the place of the camera's element. Were it written beside the
    // original, the name would occur twice.
    EXPECT_EQ(count_of(text, "Name=\"Gain\""), 1u);
    EXPECT_EQ(count_of(text, "Edited"), 1u);
    // No document_info was given, so the header must still be the camera's.
    EXPECT_EQ(count_of(text, "ModelName=\"Cam\""), 1u);
    EXPECT_EQ(count_of(text, "Name=\"SoftwareEnable\""), 1u);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    EXPECT_TRUE(loads_with_links_resolved(text));
}

} // namespace
