/*
 * Checks the software colour transformation and the software balance ratio of a simulated camera,
 * from the generated document down to the stored values. Values enter by three ways: a client's
 * node map, which enforces limits and locks, raw register writes, which refuse only non-finite
 * numbers, and a settings blob, which is filtered by range. The results are read back from the
 * device's shared block. Options and with_balance_ratio have to be set before the document is
 * first requested. The document check uses a global log sink and list, so it can't run on two
 * threads at once.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_service/software_prop/serializer_object.h"
#include "gds_service/software_prop/software_ColorTransformation.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/icategory.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/log_sink.h"
#include "support/log_capture.h"
#include "sim_camera_device.h"

namespace {

namespace sps = gds_service::soft_prop_serialization;
using gds_service_test::client_view;
using gds_service_test::sim_camera_device;
using genicam_sim::sim_camera_options;
using names = std::vector<std::string>;

// The log sink is a plain function with no object behind it, so the texts it receives are kept in
// a global.
std::vector<std::string> g_soft_prop_link_problems;

// Location and level are dropped: any message counts as a problem, however mild.
void record_soft_prop_link_problem(std::source_location, int, const std::string& text)
{
    g_soft_prop_link_problems.push_back(text);
}

// Every published document must pass the schema and load in our node map
// without a problem reported (unresolved links are reported).
void expect_sound_document(const std::string& text)
{
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    // Texts from an earlier call would otherwise fail this document.
    g_soft_prop_link_problems.clear();
    // The second function accepts every level, so nothing is filtered out before it is recorded.
    GenICam::set_log_sink(&record_soft_prop_link_problem, [](int) { return true; });
    auto parsed = GenICam::create_genicam_doc(text, 0);
    // The sink is removed before the checks, so later parsing in other tests adds nothing to the
    // list.
    GenICam::set_log_sink(nullptr, nullptr);
    EXPECT_NE(parsed, nullptr);
    EXPECT_EQ(g_soft_prop_link_problems, names{});
}

// A missing category gives an empty list, so the caller's comparison fails with readable names
// instead of a null access.
names feature_names(client_view& view, std::string_view category)
{
    names out;
    if (auto* node = view.node<GenICam::ICategory>(category))
        for (auto* feature : node->features())
            out.emplace_back(feature->name());
    return out;
}

// Values are appended, not replaced. A caller that reuses the vector for a second enumeration has
// to clear it first.
names entry_names(GenICam::IEnumeration& enumeration, std::vector<std::int64_t>& values)
{
    names out;
    for (auto* entry : enumeration.entries()) {
        out.emplace_back(entry->name());
        values.push_back(entry->value());
    }
    return out;
}

// Elements are stored row by row, so the index is row * 3 + column.
std::array<float, 9> block_matrix(sim_camera_device& device)
{
    std::array<float, 9> matrix{};
    for (std::size_t i = 0; i < 9; ++i)
        matrix[i] = gds_shared::load_field(device.block().color_transformation_matrix[i]);
    return matrix;
}

constexpr std::array<float, 9> k_identity_coefficients{1, 0, 0, 0, 1, 0, 0, 0, 1};
// Each row adds up to 1, for example 1.5 - 0.25 - 0.25. All the numbers are exact in binary, so
// the tests can compare floats with ==.
constexpr std::array<float, 9> k_camera_ccm{1.5f, -0.25f, -0.25f, -0.5f, 2.0f, -0.5f, 0.0f, -1.0f, 2.0f};

// ------------------------------------------------------- colour transformation

TEST(SoftwareColorTransformation, FeaturesStandInOrderAndSelectTheirMatrixElement)
{
    sim_camera_device device;
    // The features are available while the camera delivers Bayer frames.
    device.camera.set_u32(genicam_sim::sim_register::pixel_format, 0x01080009);
    client_view view(device);
    ASSERT_NE(view.document, nullptr);
    expect_sound_document(view.text);
    EXPECT_EQ(feature_names(view, "SoftwareColorTransformationControl"),
              (names{"ColorTransformationEnable", "ColorTransformationValueSelector", "ColorTransformationValue",
                     "ColorTransformationSelector", "Saturation", "Hue"}));

    auto* selector = view.node<GenICam::IEnumeration>("ColorTransformationValueSelector");
    auto* value = view.node<GenICam::IFloat>("ColorTransformationValue");
    ASSERT_NE(selector, nullptr);
    ASSERT_NE(value, nullptr);
    std::vector<std::int64_t> values;
    EXPECT_EQ(entry_names(*selector, values),
              (names{"Gain00", "Gain01", "Gain02", "Gain10", "Gain11", "Gain12", "Gain20", "Gain21", "Gain22"}));
    EXPECT_EQ(values, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    auto* module = view.node<GenICam::IEnumeration>("ColorTransformationSelector");
    ASSERT_NE(module, nullptr);
    values.clear();
    EXPECT_EQ(entry_names(*module, values), names{"RGBtoRGB"});

    // Row 1, column 2 is element 5; every other element keeps its value.
    ASSERT_EQ(selector->set_selected_entry(selector->find_entry("Gain12"), 0), std::error_code{});
    ASSERT_EQ(value->set_val(0.5, 0), std::error_code{});
    auto expected = k_identity_coefficients;
    expected[5] = 0.5f;
    EXPECT_EQ(block_matrix(device), expected);
    ASSERT_EQ(selector->set_selected_entry(selector->find_entry("Gain00"), 0), std::error_code{});
    // Going back to Gain00 shows that the selector steers reads too: element 0 still has 1.0, not
    // the 0.5 just written. A failed read would appear as -9.0, which can't pass for the expected
    // value.
    EXPECT_EQ(value->get_val(0).value_or(-9.0), 1.0);
    EXPECT_EQ(value->set_val(3.5, 0), GenICam::make_error_code(GenICam::error::out_of_range)); // the client's Max
}

TEST(SoftwareColorTransformation, StartsFromTheCameraDefaultOrTheIdentityWithAWarning)
{
    // One row per source of the starting matrix, with the number of warnings that source must
    // cause.
    struct start_case {
        const char* name;
        bool ccm_defaults;
        std::array<float, 9> matrix;
        std::size_t warnings;
    };
    const start_case cases[] = {
        {"camera default", true, k_camera_ccm, 0},
        {"no default", false, k_identity_coefficients, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_camera_options options;
        options.ccm_defaults = c.ccm_defaults;
        // Set in both cases, so the second one proves that the ccm_defaults flag decides and not
        // the matrix itself.
        options.ccm_default = k_camera_ccm;
        // Must exist before the device, or warnings logged while it starts up would be missed.
        test_support::log_capture log;
        sim_camera_device device(options);
        ASSERT_TRUE(device.get_url_info_list());
        EXPECT_EQ(block_matrix(device), c.matrix);
        // Loading a matrix doesn't switch the transformation on; it starts disabled in both cases.
        EXPECT_EQ(gds_shared::load_field(device.block().color_transformation_enable), 0u);
        // Only this exact text at warning level is counted, so unrelated log lines don't disturb
        // the result.
        std::size_t warnings = 0;
        for (const auto& line : log.lines())
            warnings += line.level == spdlog::level::warn &&
                        line.text == "[sim] Failed to fetch default color matrix for sensor id 0x0.";
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(SoftwareColorTransformation, RegisterStoresAnyFiniteValueAndTheBlobOnlyTheRange)
{
    sim_camera_device device;
    const auto text = device.document_text();
    // This is the address of element 0. The others follow at 4 bytes each, so element 8 is at a0 +
    // 32.
    const auto a0 = gds_service_test::register_address(text, "FloatReg", "ColorTransformationValueRegister");
    ASSERT_NE(a0, 0u);

    struct write_case {
        const char* name;
        float value;
        std::error_code error;
        float stored;
    };
    // The rows run in order on one device. The two refused writes must therefore leave the -7.0
    // stored by the second row.
    const write_case writes[] = {
        {"beyond the client's max", 3.5f, {}, 3.5f},
        {"negative", -7.0f, {}, -7.0f},
        {"nan", std::numeric_limits<float>::quiet_NaN(), GenICam::make_error_code(GenICam::error::invalid_parameter),
         -7.0f},
        {"infinity", std::numeric_limits<float>::infinity(),
         GenICam::make_error_code(GenICam::error::invalid_parameter), -7.0f},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.name);
        auto written = device.write_mem(a0 + 4 * 8, &c.value, 4, 0, 0); // element 8
        // A successful write is turned into an empty error code, so one comparison covers both
        // success and failure.
        EXPECT_EQ(written ? std::error_code{} : written.error(), c.error);
        EXPECT_EQ(gds_shared::load_field(device.block().color_transformation_matrix[8]), c.stored);
    }

    // A blob value outside [-1, 3] is ignored; the others are applied.
    sps::serializer_object source;
    // One value above the range, one inside it and one exactly on its lower end, which still
    // counts as inside.
    std::array<float, 3> stored{3.5f, 2.5f, -1.0f};
    for (std::size_t i = 0; i < stored.size(); ++i)
        source.add_checked<img_lib::saturation>(fmt::format("ColorTransformation_Idx_{}", i), &stored[i]);
    const auto blob = sps::serialize_to_blob(source);
    // Loading reports success even though one of the values is out of range and skipped.
    ASSERT_TRUE(device.settings_serializer().deserialize_from_span(blob));
    const auto matrix = block_matrix(device);
    // 3.5 was ignored, so element 0 keeps its starting value of 1.0, while elements 1 and 2 take
    // 2.5 and -1.0.
    EXPECT_EQ(matrix[0], 1.0f);
    EXPECT_EQ(matrix[1], 2.5f);
    EXPECT_EQ(matrix[2], -1.0f);
}

TEST(SoftwareColorTransformation, FactoryLeavesACameraWithItsOwnFeaturesAlone)
{
    // Any one of these names in the camera's own description is enough to stop the factory, so
    // each is tried alone.
    for (const auto* own : {"ColorTransformationEnable", "ColorTransformationValue", "ColorTransformationValueSelector"}) {
        SCOPED_TRACE(own);
        sim_camera_device device;
        genicam_gen::document_info info;
        auto builder = device.add_register_block(info);
        builder->nodes.add_node(genicam_gen::Integer(own));
        genicam_gen::Category category("Colour");
        // Counted after the camera's own node is added, so a difference later can only come from
        // the factory.
        const auto before = builder->nodes.size();
        auto made = gds_service::software_prop::software_ColorTransformation::create(
            device, std::nullopt, *builder, device.settings_serializer(), category,
            genicam_gen::make_link_elem("Available"));
        // Returning null isn't enough: nodes, category and settings must also be untouched, or the
        // document would keep parts of a feature that has no object behind it.
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(builder->nodes.size(), before);
        EXPECT_TRUE(category.pFeature.empty());
        EXPECT_TRUE(device.settings_serializer().scalar_entries().empty());
    }
}

// ------------------------------------------------------------- balance ratio

sim_camera_options bayer_without_ratio()
{
    // The camera's own ratio has to be absent, because a camera that has one gets no software
    // ratio, as the last test shows.
    sim_camera_options options;
    options.balance_ratio = false;
    return options;
}

TEST(SoftwareBalanceRatio, OffersRedGreenBlueOverTheBlockAndNeverTheCamera)
{
    sim_camera_device device(bayer_without_ratio());
    // Set before client_view obtains the document, since the document is where the extra features
    // appear.
    device.with_balance_ratio = true;
    client_view view(device);
    ASSERT_NE(view.document, nullptr);
    expect_sound_document(view.text);
    EXPECT_EQ(gds_shared::load_field(device.block().balance_ratio_software_applied), 1u);
    const auto analog = feature_names(view, "AnalogControl");
    // The software white-balance auto joins the ratios it drives.
    ASSERT_GE(analog.size(), 3u);
    // Only the last three names are compared, as the category also holds other features. The size
    // check above keeps end() - 3 within the list.
    EXPECT_EQ((names{analog.end() - 3, analog.end()}),
              (names{"BalanceRatio", "BalanceWhiteAuto", "BalanceRatioSelector"}));

    auto* selector = view.node<GenICam::IEnumeration>("BalanceRatioSelector");
    auto* ratio = view.node<GenICam::IFloat>("BalanceRatio");
    ASSERT_NE(selector, nullptr);
    ASSERT_NE(ratio, nullptr);
    std::vector<std::int64_t> values;
    EXPECT_EQ(entry_names(*selector, values), (names{"Red", "Green", "Blue"}));
    EXPECT_EQ(values, (std::vector<std::int64_t>{0, 1, 2}));
    // The fallback of -1 matches neither limit, so a failed read can't pass as 0.0 or 4.0.
    EXPECT_EQ(ratio->min(0).value_or(-1), 0.0);
    EXPECT_EQ(ratio->max(0).value_or(-1), 4.0);
    for (const auto* channel : {"Red", "Green", "Blue"}) {
        SCOPED_TRACE(channel);
        ASSERT_EQ(selector->set_selected_entry(selector->find_entry(channel), 0), std::error_code{});
        EXPECT_EQ(ratio->get_val(0).value_or(-1), 1.0);
    }

    // Counted after the set-up, so the comparison at the end covers just the selector, mode and
    // ratio writes that follow.
    const auto camera_writes = device.camera.writes();
    ASSERT_EQ(selector->set_selected_entry(selector->find_entry("Blue"), 0), std::error_code{});
    // Locked while the white-balance auto drives the ratios.
    EXPECT_EQ(ratio->set_val(2.5, 0), GenICam::make_error_code(GenICam::error::node_locked));
    // Switching the auto off releases the lock: the same write of 2.5 that was refused above now
    // succeeds.
    auto* white_auto = view.node<GenICam::IEnumeration>("BalanceWhiteAuto");
    ASSERT_NE(white_auto, nullptr);
    ASSERT_EQ(white_auto->set_selected_entry(white_auto->find_entry("Off"), 0), std::error_code{});
    ASSERT_EQ(ratio->set_val(2.5, 0), std::error_code{});
    EXPECT_EQ(gds_shared::load_field(device.block().balance_ratio_blue), 2.5f);
    // Red and green keep 1.0, which shows that the write went to the selected channel alone.
    EXPECT_EQ(gds_shared::load_field(device.block().balance_ratio_red), 1.0f);
    EXPECT_EQ(gds_shared::load_field(device.block().balance_ratio_green), 1.0f);
    EXPECT_EQ(device.camera.writes(), camera_writes);
}

TEST(SoftwareBalanceRatio, RawRegistersStoreFiniteValuesUnchecked)
{
    sim_camera_device device(bayer_without_ratio());
    device.with_balance_ratio = true;
    // The address belongs to red; green follows at offset 4 and blue at offset 8.
    const auto base =
        gds_service_test::register_address(device.document_text(), "FloatReg", "BalanceRatioSelectorRegister");
    ASSERT_NE(base, 0u);
    // The ratios are the red, green and blue values expected after the row's write, including what
    // earlier rows left behind.
    struct raw_case {
        const char* name;
        std::uint64_t offset;
        float value;
        std::error_code error;
        std::array<float, 3> ratios;
    };
    const auto refused = GenICam::make_error_code(GenICam::error::invalid_parameter);
    // The 7.0 written to blue is above the client's maximum of 4.0 but is stored, and it stays in
    // all later rows. The refused NaN and infinity leave green at 1.0.
    const raw_case cases[] = {
        {"blue beyond the client's max", 8, 7.0f, {}, {1.0f, 1.0f, 7.0f}},
        {"red negative", 0, -2.0f, {}, {-2.0f, 1.0f, 7.0f}},
        {"green nan", 4, std::numeric_limits<float>::quiet_NaN(), refused, {-2.0f, 1.0f, 7.0f}},
        {"green infinity", 4, -std::numeric_limits<float>::infinity(), refused, {-2.0f, 1.0f, 7.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = device.write_mem(base + c.offset, &c.value, 4, 0, 0);
        EXPECT_EQ(written ? std::error_code{} : written.error(), c.error);
        const auto& block = device.block();
        EXPECT_EQ((std::array<float, 3>{block.balance_ratio_red, block.balance_ratio_green, block.balance_ratio_blue}),
                  c.ratios);
    }
}

TEST(SoftwareBalanceRatio, CameraWithItsOwnRatioGetsNone)
{
    sim_camera_device device; // its description has BalanceRatioSelector and BalanceRatio
    device.with_balance_ratio = true;
    const auto text = device.document_text();
    // Without this check an empty document would pass the search below, as nothing can be found in
    // it.
    ASSERT_FALSE(text.empty());
    // The software ratio was asked for by with_balance_ratio, yet the flag stays 0 because the
    // camera's own features take precedence.
    EXPECT_EQ(gds_shared::load_field(device.block().balance_ratio_software_applied), 0u);
    EXPECT_EQ(text.find("BalanceRatioSelectorIndex"), std::string::npos);
    // BalanceRatio must still point to the camera's own register node.
    EXPECT_EQ(gds_service_test::element_text(text, "BalanceRatio", "pValue"), "BalanceRatioReg");
}

} // namespace
