/*
 * Checks which software image features a device adds to its GenICam document and that their nodes
 * work on the shared record of software properties. A test camera supplies pixel formats and
 * features of its own; the first request for the URL list makes the document, after which tests
 * look at the builder's nodes, the document text or the runtime node map. Pixel formats decide
 * which categories appear, and features that the camera already has displace the software ones.
 * Later tests drive the same document as a client would, through nodes and register addresses, and
 * compare with the record's bytes. The last ones save and restore the settings through the
 * serializer.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_helper/throttled_lines.h"
#include "gds_helper/uuid.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/tonemapping_state_register.h"
#include "gds_service/value_registers.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/iboolean.h"
#include "genicam_parser/icategory.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/log_sink.h"
#include "support/log_capture.h"

namespace {

namespace gg = genicam_gen;
namespace sps = gds_service::soft_prop_serialization;
using gds_service::device_with_software_props_base;

// Every format of the selector groups, in group order, and the group sizes.
const std::vector<std::uint32_t> k_bayer8{0x0108000B, 0x0108000A, 0x01080008, 0x01080009};
const std::vector<std::uint32_t> k_bayer10p{0x010A0052, 0x010A0054, 0x010A0056, 0x010A0058,
                                            0x010C0029, 0x010C0028, 0x010C0026, 0x010C0027};
const std::vector<std::uint32_t> k_bayer12p{0x010C0053, 0x010C0055, 0x010C0057, 0x010C0059,
                                            0x010C002D, 0x010C002C, 0x010C002A, 0x010C002B};
const std::vector<std::uint32_t> k_bayer16{0x01100031, 0x01100030, 0x0110002E, 0x0110002F};
// The order counts: the formula test expects the first value in the first expression and the last
// value in v5.
const std::vector<std::uint32_t> k_mono{0x01080001, 0x01100007, 0x010A0046, 0x010C0004, 0x010C0047, 0x010C0006};
const std::vector<std::uint32_t> k_yuv{0x02100032, 0x0210003B, 0x020C005A, 0x020C003C};
// Mono12 (unpacked) and RGB8 belong to no group.
const std::vector<std::uint32_t> k_outside{0x01100005, 0x02180014};

// 36 formats in all, including the two that belong to no group, so selectors are also asked about
// formats for which each must answer 0.
std::vector<std::uint32_t> every_format()
{
    std::vector<std::uint32_t> all;
    for (const auto* group : {&k_bayer8, &k_bayer10p, &k_bayer12p, &k_bayer16, &k_mono, &k_yuv, &k_outside})
        all.insert(all.end(), group->begin(), group->end());
    return all;
}

// The log sink is a free function without a context argument, so what it hears is kept in a
// global. The fixture empties it before each test.
std::vector<std::string> g_node_map_problems;

void record_node_map_problem(std::source_location, int, const std::string& text)
{
    g_node_map_problems.push_back(text);
}

// A device whose generated document holds the given PixelFormat entries and
// the given features of its own.
class camera : public device_with_software_props_base {
public:
    // Makes no document yet. That happens on the first get_url_info_list(), so own_document may
    // still be set after construction but has to be set before that call.
    camera(std::vector<std::uint32_t> formats, std::vector<std::string> own_features, bool with_pixel_format = true)
        : device_with_software_props_base("soft-feature-camera", make_block(), nullptr),
          m_formats(std::move(formats)), m_own_features(std::move(own_features)),
          m_with_pixel_format(with_pixel_format)
    {
    }
    // Called here because, once this destructor is done, the overrides and members of this class
    // are gone, and a worker still running could no longer use them.
    ~camera() override { stop_software_props_worker(); }

    gds_ipc_interface::device_info get_device_info() override { return {}; }
    std::string_view log_prefix() override { return "[cam]"; }
    // Reads and writes that get as far as the camera fail, here and in write_register below. A
    // transfer that succeeds in these tests was therefore answered by an entry held in this
    // process.
    std::expected<std::uint64_t, std::error_code> read_register(std::uint64_t, void*, std::uint64_t, std::uint32_t,
                                                                std::uint64_t) override
    {
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    std::expected<std::uint64_t, std::error_code> write_register(std::uint64_t, const void*, std::uint64_t,
                                                                 std::uint32_t, std::uint64_t) override
    {
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }

    // The builder after the document was made, to look at its nodes.
    gds_service::device_document_builder& builder() { return *m_builder; }
    // A missing category gives {"<absent>"}, which differs from an empty one, so a comparison
    // tells the two apart. Like has() and address_of(), it needs the generated document: with
    // own_document set, m_builder stays null.
    std::vector<std::string> features_of(std::string_view category)
    {
        auto* node = m_builder->nodes.find_node<gg::Category>(category);
        return node ? node->pFeature : std::vector<std::string>{"<absent>"};
    }
    bool has(std::string_view name) { return m_builder->nodes.contains(name); }
    // The name must be that of an existing node, as the result of the lookup is dereferenced
    // without a check. A node that is no register gives 0.
    std::uint64_t address_of(std::string_view name)
    {
        auto* node = m_builder->nodes.find_node(name);
        std::uint64_t address = 0;
        std::visit(
            [&](auto& record) {
                // Node types without an Address member would not compile in this branch, so the
                // choice is made per type at compile time.
                if constexpr (std::is_base_of_v<gg::register_base, std::decay_t<decltype(record)>>)
                    address = static_cast<std::uint64_t>(record.Address.at(0));
            },
            *node);
        return address;
    }
    // Fetches the document the way a client does: the first URL entry names its address and size,
    // and read_mem delivers the bytes. A failure at either step gives an empty string.
    std::string document_text()
    {
        auto list = get_url_info_list();
        if (!list || list->empty())
            return {};
        auto text = read_mem(list->front().register_address, list->front().file_size, 0, 0);
        return text ? std::string(reinterpret_cast<const char*>(text->data()), text->size()) : std::string{};
    }

    // Storage behind PixelFormatReg. The register entry gets its address, so selecting an entry of
    // PixelFormat changes this member directly.
    std::uint32_t pixel_format = 0;
    std::string own_document; // when set, the camera's own document is published instead

protected:
    // Either publishes own_document as it stands, or builds a document from the constructor's
    // arguments. Only the second way sets m_builder.
    std::error_code create_genicam_document() override
    {
        if (!own_document.empty()) {
            const auto* bytes = reinterpret_cast<const std::byte*>(own_document.data());
            return build_device_document({bytes, bytes + own_document.size()}, std::nullopt);
        }
        gg::document_info info;
        info.ModelName = "Model";
        info.VendorName = "Vendor";
        m_builder = add_register_block(info);
        auto& builder = *m_builder;
        // A constant 0 without a register, and not listed under the root.
        gg::Integer locked("TLParamsLocked");
        locked.Value = std::int64_t{0};
        builder.nodes.add_node(std::move(locked));
        if (m_with_pixel_format)
            add_pixel_format(builder);
        // Names ending in "Control" are categories unless marked with '#'.
        for (auto name : m_own_features) {
            // The mark turns "#AnalogControl" into an integer named AnalogControl. It occupies a
            // name that the software features need for a category, which is how the case of taken
            // names is made.
            const bool forced_integer = name.starts_with('#');
            if (forced_integer)
                name.erase(0, 1);
            if (name.ends_with("Control") && !forced_integer) {
                builder.nodes.add_node(gg::Category(name));
            } else {
                gg::Integer feature(name);
                feature.Value = std::int64_t{0};
                builder.nodes.add_node(std::move(feature));
            }
            // Uses the name without its mark; both kinds of node are listed directly under the
            // root.
            builder.root()->add_feature(name);
        }
        // Comes after all of the camera's own nodes are in the builder. The features test expects
        // SoftwareTransformControl at the end of the root, behind everything listed above.
        make_local_url_info(builder, {}, std::nullopt);
        return {};
    }
    std::error_code apply_access_mode(gds_service::access_mode) override { return {}; }

private:
    // Links three things: the enumeration points to the register, and the register to the
    // pixel_format member. Entries are named by their value, for example F01080001.
    void add_pixel_format(gds_service::device_document_builder& builder)
    {
        auto& reg = gds_service::add_uint32_value_register(builder, "PixelFormatReg", &pixel_format);
        gg::Enumeration pixel_format_node("PixelFormat");
        pixel_format_node.Value = gg::make_link_elem(reg);
        for (const auto format : m_formats)
            pixel_format_node.add_entry(fmt::format("F{:08X}", format), {}, format);
        builder.nodes.add_node(std::move(pixel_format_node));
        builder.root()->add_feature("PixelFormat");
    }
    // Static, because the constructor calls it for an argument of the base class, before any part
    // of the object exists. The uuid keeps cameras of parallel test runs from sharing a block.
    static gds_helper::shm_block make_block()
    {
        auto block = make_soft_prop_shm("soft-features-" + gds_helper::make_uuid_string());
        return block ? std::move(*block) : gds_helper::shm_block{};
    }

    std::vector<std::uint32_t> m_formats;
    std::vector<std::string> m_own_features;
    bool m_with_pixel_format;
    // Null until the document has been generated; then it owns the nodes that the lookups above
    // search.
    std::unique_ptr<gds_service::device_document_builder> m_builder;
};

using names = std::vector<std::string>;

// Each row gives the formats and own features of one camera and the outcome expected for each
// software category. Feature lists are compared as vectors, so their order is part of the
// expectation.
TEST(SoftwareTransformFeatures, FeaturesFollowThePixelFormatsAndTheCamerasOwnFeatures)
{
    struct classification_case {
        const char* what;
        std::vector<std::uint32_t> formats;
        names own;
        names transform; // features of SoftwareTransformControl
        bool gamma;
        bool saturation_and_hue;
        bool color_category; // also for the software colour transformation alone
        bool with_pixel_format = true;
    };
    const names full{"SoftwareTransformEnable", "Contrast", "Sharpness", "Denoise", "ShowOverlay",
                     "ToneMappingControl"};
    // An own feature can displace more than its namesake: Sharpness also removes Denoise, and Hue
    // also removes Saturation. TonemappingControl displaces ToneMappingControl although the
    // spelling differs. An own Gamma removes the whole software analog category, while own
    // Contrast takes just one entry off the list. With YUV alone, the enable switch and the
    // overlay are all that remain.
    const classification_case cases[] = {
        {"Bayer only", {0x01080009}, {}, full, true, true, true},
        {"Mono only", {0x01080001, 0x010C0047}, {}, full, true, false, false},
        {"YUV only", k_yuv, {}, {"SoftwareTransformEnable", "ShowOverlay"}, false, false, false},
        {"mixed", {0x02100032, 0x01080001, 0x010C002B}, {}, full, true, true, true},
        {"own colour transformation", k_bayer16, {"ColorTransformationEnable"}, full, true, true, true},
        {"own sharpness without denoise", k_mono, {"Sharpness"},
         {"SoftwareTransformEnable", "Contrast", "ShowOverlay", "ToneMappingControl"}, true, false, false},
        {"own tone mapping", k_bayer8, {"TonemappingControl"},
         {"SoftwareTransformEnable", "Contrast", "Sharpness", "Denoise", "ShowOverlay"}, true, true, true},
        {"own gamma, contrast and hue", k_bayer8, {"Gamma", "Contrast", "Hue"},
         {"SoftwareTransformEnable", "Sharpness", "Denoise", "ShowOverlay", "ToneMappingControl"}, false, false, true},
        {"no PixelFormat", {}, {}, {"<absent>"}, false, false, false, false},
        // Names the software categories cannot take: their features are left out.
        {"category names taken", k_bayer8, {"#AnalogControl", "#ColorTransformationControl"}, full, false, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to exist before the document is made, since the warnings counted below are logged
        // while nodes are added.
        test_support::log_capture log;
        camera device(c.formats, c.own, c.with_pixel_format);
        ASSERT_TRUE(device.get_url_info_list());
        // One warning is expected for each marked name: two in the last case, none in the others.
        const auto taken = std::ranges::count_if(c.own, [](const std::string& name) { return name.starts_with('#'); });
        const auto warnings = std::ranges::count_if(log.lines(), [](const auto& line) {
            return line.level == spdlog::level::warn && line.text.starts_with("Could not fetch or add '");
        });
        EXPECT_EQ(warnings, taken);
        EXPECT_EQ(device.features_of("SoftwareTransformControl"), c.transform);
        const bool own_gamma = std::ranges::count(c.own, "Gamma") != 0;
        EXPECT_EQ(device.has("SoftwareAnalogControl"), c.gamma);
        EXPECT_EQ(device.has("SoftwareGammaRegister"), c.gamma);
        if (c.gamma) {
            // The standard category holds just the software one, and the feature sits a level
            // deeper, in SoftwareAnalogControl.
            EXPECT_EQ(device.features_of("AnalogControl"), names{"SoftwareAnalogControl"});
            EXPECT_EQ(device.features_of("SoftwareAnalogControl"), names{"Gamma"});
        } else if (!own_gamma) {
            // Not checked when the camera brings its own Gamma, because a node of that name is
            // then present in any case.
            EXPECT_FALSE(device.has("Gamma"));
        }
        EXPECT_EQ(device.has("SoftwareColorTransformationControl"), c.color_category);
        EXPECT_EQ(device.has("SoftwareSaturationRegister"), c.saturation_and_hue);
        // The software colour transformation comes first, unless the camera
        // has its own.
        const bool own_color = std::ranges::any_of(
            c.own, [](const std::string& name) { return name.starts_with("ColorTransformation"); });
        // Builds the expected list in document order. Bayer without own features gives the four
        // colour transformation features followed by Saturation and Hue; an own
        // ColorTransformationEnable leaves the last two; an own Hue leaves the first four.
        names color_features;
        if (c.color_category && !own_color)
            color_features = {"ColorTransformationEnable", "ColorTransformationValueSelector",
                              "ColorTransformationValue", "ColorTransformationSelector"};
        if (c.saturation_and_hue) {
            color_features.insert(color_features.end(), {"Saturation", "Hue"});
            EXPECT_EQ(device.features_of("ColorTransformationControl"), names{"SoftwareColorTransformationControl"});
        }
        // Without the category the lookup would give "<absent>" and not the empty list built
        // above.
        if (c.color_category) {
            EXPECT_EQ(device.features_of("SoftwareColorTransformationControl"), color_features);
        }
        // The selectors depend on PixelFormat being there and not on its formats, so they exist
        // even when the camera has none of a group.
        const bool any_transform = c.with_pixel_format;
        EXPECT_EQ(device.has("IsPixelFormatYUV"), any_transform);
        EXPECT_EQ(device.has("IsColorOrMonoTransformAvailable"), any_transform);
        if (any_transform) {
            const auto& root = device.builder().root()->pFeature;
            EXPECT_EQ(root.back(), "SoftwareTransformControl");
        }
        if (std::ranges::count(c.transform, "ToneMappingControl")) {
            EXPECT_EQ(device.features_of("ToneMappingControl"),
                      (names{"ToneMappingEnable", "ToneMappingAuto", "ToneMappingIntensity",
                             "ToneMappingGlobalBrightness"}));
        } else {
            // The internal state goes with the category: when tone mapping is left out, no
            // register for its state may remain.
            EXPECT_FALSE(device.has("TonemappingInternalState"));
        }
    }
}

// Each expression gives 1 when its own format matches and otherwise passes on the result before
// it, so the last one answers for the whole group. For 0x01080001, v5 falls back step by step to
// v0, which is 1; a format outside the group arrives at the 0 that ends v0.
TEST(SoftwareTransformFeatures, SelectorFormulasAreBuiltInOrder)
{
    gg::node_collection nodes;
    const std::vector<std::uint32_t> mono(k_mono);
    auto& selector = device_with_software_props_base::add_pixel_format_is_selector(nodes, "IsPixelFormatMonoXX", mono);
    ASSERT_EQ(selector.Expression.size(), 6u);
    EXPECT_EQ(selector.Expression[0].text, "(F = 0x01080001) ? 1 : 0");
    EXPECT_EQ(selector.Expression[5].Name, "v5");
    EXPECT_EQ(selector.Expression[5].text, "(F = 0x010C0006) ? 1 : v4");
    EXPECT_EQ(selector.Formula, "v5");
    ASSERT_EQ(selector.pVariable.size(), 1u);
    EXPECT_EQ(selector.pVariable[0].Name, "F");
    EXPECT_EQ(selector.pVariable[0].link, "PixelFormat");
    // A group without formats gets the constant 0, so formulas that refer to its selector still
    // find a node and read "not a member".
    auto& empty = device_with_software_props_base::add_pixel_format_is_selector(nodes, "None", {});
    EXPECT_TRUE(empty.Expression.empty());
    EXPECT_EQ(empty.Formula, "0");
    // One node for each call. Variables and expressions are part of the selector and add no nodes.
    EXPECT_EQ(nodes.size(), 2u);
}

// A camera document with one Mono and one Bayer format, 0x01080001 from k_mono and 0x01080009 from
// k_bayer8, and a Sharpness of its own. PixelFormat sits in a category below the root and not in
// the root itself, and its register belongs to the camera's port.
constexpr const char* k_own_document = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="OwnCam" VendorName="Vendor" StandardNameSpace="None" SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0" ProductGuid="3B5C8A10-7D2E-4F61-9A0B-1C2D3E4F5A61" VersionGuid="3B5C8A10-7D2E-4F61-9A0B-000000000002" xmlns="http://www.genicam.org/GenApi/Version_1_1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd">
	<Category Name="Root">
		<pFeature>ImageFormatControl</pFeature>
	</Category>
	<Category Name="ImageFormatControl">
		<pFeature>PixelFormat</pFeature>
		<pFeature>Sharpness</pFeature>
	</Category>
	<Enumeration Name="PixelFormat">
		<EnumEntry Name="Mono8"><Value>0x01080001</Value></EnumEntry>
		<EnumEntry Name="BayerRG8"><Value>0x01080009</Value></EnumEntry>
		<pValue>PixelFormatReg</pValue>
	</Enumeration>
	<IntReg Name="PixelFormatReg">
		<Address>0x200</Address>
		<Length>4</Length>
		<AccessMode>RW</AccessMode>
		<pPort>Device</pPort>
		<Sign>Unsigned</Sign>
		<Endianess>LittleEndian</Endianess>
	</IntReg>
	<Integer Name="Sharpness">
		<Value>0</Value>
	</Integer>
	<Port Name="Device"/>
</RegisterDescription>
)";

// This route leaves m_builder null, so the checks use the published text and the runtime node map.
TEST(SoftwareTransformFeatures, PixelFormatOfTheCamerasOwnDocumentIsImported)
{
    camera device({}, {});
    // Set before the call that makes the document; later it would have no effect on what is
    // published.
    device.own_document = k_own_document;
    auto list = device.get_url_info_list();
    ASSERT_TRUE(list) << list.error().message();
    const auto text = device.document_text();
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    auto* map = device.runtime_node_map();
    ASSERT_NE(map, nullptr);
    // Bayer and Mono classified from the camera's entries; its own Sharpness
    // keeps the software sharpness and denoise out.
    auto* transform = dynamic_cast<GenICam::ICategory*>(map->find_node("SoftwareTransformControl"));
    ASSERT_NE(transform, nullptr);
    names features;
    for (auto* node : transform->features())
        features.emplace_back(node->name());
    EXPECT_EQ(features, (names{"SoftwareTransformEnable", "Contrast", "ShowOverlay", "ToneMappingControl"}));
    // Comes from the BayerRG8 entry: the features test shows that Mono formats alone bring no
    // Saturation.
    EXPECT_NE(map->find_node("Saturation"), nullptr);
    EXPECT_NE(map->find_node("IsPixelFormatBayer8"), nullptr);
    // The camera's PixelFormat stands once, with its entries.
    EXPECT_EQ(text.find("Name=\"PixelFormat\""), text.rfind("Name=\"PixelFormat\""));
    auto* pixel_format = dynamic_cast<GenICam::IEnumeration*>(map->find_node("PixelFormat"));
    ASSERT_NE(pixel_format, nullptr);
    // The two entries of the camera's document, none lost in the import and none added.
    EXPECT_EQ(pixel_format->entries().size(), 2u);
}

// The finished document of a camera with every format: valid, loads with
// every link resolved, and its selectors answer for every format.
class FinishedDocument : public ::testing::Test {
protected:
    // The sink is installed before the document is made, so it is already listening when the node
    // map is loaded.
    void SetUp() override
    {
        g_node_map_problems.clear();
        GenICam::set_log_sink(&record_node_map_problem, [](int) { return true; });
        ASSERT_TRUE(device.get_url_info_list());
        map = device.runtime_node_map();
        ASSERT_NE(map, nullptr);
    }
    // The sink is global to the process. Without this reset, later tests would go on writing to
    // the list of problems.
    void TearDown() override { GenICam::set_log_sink(nullptr, nullptr); }

    // A missing node is recorded as a failure, and a failed read gives -1, so neither can be
    // mistaken for a selector's 0 or 1.
    std::int64_t int_value(std::string_view name)
    {
        auto* node = dynamic_cast<GenICam::IInteger*>(map->find_node(name));
        if (!node) {
            ADD_FAILURE() << name << " is no integer node";
            return -1;
        }
        auto value = node->get_val(0);
        return value ? *value : -1;
    }

    // Built anew for each test along with the fixture, so values that one test writes do not reach
    // the next.
    camera device{every_format(), {}};
    GenICam::IGenICamDoc* map = nullptr;
};

TEST_F(FinishedDocument, PassesTheSchemaAndLoadsWithEveryLinkResolved)
{
    const auto text = device.document_text();
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    // A fresh parse, so that every problem of the text is reported here.
    g_node_map_problems.clear();
    // Parses the published text apart from the device's own map. The sink from SetUp is still
    // active, so a link that cannot be resolved would leave a line in the list compared below.
    auto reparsed = GenICam::create_genicam_doc(text, 0);
    ASSERT_NE(reparsed, nullptr);
    EXPECT_EQ(g_node_map_problems, names{});
    for (const auto* name : {"SoftwareTransformEnable", "Gamma", "Contrast", "Saturation", "Hue", "Sharpness",
                             "Denoise", "ShowOverlay", "ToneMappingEnable", "ToneMappingAuto",
                             "ToneMappingIntensity", "ToneMappingGlobalBrightness", "TonemappingInternalState"})
        EXPECT_NE(reparsed->find_node(name), nullptr) << name;

    // Float limits survive the text exactly: the block's single-precision 0.01.
    auto* gamma = dynamic_cast<GenICam::IFloat*>(map->find_node("Gamma"));
    ASSERT_NE(gamma, nullptr);
    // 0.01f widened to double is about 0.00999999978 and not equal to the literal 0.01. Should the
    // limit be unreadable, value_or gives 0, which matches neither bound.
    EXPECT_EQ(gamma->min(0).value_or(0), double{0.01f});
    EXPECT_EQ(gamma->max(0).value_or(0), 4.0);
}

// Runs all 36 formats with the transform off and on. The group selectors must not depend on the
// switch, while the two availability nodes must follow it.
TEST_F(FinishedDocument, SelectorsAnswerForEveryFormatInAndOutsideTheirGroup)
{
    auto* pixel_format = dynamic_cast<GenICam::IEnumeration*>(map->find_node("PixelFormat"));
    ASSERT_NE(pixel_format, nullptr);
    const std::pair<const char*, const std::vector<std::uint32_t>*> groups[] = {
        {"IsPixelFormatBayer8", &k_bayer8},   {"IsPixelFormatBayer10p", &k_bayer10p},
        {"IsPixelFormatBayer12p", &k_bayer12p}, {"IsPixelFormatBayer16", &k_bayer16},
        {"IsPixelFormatMonoXX", &k_mono},     {"IsPixelFormatYUV", &k_yuv},
    };
    for (const bool enabled : {false, true}) {
        // Written straight into the record, past the node map, so the nodes below must not answer
        // from an old cached value.
        device.soft_props()->software_transform_enable = enabled ? 1 : 0;
        for (const auto format : every_format()) {
            SCOPED_TRACE(fmt::format("PixelFormat 0x{:08X}, transform {}", format, enabled));
            auto* entry = pixel_format->find_entry(static_cast<std::int64_t>(format));
            ASSERT_NE(entry, nullptr);
            // A set call returns an error, so false means success.
            ASSERT_FALSE(pixel_format->set_selected_entry(entry, 0));
            ASSERT_EQ(device.pixel_format, format);
            bool bayer = false;
            bool any = false;
            // Works out the expected answers from the tables above: bayer for a hit in one of the
            // four Bayer groups, any for a hit in any group.
            for (const auto& [name, values] : groups) {
                const bool member = std::ranges::count(*values, format) != 0;
                EXPECT_EQ(int_value(name), member ? 1 : 0) << name;
                bayer = bayer || (member && std::string_view(name).starts_with("IsPixelFormatBayer"));
                any = any || member;
            }
            // Format 0x02100032 with the transform on shows the difference: it is YUV, so this
            // node gives 0 and the next one 1. For 0x02180014, which is in no group, both give 0.
            EXPECT_EQ(int_value("IsColorTransformAvailable"), enabled && bayer ? 1 : 0);
            EXPECT_EQ(int_value("IsColorOrMonoTransformAvailable"), enabled && any ? 1 : 0);
        }
    }
}

// Each register is tested in both directions against the raw bytes at its offset, so swapped
// fields or a wrong width show up.
TEST_F(FinishedDocument, RegistersReadAndWriteTheirBlockFields)
{
    struct field_case {
        const char* reg;
        std::size_t offset;
        std::size_t width;
    };
    const field_case fields[] = {
        {"ShowOverlay_Register", 0, 8},
        {"SoftwareTransformEnableRegister", 12, 4},
        {"SoftwareContrastRegister", 16, 4},
        {"SoftwareGammaRegister", 20, 4},
        {"SoftwareSaturationRegister", 24, 4},
        {"SoftwareHueRegister", 28, 4},
        {"SharpnessRegister", 32, 4},
        {"DenoiseRegister", 36, 4},
        {"TonemappingEnableRegister", 80, 4},
        {"TonemappingAutoRegister", 84, 4},
        {"TonemappingIntensityRegister", 88, 4},
        {"TonemappingGlobalBrightnessRegister", 92, 4},
        {"TonemappingInternalState", 96, 16},
    };
    // The record starts at the first byte of the block, so offsets into the block and into the
    // record are the same.
    auto* block = reinterpret_cast<std::byte*>(device.soft_props());
    // Runs on from field to field, so no two fields get the same pattern. The widths add up to 68
    // bytes, which ends the sequence at 0x53, below the 0x5A used for reading back.
    std::uint8_t seed = 0x10;
    for (const auto& f : fields) {
        SCOPED_TRACE(f.reg);
        std::vector<std::byte> pattern(f.width);
        for (auto& b : pattern)
            b = std::byte{seed++};
        const auto address = device.address_of(f.reg);
        auto written = device.write_mem(address, pattern.data(), pattern.size(), 0, 0);
        ASSERT_TRUE(written) << written.error().message();
        // The count returned must be the full width of the field.
        EXPECT_EQ(*written, f.width);
        EXPECT_EQ(std::memcmp(block + f.offset, pattern.data(), f.width), 0);
        // Reads answer the block, whoever wrote it.
        std::memset(block + f.offset, 0x5A, f.width);
        auto read = device.read_mem(address, f.width, 0, 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, std::vector<std::byte>(f.width, std::byte{0x5A}));
    }

    // A write through the node map lands as the unsigned 32-bit 1 at 12.
    std::memset(block + 12, 0, 4);
    // The loop above left 0x5A in every byte of this field; it was cleared first so that a write
    // of one byte alone would not be hidden by remains.
    auto* enable = dynamic_cast<GenICam::IBoolean*>(map->find_node("SoftwareTransformEnable"));
    ASSERT_NE(enable, nullptr);
    ASSERT_FALSE(enable->set_val(true, 0));
    EXPECT_EQ(device.soft_props()->software_transform_enable, 1u);
}

TEST_F(FinishedDocument, TonemappingStateReadsAreCutAtItsEndAndCountTheTrueBytes)
{
    auto* record = device.soft_props();
    for (std::size_t i = 0; i < 16; ++i)
        record->tonemapping_internal_state[i] = std::byte(0xA0 + i);
    const auto address = device.address_of("TonemappingInternalState");
    auto whole = device.read_mem(address, 16, 0, 0);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, std::vector<std::byte>(record->tonemapping_internal_state.begin(),
                                             record->tonemapping_internal_state.end()));
    // Asks for 4 bytes from offset 14 of 16, so 2 are left: 0xA0 + 14 and 0xA0 + 15.
    auto tail = device.read_mem(address + 14, 4, 0, 0);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, (std::vector<std::byte>{std::byte{0xAE}, std::byte{0xAF}}));
    const std::byte bytes[4] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    // Offsets 13, 14 and 15 take the bytes 1, 2 and 3. The 4 has no place, and the count returned
    // says 3 and not 4.
    auto written = device.write_mem(address + 13, bytes, 4, 0, 0);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 3u);
    EXPECT_EQ(record->tonemapping_internal_state[13], std::byte{1});
    EXPECT_EQ(record->tonemapping_internal_state[15], std::byte{3});

    // The entry on its own: offsets past the state, no room, no bytes.
    gds_service::tonemapping_state_register entry(*record);
    // Marker bytes that show which part of the buffer a read fills.
    std::byte buffer[4] = {std::byte{0xEE}, std::byte{0xEE}, std::byte{0xEE}, std::byte{0xEE}};
    // 16 is the first offset past the state. A transfer that starts there is an error, unlike one
    // that starts inside and is cut short.
    auto past = entry.write(16, bytes);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), GenICam::make_error_code(GenICam::error::invalid_address));
    EXPECT_EQ(entry.read(16, buffer).error(), GenICam::make_error_code(GenICam::error::invalid_address));
    // An empty buffer is refused for a read, while an empty write succeeds with a count of 0. The
    // 99 stands for failure, so an error cannot pass for that count.
    EXPECT_EQ(entry.read(0, {}).error(), GenICam::make_error_code(GenICam::error::buffer_too_small));
    EXPECT_EQ(entry.write(0, {}).value_or(99), 0u);
    // One byte is left at offset 15; it holds the 3 from the cut write above.
    EXPECT_EQ(entry.read(15, buffer).value_or(99), 1u);
    EXPECT_EQ(buffer[0], std::byte{3});
    EXPECT_EQ(buffer[1], std::byte{0xEE}); // the rest of the buffer is left alone
}

TEST_F(FinishedDocument, UserSetsStoreTheSettingsUnderTheirKeys)
{
    auto& serializer = device.settings_serializer();
    names keys;
    for (const auto& entry : serializer.scalar_entries())
        keys.push_back(entry.name);
    for (const auto& entry : serializer.range_entries())
        keys.push_back(entry.name);
    // Scalar entries come first, then the range entry. The spelling is that of the stored keys and
    // not of the features: "saturation" and "hue" are in lower case, and
    // TonemappingGlobalBrightness has a small m. Since a blob finds its entry by the hash of the
    // key, a changed letter would make saved values unreachable.
    EXPECT_EQ(keys, (names{"ColorTransformationEnable", "ColorTransformation_Idx_0", "ColorTransformation_Idx_1",
                           "ColorTransformation_Idx_2", "ColorTransformation_Idx_3", "ColorTransformation_Idx_4",
                           "ColorTransformation_Idx_5", "ColorTransformation_Idx_6", "ColorTransformation_Idx_7",
                           "ColorTransformation_Idx_8", "Gamma", "Contrast", "saturation", "hue", "sharpness", "denoise", "ToneMappingEnable",
                           "ToneMappingAuto", "ToneMappingIntensity", "TonemappingGlobalBrightness",
                           "TonemappingInternalState"}));

    auto* record = device.soft_props();
    // Builds a blob of 24 bytes with a single entry: an 8-byte header starting with the magic
    // number, then the 64-bit hash of the key at 8 and the raw bits of the value at 16.
    const auto restore = [&](std::string_view key, sps::ser_entry_value value) {
        std::vector<std::byte> blob(8 + 16);
        const std::uint32_t magic = sps::ser_header_magic;
        std::memcpy(blob.data(), &magic, 4);
        blob[4] = std::byte{1};
        blob[6] = std::byte{1};
        const auto id = sps::djb2(key);
        std::memcpy(blob.data() + 8, &id, 8);
        std::memcpy(blob.data() + 16, &value.bits, 8);
        return serializer.deserialize_from_span(blob);
    };
    record->hue = 10.0f;
    // A value out of range is skipped and not clamped, and the restore as a whole still reports
    // success: hue stays at 10.
    ASSERT_TRUE(restore("hue", sps::ser_entry_value::from_double(200.0)));
    EXPECT_EQ(record->hue, 10.0f);
    ASSERT_TRUE(restore("ToneMappingIntensity", sps::ser_entry_value::from_double(9.0)));
    EXPECT_EQ(record->tonemapping_intensity, 1.0f);
    // 8.0 is accepted where 9.0 was not.
    ASSERT_TRUE(restore("ToneMappingIntensity", sps::ser_entry_value::from_double(8.0)));
    EXPECT_EQ(record->tonemapping_intensity, 8.0f);
    ASSERT_TRUE(restore("Contrast", sps::ser_entry_value::from_int(-64)));
    EXPECT_EQ(record->contrast, -64);
    // Replaces the 8.0 and the -64 restored above, so these two checks prove that the preset
    // writes to the record.
    serializer.apply_preset("Default");
    EXPECT_EQ(record->tonemapping_intensity, 1.0f);
    EXPECT_EQ(record->tonemapping_auto, 1u);
    EXPECT_EQ(record->saturation, 100.0f);
    EXPECT_EQ(record->contrast, 0);
}

// With automatic mode on, saving gives no bytes and restoring is ignored; with it off, exactly 16
// bytes are accepted.
TEST_F(FinishedDocument, TonemappingStateIsSavedAndRestoredOnlyWithoutAutomaticMode)
{
    auto& state_entry = device.settings_serializer().range_entries().back();
    ASSERT_EQ(state_entry.name, "TonemappingInternalState");
    auto* record = device.soft_props();
    record->tonemapping_internal_state.fill(std::byte{7});
    const std::vector<std::byte> sixteen(16, std::byte{9});

    record->tonemapping_auto = 1;
    EXPECT_TRUE(state_entry.get().empty());
    // The size is right, so automatic mode is the one reason for the 7 to stay.
    state_entry.set(sixteen);
    EXPECT_EQ(record->tonemapping_internal_state[0], std::byte{7});

    record->tonemapping_auto = 0;
    EXPECT_EQ(state_entry.get(), std::vector<std::byte>(16, std::byte{7}));
    // One byte below and one above the 16 of the state. Neither is cut or padded; the state stays
    // as it was and a line is logged.
    for (const std::size_t size : {15u, 17u}) {
        // The line is held to a rate: each size starts with none counted.
        gds_helper::log::throttled_lines::process().flush();
        // Created after the flush, so lines that the flush itself puts out are not counted below.
        test_support::log_capture log;
        state_entry.set(std::vector<std::byte>(size, std::byte{9}));
        EXPECT_EQ(record->tonemapping_internal_state[0], std::byte{7});
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "[cam] Invalid value for TonemappingInternalState");
    }
    state_entry.set(sixteen);
    EXPECT_EQ(record->tonemapping_internal_state[15], std::byte{9});
    // The preset sets the other tone-mapping values back but leaves the internal state alone, so
    // the restored 9 remains.
    device.settings_serializer().apply_preset("Default");
    EXPECT_EQ(record->tonemapping_internal_state[15], std::byte{9});
}

} // namespace
