// The standard category table and the category lookup in a device document
// under construction, new or over a camera's own document.
#include "v4l2_device/sfnc_category.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "gds_helper/driver_error_category.h"
#include "gds_service/device_document_builder.h"
#include "genicam_generator/schema_check.h"
#include "support/log_capture.h"

namespace {

using test_support::log_capture;

using genicam_gen::Category;
using genicam_gen::links;
using v4l2drv::find_sfnc_category;
using v4l2drv::get_category;

// Handed to both kinds of builder below as their first argument. No expectation compares against
// it, so the results here do not hang on the number.
constexpr std::uint64_t k_category_base = 0x6F51AA54F2400000;

// The error that a lookup without a match has to carry. Whole std::error_code objects are
// compared, so the category counts as well as the number: a -2 from another category would not
// pass.
std::error_code not_implemented()
{
    return {-2, get_driver_error_category()};
}

// Asks find_sfnc_category for each name and expects either the category of the row that holds it
// or the error of not_implemented(). The match is exact: "Gain" answers "AnalogControl", while
// "GAIN" is in no row.
TEST(SfncCategoryTable, FeaturesAnswerTheCategoryOfTheirRow)
{
    const struct {
        const char* feature;
        const char* category;   // null: in no row
    } cases[] = {
        // First and last member of several rows.
        {"TLParamsLocked", "Root"},
        {"CameraRegisterControl", "Root"},
        {"ChunkImage", "ChunkData"},
        {"ChunkBlockId", "ChunkData"},
        {"Focus", "Lens"},
        {"FocusAutoUpperLimit", "Lens"},
        {"Gamma", "AnalogControl"},
        {"BlackLevel", "AnalogControl"},
        {"SensorWidth", "ImageFormatControl"},
        {"OffsetAutoCenter", "ImageFormatControl"},
        {"DeviceType", "DeviceControl"},
        {"DeviceReset", "DeviceControl"},
        {"PayloadSize", "TransportLayerControl"},
        {"AcquisitionStart", "AcquisitionControl"},
        {"AcquisitionMode", "AcquisitionControl"},
        // Members inside a row.
        {"ExposureTime", "AcquisitionControl"},
        {"Gain", "AnalogControl"},
        {"AutoFunctionsROILeft", "AutoFunctionsROI"},
        {"Zoom", "Lens"},
        // Root lists "ImageFormat", not the category name itself, and not "Lens".
        {"ImageFormat", "Root"},
        {"ImageFormatControl", nullptr},
        {"Lens", nullptr},
        // Names the device layer produces that no row lists, and case variants.
        {"Contrast", nullptr},
        {"Sharpness", nullptr},
        {"IMXLowLatencyTriggerMode", nullptr},
        {"exposuretime", nullptr},
        {"GAIN", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto found = find_sfnc_category(c.feature);
        if (c.category == nullptr) {
            // A fatal check, because reading error() on the next line needs a result without a
            // value. The streamed *found is evaluated only when the check fails, which is just
            // when there is a value to read.
            ASSERT_FALSE(found.has_value()) << c.feature << " -> " << *found;
            EXPECT_EQ(found.error(), not_implemented()) << c.feature;
        } else {
            // Fatal for the same reason the other way round: *found may be read only when a value
            // is there.
            ASSERT_TRUE(found.has_value()) << c.feature;
            EXPECT_EQ(*found, c.category) << c.feature;
        }
    }
}

// Fixes the sequence of the rows and the total of their members, and shows that a name leads to
// one category at most, so that a lookup cannot depend on which row is searched first.
TEST(SfncCategoryTable, RowsStandInOrderAndNoNameIsInTwoRows)
{
    const char* order[] = {"Root", "ChunkData", "ChunkDataControl", "UserSetControl", "LUTControl",
                           "AutoFunctionsROI", "ColorTransformationControl", "Lens", "DigitalIO", "AnalogControl",
                           "ImageFormatControl", "TestControl", "DeviceControl", "TransportLayerControl",
                           "AcquisitionControl"};
    // The loop indexes the table by the positions of this list, so a difference in length has to
    // end the test before the table is read out of bounds.
    ASSERT_EQ(v4l2drv::sfnc_category_table.size(), std::size(order));
    std::set<std::string_view> seen;
    std::size_t members = 0;
    for (std::size_t i = 0; i < std::size(order); ++i) {
        const auto& row = v4l2drv::sfnc_category_table[i];
        EXPECT_EQ(row.category, order[i]);
        for (const auto member : row.members) {
            // The set is shared by all rows and insert answers false for a name it already holds,
            // so a name repeated within one row is caught as well.
            EXPECT_TRUE(seen.insert(member).second) << member << " stands in two rows";
            ++members;
        }
    }
    // Fifteen addends for the fifteen rows, 131 members in all. Whoever adds a name to a row or
    // takes one out has to change the sum to match.
    EXPECT_EQ(members, 16U + 2 + 3 + 4 + 4 + 6 + 6 + 7 + 7 + 14 + 16 + 1 + 20 + 1 + 24);
}

// The model data for a builder that starts without a camera document. The schema check further
// down runs on a document made from it.
genicam_gen::document_info category_model()
{
    genicam_gen::document_info info;
    info.ModelName = "Cam";
    info.VendorName = "Maker";
    return info;
}

// Counts the entries instead of searching for one, so that a category listed twice under Root is
// told apart from one listed once.
std::size_t listed(const Category& category, std::string_view name)
{
    return static_cast<std::size_t>(std::count(category.pFeature.begin(), category.pFeature.end(), name));
}

// A new device document under construction.
class GetCategoryTest : public ::testing::Test {
protected:
    // Has to stay declared before m_root: members are initialised in order of declaration, and
    // m_root is bound to a node that this builder owns.
    gds_service::device_document_builder m_builder{k_category_base, category_model()};
    // Dereferenced without a check, since the tests rely on a new builder having its root already.
    // The reference is used after further nodes were added, so the root must keep its place in
    // memory.
    Category& m_root = *m_builder.root();
};

// A request for Root is answered with the node the builder already has. No node is added and Root
// does not come to list itself.
TEST_F(GetCategoryTest, RootIsTheBuildersRootAndChangesNothing)
{
    const auto nodes = m_builder.nodes.size();
    // A copy and not a reference, because the comparison after the call needs the list as it was
    // before.
    const auto features = m_root.pFeature;
    EXPECT_EQ(get_category("Root", m_builder), &m_root);
    EXPECT_EQ(m_builder.nodes.size(), nodes);
    EXPECT_EQ(m_root.pFeature, features);
}

TEST_F(GetCategoryTest, StandardCategoryIsCopiedOnceWithoutFeaturesAndListedOnce)
{
    const auto nodes = m_builder.nodes.size();
    auto* first = get_category("ImageFormatControl", m_builder);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Name, "ImageFormatControl");
    EXPECT_TRUE(first->pFeature.empty());       // the template lists features this document may lack
    EXPECT_FALSE(first->ToolTip.empty());       // but its texts come from the template
    // The second request has to find the node the first one made. The same address, a node count
    // higher by one and a single entry under Root together show that nothing was copied or listed
    // again.
    EXPECT_EQ(get_category("ImageFormatControl", m_builder), first);
    EXPECT_EQ(m_builder.nodes.size(), nodes + 1);
    EXPECT_EQ(listed(m_root, "ImageFormatControl"), 1U);
}

// A name the standard categories do not have still gives a usable category, but without template
// texts, and the log says so.
TEST_F(GetCategoryTest, NonStandardNameBecomesAPlainCategoryLoggedOnce)
{
    // Stands before the first request, so that the line logged while the category is made is
    // captured.
    log_capture logs;
    const auto nodes = m_builder.nodes.size();
    auto* first = get_category("MakerControl", m_builder);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Name, "MakerControl");
    EXPECT_TRUE(first->pFeature.empty());
    EXPECT_TRUE(first->ToolTip.empty());
    EXPECT_EQ(get_category("MakerControl", m_builder), first);
    EXPECT_EQ(m_builder.nodes.size(), nodes + 1);
    EXPECT_EQ(listed(m_root, "MakerControl"), 1U);
    // Both requests are done by now, so comparing the whole list of lines also shows that the
    // second one logged nothing.
    EXPECT_EQ(logs.lines(), (std::vector<log_capture::line>{{spdlog::level::info, "Adding non-sfnc category MakerControl"}}));

    // A feature in it makes a valid document.
    genicam_gen::Integer value("MakerValue");
    value.Value = std::int64_t{3};
    m_builder.nodes.add_node(std::move(value));
    // Links the feature by name only. The node of that name was added just above, so the link has
    // a target when the document is checked against the schema.
    first->add_feature("MakerValue");
    const auto document = m_builder.serialize();
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(document.xml_text()));
}

TEST_F(GetCategoryTest, NameOfAnotherKindOfNodeAnswersNull)
{
    genicam_gen::Integer speed("Speed");
    speed.Value = std::int64_t{1};
    m_builder.nodes.add_node(std::move(speed));
    // Counted after "Speed" was added, so that a difference below can only come from get_category.
    const auto nodes = m_builder.nodes.size();
    const auto features = m_root.pFeature;
    log_capture logs;
    EXPECT_EQ(get_category("Speed", m_builder), nullptr);
    // The port is a node of the new document too.
    EXPECT_EQ(get_category("Device", m_builder), nullptr);
    EXPECT_EQ(m_builder.nodes.size(), nodes);
    EXPECT_EQ(m_root.pFeature, features);
    // Making a non-standard category logs an info line. An empty log shows that the clash with the
    // existing node was noticed before that step.
    EXPECT_TRUE(logs.lines().empty());
}

// A camera document: its own Root lists only "CameraSettings", which holds
// the category "Special" and the float "Gain".
constexpr const char* k_camera_categories = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Cam" VendorName="Maker" StandardNameSpace="None" SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0" ProductGuid="3B5C8A10-7D2E-4F61-9A0B-1C2D3E4F5A62" VersionGuid="3B5C8A10-7D2E-4F61-9A0B-000000000003" xmlns="http://www.genicam.org/GenApi/Version_1_1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd">
	<Category Name="Root">
		<pFeature>CameraSettings</pFeature>
	</Category>
	<Category Name="CameraSettings">
		<pFeature>Special</pFeature>
		<pFeature>Gain</pFeature>
	</Category>
	<Category Name="Special">
		<pFeature>Gain</pFeature>
	</Category>
	<Float Name="Gain">
		<pValue>GainReg</pValue>
		<Min>0</Min>
		<Max>48</Max>
	</Float>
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

TEST(GetCategoryOverCameraDocument, CameraCategoryIsTakenOverWithoutListingItUnderRoot)
{
    pugi::xml_document camera;
    ASSERT_TRUE(camera.load_string(k_camera_categories));
    gds_service::device_document_builder builder(k_category_base, "Device", camera);
    auto& root = *builder.root();
    ASSERT_EQ(root.pFeature, links{"CameraSettings"});
    // The baseline for both counts below: taking over "Special" makes it one more, and the refused
    // "Gain" leaves it there.
    const auto nodes = builder.nodes.size();

    auto* special = get_category("Special", builder);
    ASSERT_NE(special, nullptr);
    EXPECT_EQ(special->pFeature, links{"Gain"});    // the camera's own list stays
    EXPECT_EQ(get_category("Special", builder), special);
    EXPECT_EQ(builder.nodes.size(), nodes + 1);
    // The camera's document already reaches "Special" through "CameraSettings", so Root gets no
    // second path to it.
    EXPECT_EQ(root.pFeature, links{"CameraSettings"});
    // The camera's node of another kind is no category.
    EXPECT_EQ(get_category("Gain", builder), nullptr);
    EXPECT_EQ(builder.nodes.size(), nodes + 1);

    // A standard category the camera lacks is still added under Root.
    auto* image_format = get_category("ImageFormatControl", builder);
    ASSERT_NE(image_format, nullptr);
    EXPECT_TRUE(image_format->pFeature.empty());
    // The new category is appended behind the camera's own entry. The extra parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(root.pFeature, (links{"CameraSettings", "ImageFormatControl"}));
}

} // namespace
