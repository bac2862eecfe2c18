/*
 * Runs device_file_access, get_default_color_matrix and read_float_feature against a simulated
 * camera. Options decide which features the camera's description holds; bound_camera parses that
 * description into a node map and binds its port to the simulator, so feature access ends in
 * simulated registers. Options therefore have to be settled before bound_camera is built, while
 * files, register values and failures are put in afterwards. Results are judged by return values,
 * by the simulator's record of file operations and by captured log lines.
 */
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gds_service/software_prop/device_file_access.h"
#include "gds_service/software_prop/device_property_shims.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iport.h"
#include "genicam_sim/sim_genicam_camera.h"
#include "support/log_capture.h"

namespace {

namespace sp = gds_service::software_prop;
namespace reg = genicam_sim::sim_register;
using genicam_sim::sim_camera_options;

// The camera's own description parsed into a node map bound straight to it.
struct bound_camera {
    // A description that does not load leaves document null instead of failing here, which is why
    // the tests assert on it before they use it.
    explicit bound_camera(sim_camera_options options) : camera(options)
    {
        document = GenICam::create_genicam_doc(camera.description(), 0);
        if (document)
            dynamic_cast<GenICam::IPort*>(document->find_node("Device", GenICam::NodeType_t::Port))->bind(&camera, 0);
    }
    // Members are destroyed in reverse order, so the document, whose port was bound to the address
    // of this camera, goes first. Keep the camera declared above it, and do not move a
    // bound_camera once it is built.
    genicam_sim::sim_genicam_camera camera;
    std::unique_ptr<GenICam::IGenICamDoc> document;
};

std::vector<std::byte> bytes_of(std::string_view text)
{
    // Copies the characters without a terminating zero, so the vector is as long as the text and
    // "" gives an empty one, which is what the empty blob case sends.
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

std::error_code genicam(GenICam::error code)
{
    return GenICam::make_error_code(code);
}

TEST(SimGenICamCamera, DescriptionsPassTheSchema)
{
    // One description carries both colour matrix families, the other leaves out four optional
    // blocks, so the schema is checked with the optional parts present as well as absent.
    sim_camera_options everything;
    everything.ccm_defaults = true;
    everything.color_transformation_defaults = true;
    sim_camera_options nothing_optional;
    nothing_optional.bayer = false;
    nothing_optional.balance_ratio = false;
    nothing_optional.user_sets = false;
    nothing_optional.file_access = false;
    for (const auto& options : {everything, nothing_optional})
        EXPECT_TRUE(genicam_gen_test::is_schema_valid(genicam_sim::make_sim_camera_description(options)));
}

enum class file_op { write, read };

// One whole transfer and what it must leave behind. configure shapes the options before the camera
// exists, prepare acts on the finished camera, and then a single read or write runs.
struct file_access_case {
    const char* name;
    std::function<void(sim_camera_options&)> configure;
    std::function<void(genicam_sim::sim_genicam_camera&)> prepare;
    file_op op;
    std::string file;
    std::string bytes;                      // written, or expected from a read
    // Left empty for success. For a read it also decides whether the test looks at the error or at
    // the bytes.
    std::error_code error;
    std::optional<std::string> content_after; // the camera's file afterwards; nullopt: absent
    // The full sequence of operations, in order; an empty list means that the request never got as
    // far as opening a file.
    std::vector<std::string> camera_log;
    // False shows that the transfer ended before any data went through the file access buffer.
    bool buffer_touched;
};

// The test calls configure and prepare without a check, and calling an empty std::function throws,
// so a row that needs neither still has to name something callable.
const auto k_no_change = [](sim_camera_options&) {};
const auto k_nothing = [](genicam_sim::sim_genicam_camera&) {};
const auto k_old_file = [](genicam_sim::sim_genicam_camera& camera) { camera.put_file("DriverFile1", bytes_of("old")); };

// The rows share one rule: once Open has succeeded, Close follows whatever fails in between, and
// the caller gets the first failure. A failed Open is not followed by Close. An empty blob deletes
// the file before the Write, and an empty file is read without a Read or a touch of the buffer.
const file_access_case k_file_access_cases[] = {
    {"write", k_no_change, k_old_file, file_op::write, "DriverFile1", "blob!", {}, "blob!",
     {"Open:DriverFile1", "Write:DriverFile1", "Close:DriverFile1"}, true},
    {"read", k_no_change, k_old_file, file_op::read, "DriverFile1", "old", {}, "old",
     {"Open:DriverFile1", "Read:DriverFile1", "Close:DriverFile1"}, true},
    {"empty_blob_deletes_first", k_no_change, k_old_file, file_op::write, "DriverFile1", "", {}, "",
     {"Open:DriverFile1", "Delete:DriverFile1", "Write:DriverFile1", "Close:DriverFile1"}, true},
    {"empty_file_reads_without_the_buffer", k_no_change,
     [](genicam_sim::sim_genicam_camera& camera) { camera.put_file("DriverFile2", {}); }, file_op::read,
     "DriverFile2", "", {}, "", {"Open:DriverFile2", "Close:DriverFile2"}, false},
    {"failed_write_status", k_no_change,
     [](genicam_sim::sim_genicam_camera& camera) { camera.fail_file_operation("Write"); }, file_op::write,
     "DriverFile1", "blob", genicam(GenICam::error::generic_error), std::nullopt,
     {"Open:DriverFile1", "Write:DriverFile1", "Close:DriverFile1"}, true},
    {"failed_open_is_not_closed", k_no_change,
     [](genicam_sim::sim_genicam_camera& camera) { camera.fail_file_operation("Open"); }, file_op::read, "DriverFile1",
     "", genicam(GenICam::error::generic_error), std::nullopt, {"Open:DriverFile1"}, false},
    {"failed_read_status", k_no_change,
     [](genicam_sim::sim_genicam_camera& camera) {
         // The file needs content for the failure to be reached: an empty one is finished after
         // Open and Close, with no Read that could fail.
         camera.put_file("DriverFile1", bytes_of("old"));
         camera.fail_file_operation("Read");
     },
     file_op::read, "DriverFile1", "", genicam(GenICam::error::generic_error), "old",
     {"Open:DriverFile1", "Read:DriverFile1", "Close:DriverFile1"}, false},
    {"write_without_length_and_offset",
     [](sim_camera_options& options) {
         // Both nodes are taken away together. The three bytes must still arrive complete, in a
         // single Write.
         options.file_access_length = false;
         options.file_access_offset = false;
     },
     k_nothing, file_op::write, "DriverFile2", "abc", {}, "abc",
     {"Open:DriverFile2", "Write:DriverFile2", "Close:DriverFile2"}, true},
    {"read_without_length_and_offset",
     [](sim_camera_options& options) {
         // The same for reading: "xyz" has to come back whole without a length or an offset node.
         options.file_access_length = false;
         options.file_access_offset = false;
     },
     [](genicam_sim::sim_genicam_camera& camera) { camera.put_file("DriverFile2", bytes_of("xyz")); }, file_op::read,
     "DriverFile2", "xyz", {}, "xyz", {"Open:DriverFile2", "Read:DriverFile2", "Close:DriverFile2"}, true},
    {"over_long_blob_touches_nothing", [](sim_camera_options& options) { options.file_access_buffer_length = 4; },
     k_old_file, file_op::write, "DriverFile1", "12345", genicam(GenICam::error::buffer_too_small), "old", {}, false},
    {"blob_filling_the_buffer", [](sim_camera_options& options) { options.file_access_buffer_length = 4; },
     k_nothing, file_op::write, "DriverFile1", "1234", {}, "1234",
     {"Open:DriverFile1", "Write:DriverFile1", "Close:DriverFile1"}, true},
    {"absurd_file_size_allocates_nothing", k_no_change,
     [](genicam_sim::sim_genicam_camera& camera) { camera.report_file_size(std::uint64_t{1} << 40); }, file_op::read,
     "DriverFile1", "", genicam(GenICam::error::buffer_too_small), std::nullopt,
     {"Open:DriverFile1", "Close:DriverFile1"}, false},
    {"file_larger_than_the_buffer", [](sim_camera_options& options) { options.file_access_buffer_length = 4; },
     [](genicam_sim::sim_genicam_camera& camera) { camera.put_file("DriverFile1", bytes_of("12345")); },
     file_op::read, "DriverFile1", "", genicam(GenICam::error::buffer_too_small), "12345",
     {"Open:DriverFile1", "Close:DriverFile1"}, false},
    {"unknown_file", k_no_change, k_nothing, file_op::write, "NoSuchFile", "x",
     genicam(GenICam::error::enum_entry_not_found), std::nullopt, {}, false},
};

class DeviceFileAccessTest : public ::testing::TestWithParam<file_access_case> {};

TEST_P(DeviceFileAccessTest, MovesWholeFilesOrAnswersTheFirstFailure)
{
    const auto& c = GetParam();
    sim_camera_options options;
    c.configure(options);
    // configure had to run first, as the camera and its description are made from the options
    // here. prepare needs the camera and so follows.
    bound_camera bound(options);
    ASSERT_NE(bound.document, nullptr);
    c.prepare(bound.camera);
    auto access = sp::device_file_access::bind(*bound.document);
    ASSERT_TRUE(access.has_value());

    if (c.op == file_op::write) {
        // A blob longer than the buffer is refused before Open: with a buffer of 4, "12345" gives
        // buffer_too_small, an empty operation list and the old content, while "1234" fits and
        // goes out in one Write.
        EXPECT_EQ(access->write_file(c.file, bytes_of(c.bytes)), c.error);
    } else {
        // A read is refused for its size after Open, so Open and Close remain in the list. That
        // holds for 5 bytes against a buffer of 4 and for a reported size of 1 << 40 bytes.
        auto read = access->read_file(c.file);
        if (c.error) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        } else {
            ASSERT_TRUE(read.has_value()) << read.error().message();
            EXPECT_EQ(*read, bytes_of(c.bytes));
        }
    }
    // An absent file and an empty one are different results: nullopt for the first, an empty
    // vector for the second, which is what writing an empty blob leaves.
    const auto content = bound.camera.file(c.file);
    if (c.content_after)
        EXPECT_EQ(content, std::optional(bytes_of(*c.content_after)));
    else
        EXPECT_EQ(content, std::nullopt);
    EXPECT_EQ(bound.camera.take_log(), c.camera_log);
    // The number of accesses is left open; the row says just whether there were any.
    EXPECT_EQ(bound.camera.buffer_accesses() != 0, c.buffer_touched);
}

// GoogleTest accepts letters, digits and underscores in these names and needs them to be unique,
// so new rows have to be named accordingly.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceFileAccessTest, ::testing::ValuesIn(k_file_access_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceFileAccessBinding, NeedsEveryRequiredFeature)
{
    sim_camera_options without;
    without.file_access = false;
    bound_camera bound(without);
    ASSERT_NE(bound.document, nullptr);
    // The length and offset nodes may be missing, as the rows above show. Without the file access
    // block there is nothing to work with, and bind must say so instead of giving an object that
    // fails later.
    EXPECT_FALSE(sp::device_file_access::bind(*bound.document).has_value());
}

// ------------------------------------------------------- default colour matrix

constexpr sp::color_matrix k_ccm{1.5f, -0.25f, -0.25f, -0.5f, 2.0f, -0.5f, 0.0f, -1.0f, 2.0f};
// Every element here and in k_ccm is exact in binary, so the matrices can be compared with ==
// after passing through the camera's 32-bit float registers. The two differ, so a result from the
// wrong family is noticed.
constexpr sp::color_matrix k_ct{0.5f, 0.25f, 0.25f, 0.125f, 0.75f, 0.125f, 0.0f, 0.0f, 1.0f};
constexpr sp::color_matrix k_identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
// The sensor matrices are written out again here, so changing a coefficient in the table under
// test makes a case fail until both agree.
constexpr sp::color_matrix k_sensor_05{1.15f, -0.14f, -0.01f, -0.20f, 1.12f, 0.08f, 0.20f, -0.55f, 1.35f};
constexpr sp::color_matrix k_sensor_0d{1.00f, -0.05f, 0.05f, -0.07f, 0.96f, 0.11f, 0.09f, -0.27f, 1.18f};
constexpr sp::color_matrix k_sensor_16{1.06f, 0.22f, -0.28f, 0.33f, 1.43f, -0.10f, 0.05f, -0.46f, 1.41f};

struct matrix_case {
    const char* name;
    bool ccm;
    bool ct;
    // No id and the id 0 are separate cases, and both end without a matrix.
    std::optional<std::uint32_t> sensor_id;
    std::optional<sp::color_matrix> expected;
    const char* trace_line; // empty when no family is read
};

// The rows fix the order of sources: the CCM family, then the ColorTransformation defaults, then
// the sensor id. 0x85 differs from 0x05 in the top bit alone and gets the same matrix; 0x99
// without that bit would be 0x19, and it gives none.
const matrix_case k_matrix_cases[] = {
    {"ccm_family", true, false, std::nullopt, k_ccm, "Initializing ColorTransformation matrix via 'CCMDefaultRR'"},
    {"value_default_family", false, true, std::nullopt, k_ct,
     "Initializing ColorTransformation matrix via 'ColorTransformationValue00_Default'"},
    {"ccm_wins_over_value_defaults_and_sensor", true, true, 0x05, k_ccm,
     "Initializing ColorTransformation matrix via 'CCMDefaultRR'"},
    {"sensor_05", false, false, 0x05, k_sensor_05, ""},
    {"sensor_85_is_05", false, false, 0x85, k_sensor_05, ""},
    {"sensor_12_shares_0d", false, false, 0x12, k_sensor_0d, ""},
    {"sensor_16", false, false, 0x16, k_sensor_16, ""},
    {"sensor_0f_identity", false, false, 0x0F, k_identity, ""},
    {"sensor_13_unknown", false, false, 0x13, std::nullopt, ""},
    {"sensor_99_unknown", false, false, 0x99, std::nullopt, ""},
    {"sensor_zero", false, false, 0, std::nullopt, ""},
    {"nothing", false, false, std::nullopt, std::nullopt, ""},
};

class DefaultColorMatrixTest : public ::testing::TestWithParam<matrix_case> {};

TEST_P(DefaultColorMatrixTest, ComesFromTheCameraElseTheSensorTable)
{
    const auto& c = GetParam();
    sim_camera_options options;
    options.ccm_defaults = c.ccm;
    options.color_transformation_defaults = c.ct;
    // Both matrices are set in each case; the two switches above decide whether the camera offers
    // them.
    options.ccm_default = k_ccm;
    options.color_transformation_default = k_ct;
    bound_camera bound(options);
    ASSERT_NE(bound.document, nullptr);
    // Started after the description was loaded, so the lines come from the matrix lookup and not
    // from the set-up.
    test_support::log_capture log;
    EXPECT_EQ(sp::get_default_color_matrix(*bound.document, c.sensor_id), c.expected);
    std::vector<std::string> traces;
    for (const auto& line : log.lines())
        if (line.level == spdlog::level::trace)
            traces.push_back(line.text);
    // The first character of the expected text decides: for "" it is the terminating zero, and
    // then no trace line may appear at all. A matrix from the sensor table is thus found without a
    // trace.
    EXPECT_EQ(traces, *c.trace_line ? std::vector<std::string>{c.trace_line} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultColorMatrixTest, ::testing::ValuesIn(k_matrix_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultColorMatrixReads, AFailingElementGivesNoMatrixAndAWarning)
{
    sim_camera_options options;
    options.ccm_defaults = true;
    options.color_transformation_defaults = true;
    bound_camera bound(options);
    ASSERT_NE(bound.document, nullptr);
    // The sixth CCM element fails: the other family is not tried.
    bound.camera.fail_reads_at(reg::ccm_default + 4 * 5, std::make_error_code(std::errc::io_error));
    test_support::log_capture log;
    // Sensor 0x05 has a matrix of its own, yet the answer is none: once a family is chosen, a
    // failing element ends the search instead of falling back.
    EXPECT_EQ(sp::get_default_color_matrix(*bound.document, 0x05), std::nullopt);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The last line is taken because others, such as the trace naming the chosen family, may come
    // before it.
    EXPECT_EQ(lines.back().level, spdlog::level::warn);
    EXPECT_EQ(lines.back().text, fmt::format("Failed to read GenICam::IFloat 'CCMDefaultGB' due to '{}'.",
                                             std::make_error_code(std::errc::io_error).message()));
}

TEST(ReadFloatFeature, ReadsFloatsOnlyAndSaysWhyNot)
{
    sim_camera_options options;
    options.ccm_defaults = true;
    // The nine elements run row by row from RR, so CCMDefaultGG is the fifth of them, 2.0.
    options.ccm_default = k_ccm;
    bound_camera bound(options);
    ASSERT_NE(bound.document, nullptr);
    bound.camera.set_f32(reg::gain, 6.5f);
    bound.camera.fail_reads_at(reg::exposure_time, std::make_error_code(std::errc::timed_out));

    struct read_case {
        const char* name;
        bool found;
        float value;
        std::string warning;
    };
    const read_case cases[] = {
        {"Gain", true, 6.5f, ""},
        {"CCMDefaultGG", true, 2.0f, ""},
        {"ExposureTime", false, -7.0f,
         fmt::format("Failed to read GenICam::IFloat 'ExposureTime' due to '{}'.",
                     std::make_error_code(std::errc::timed_out).message())},
        {"Iris", false, -7.0f, "Failed to find GenICam::IFloat 'Iris'."}, // an Integer counts as missing
        {"NoSuchFeature", false, -7.0f, "Failed to find GenICam::IFloat 'NoSuchFeature'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the count of lines below belongs to one call.
        test_support::log_capture log;
        // A preset that no register holds. Finding -7 afterwards shows that a failed read leaves
        // the caller's variable as it was.
        float value = -7.0f;
        EXPECT_EQ(sp::read_float_feature(*bound.document, c.name, value), c.found);
        EXPECT_EQ(value, c.value);
        const auto lines = log.lines();
        // Success is silent and a failure writes one warning. A missing node and one of another
        // type share the "Failed to find" text; "Failed to read" means the node was there but its
        // access failed.
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, spdlog::level::warn);
            EXPECT_EQ(lines[0].text, c.warning);
        }
    }
}

} // namespace
