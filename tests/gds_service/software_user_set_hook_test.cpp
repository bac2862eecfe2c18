/*
 * Drives a simulated camera's user set commands through a client's node map and checks that the
 * software settings are saved, loaded or reset together with the camera's own user set. A command
 * reaches the camera first; the settings then travel as a serialized blob to or from a file in the
 * camera, or return to their defaults. The gamma field of the device's shared block shows which
 * outcome took place, while the camera's log gives the order of operations and the captured log
 * the hook's message. The last test skips the client and writes the forward registers from several
 * threads.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_helper/property_store_map.h"
#include "gds_helper/throttled_lines.h"
#include "gds_service/software_prop/serializer_object.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/icommand.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "support/log_capture.h"
#include "sim_camera_device.h"

namespace {

namespace sps = gds_service::soft_prop_serialization;
namespace reg = genicam_sim::sim_register;
using gds_service_test::client_view;
using gds_service_test::sim_camera_device;
using genicam_sim::sim_camera_options;
using names = std::vector<std::string>;

// A camera whose colour transformation starts from its own default matrix,
// so that the only log lines are the hook's.
sim_camera_options user_set_camera()
{
    sim_camera_options options;
    options.ccm_defaults = true;
    options.ccm_default = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return options;
}

// A blob that carries only Gamma.
std::vector<std::byte> gamma_blob(float gamma)
{
    // The object is handed the address of the parameter, so the blob is built here, while that
    // address is still valid, and returned as bytes.
    sps::serializer_object source;
    source.add_checked<img_lib::gamma>("Gamma", &gamma);
    return sps::serialize_to_blob(source);
}

float block_gamma(sim_camera_device& device)
{
    return gds_shared::load_field(device.block().gamma);
}

// Selects the user set and runs the command through a client's node map.
std::error_code run_user_set(client_view& view, const char* user_set, const char* command)
{
    // Both nodes are looked up before anything is written, so a missing feature is reported as
    // no_such_device without changing the camera's selection.
    auto* selector = view.node<GenICam::IEnumeration>("UserSetSelector");
    auto* run = view.node<GenICam::ICommand>(command);
    if (!selector || !run)
        return std::make_error_code(std::errc::no_such_device);
    // The selection must succeed before the command runs; otherwise the command would act on
    // whichever set was selected earlier.
    if (auto error = selector->set_selected_entry(selector->find_entry(user_set), 0))
        return error;
    return run->execute(0);
}

// The hook's lines are held to a rate process-wide: each capture starts with
// none counted, so the line a case expects is written in full.
test_support::log_capture user_set_log_capture()
{
    // The flush precedes the capture, so nothing it might log can be counted among the lines a
    // test expects.
    gds_helper::log::throttled_lines::process().flush();
    return test_support::log_capture();
}

std::vector<test_support::log_capture::line> lines_at_least(test_support::log_capture& log,
                                                                spdlog::level::level_enum level)
{
    std::vector<test_support::log_capture::line> out;
    // spdlog orders its levels by severity, so a threshold of info also keeps warnings and errors
    // and drops debug and trace lines.
    for (auto& line : log.take())
        if (line.level >= level)
            out.push_back(line);
    return out;
}

// One row of the command table. The same test body serves saves and loads, and derives from the
// command and the file name which camera log entries to expect.
struct user_set_case {
    const char* name;
    const char* user_set;
    const char* command;
    const char* file;        // the camera file expected to change or be read; empty: none
    // Tells the outcomes apart: 2.0 means untouched, 0.5 means read from a file, 1.0 means reset
    // to the default.
    float gamma_after;
    spdlog::level::level_enum level;
    // May hold one {} placeholder, which the test fills with the blob size; fmt ignores the unused
    // argument for lines without one.
    std::string log_line;    // the hook's line at info level or above
};

// The device's gamma is 2.0 before the command; DriverFile1 and DriverFile2
// hold a blob with gamma 0.5.
const user_set_case k_user_set_cases[] = {
    {"save_user_set_1", "UserSet1", "UserSetSave", "DriverFile1", 2.0f, spdlog::level::info,
     "[sim] Serialized software properties to {} bytes ans succesfully wrote file 'DriverFile1' in the camera."},
    {"save_user_set_2", "UserSet2", "UserSetSave", "DriverFile2", 2.0f, spdlog::level::info,
     "[sim] Serialized software properties to {} bytes ans succesfully wrote file 'DriverFile2' in the camera."},
    {"save_default_is_refused", "Default", "UserSetSave", "", 2.0f, spdlog::level::warn,
     "[sim] UserSetSelector == 'Default' is not writable."},
    {"save_unknown_set", "UserSet3", "UserSetSave", "", 2.0f, spdlog::level::warn,
     "[sim] Failed to identify DriverMemoryX slot from UserSetSelector ('UserSet3')."},
    {"load_user_set_1", "UserSet1", "UserSetLoad", "DriverFile1", 0.5f, spdlog::level::info,
     "[sim] Successfully de-serialized and applied software property blob from 'DriverFile1'."},
    {"load_user_set_2", "UserSet2", "UserSetLoad", "DriverFile2", 0.5f, spdlog::level::info,
     "[sim] Successfully de-serialized and applied software property blob from 'DriverFile2'."},
    {"load_default_resets", "Default", "UserSetLoad", "", 1.0f, spdlog::level::info,
     "[sim] Resetting software properties to default."},
    {"load_unknown_set", "UserSet3", "UserSetLoad", "", 2.0f, spdlog::level::warn,
     "[sim] Failed to identify DriverMemoryX slot from UserSetSelector ('UserSet3')."},
};

class UserSetHookTest : public ::testing::TestWithParam<user_set_case> {};

TEST_P(UserSetHookTest, CarriesTheSoftwareSettingsInTheCamerasFile)
{
    const auto& c = GetParam();
    sim_camera_device device(user_set_camera());
    // Both files hold the same gamma, so it is the camera log, not the value, that proves which of
    // the two was read.
    device.camera.put_file("DriverFile1", gamma_blob(0.5f));
    device.camera.put_file("DriverFile2", gamma_blob(0.5f));
    client_view view(device);
    ASSERT_NE(view.document, nullptr);
    // Stored after the client view exists, because bringing up a client may itself apply a stored
    // set, as the power-up test below shows. The value differs from both the files' 0.5 and the
    // default 1.0.
    gds_shared::store_field(device.block().gamma, 2.0f);
    // Cleared so that the reset row can see it return to 1.
    gds_shared::store_field(device.block().tonemapping_auto, 0u);
    // Discards what the setup logged, so that the first entry read later belongs to the command.
    device.camera.take_log();
    // Measured after the fields are set and before the command, so that it matches the size the
    // hook reports for a save of the same settings.
    const auto blob_size = sps::serialize_to_blob(device.settings_serializer()).size();

    auto log = user_set_log_capture();
    EXPECT_EQ(run_user_set(view, c.user_set, c.command), std::error_code{});
    const std::string camera_verb = std::string(c.command) == "UserSetSave" ? "save:" : "load:";
    const auto camera_log = device.camera.take_log();
    // Fatal on purpose: front() and begin() + 1 below need at least one entry.
    ASSERT_FALSE(camera_log.empty());
    EXPECT_EQ(camera_log.front(), camera_verb + c.user_set); // the camera's own part comes first
    const bool saving = camera_verb == "save:";
    names file_log;
    // Tests for a non-empty name. A save to UserSet1 expects Open:DriverFile1, Write:DriverFile1,
    // Close:DriverFile1; a row without a file expects no file operation at all.
    if (*c.file)
        file_log = {fmt::format("Open:{}", c.file), fmt::format("{}:{}", saving ? "Write" : "Read", c.file),
                    fmt::format("Close:{}", c.file)};
    EXPECT_EQ((names{camera_log.begin() + 1, camera_log.end()}), file_log);
    if (saving && *c.file) {
        // The file is compared as an optional, so a missing file fails the check just as different
        // bytes do.
        EXPECT_EQ(device.camera.file(c.file), std::optional(sps::serialize_to_blob(device.settings_serializer())));
    }
    // Exact comparison works because 0.5, 1.0 and 2.0 have exact float representations.
    EXPECT_EQ(block_gamma(device), c.gamma_after);
    // The conversion to std::string compares the text; two const char pointers would compare
    // addresses.
    if (std::string(c.name) == "load_default_resets") {
        EXPECT_EQ(gds_shared::load_field(device.block().tonemapping_auto), 1u);
    }

    const auto lines = lines_at_least(log, spdlog::level::info);
    // Exactly one line is allowed, so an additional warning from the hook fails the row even when
    // the expected line is present.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].text, fmt::format(fmt::runtime(c.log_line), blob_size));
}

// The row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UserSetHookTest, ::testing::ValuesIn(k_user_set_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UserSetHook, CameraFeaturesPointAtTheForwardRegisters)
{
    sim_camera_device device(user_set_camera());
    const auto text = device.document_text();
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    using gds_service_test::element_text;
    EXPECT_EQ(element_text(text, "UserSetLoad", "pValue"), "UserSetLoad_ForwardRegister");
    // Executing the command writes this value to the forward register; the threaded test below
    // writes the same zero directly.
    EXPECT_EQ(element_text(text, "UserSetLoad", "CommandValue"), "0");
    EXPECT_EQ(element_text(text, "UserSetSave", "pValue"), "UserSetSave_ForwardRegister");
    EXPECT_EQ(element_text(text, "UserSetSave", "CommandValue"), "0");
    EXPECT_EQ(element_text(text, "UserSetSelector", "pValue"), "UserSetSelector_ForwardRegister");
    EXPECT_EQ(element_text(text, "IsFactoryDefaultSelected", "pVariable"), "UserSetSelector_ForwardRegister");
    // The copies keep the camera's registers.
    EXPECT_EQ(element_text(text, "UserSetLoad_orig", "pValue"), "UserSetLoadReg");
    EXPECT_EQ(element_text(text, "UserSetSave_orig", "pValue"), "UserSetSaveReg");
    EXPECT_EQ(element_text(text, "UserSetSelector_orig", "pValue"), "UserSetSelectorRegister");
    EXPECT_EQ(element_text(text, "UserSetLoad_ForwardRegister", "AccessMode"), "WO");
    // Without caching, a read of the selector goes to the device instead of returning a value
    // remembered by the node map.
    EXPECT_EQ(element_text(text, "UserSetSelector_ForwardRegister", "Cachable"), "NoCache");

    // The selector forwards to the camera and reads back what was selected.
    client_view view(device);
    auto* selector = view.node<GenICam::IEnumeration>("UserSetSelector");
    ASSERT_NE(selector, nullptr);
    ASSERT_EQ(selector->set_selected_entry(selector->find_entry("UserSet2"), 0), std::error_code{});
    // Checks the camera's own register, which proves that the write was passed on and not just
    // kept in the forward register.
    EXPECT_EQ(device.camera.u32_at(reg::user_set_selector), 2u);
    // A failed read becomes -1, which can't be mistaken for the selected value 2.
    EXPECT_EQ(selector->get_int_val(0x200).value_or(-1), 2);
}

TEST(UserSetHook, DisabledExtensionsLeaveTheCamerasFeatures)
{
    gds_helper::property_store_map settings;
    settings.set_int64("disable_UserSet_extensions", 1);
    sim_camera_device device(user_set_camera(), &settings);
    const auto text = device.document_text();
    EXPECT_EQ(gds_service_test::element_text(text, "UserSetLoad", "pValue"), "UserSetLoadReg");
    // With the extensions disabled, the feature keeps its own register and no renamed copy is
    // added to the document.
    EXPECT_EQ(text.find("UserSetLoad_orig"), std::string::npos);
}

TEST(UserSetHook, PowerUpSetIsAppliedBeforeAnyClientRead)
{
    sim_camera_device device(user_set_camera());
    device.camera.set_u32(reg::user_set_default, 2); // UserSet2
    device.camera.put_file("DriverFile2", gamma_blob(3.0f));
    // A decoy with another gamma: reading the wrong slot would give 0.25 instead of 3.0.
    device.camera.put_file("DriverFile1", gamma_blob(0.25f));
    // Capturing starts before the client view is created, since the initialization line is due by
    // the time the first Gamma read returns.
    auto log = user_set_log_capture();
    client_view view(device);
    auto* gamma = view.node<GenICam::IFloat>("Gamma");
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(gamma->get_val(0).value_or(-1), 3.0);
    const auto lines = lines_at_least(log, spdlog::level::info);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[sim] Successfully initialized software properties from Firmware file 'DriverFile2'");
}

TEST(UserSetHook, EmptyFileChangesNothing)
{
    sim_camera_device device(user_set_camera());
    device.camera.put_file("DriverFile1", {});
    client_view view(device);
    gds_shared::store_field(device.block().gamma, 2.0f);
    auto log = user_set_log_capture();
    // An empty file is not an error for the client: the command succeeds, and only the warning
    // tells that no settings were applied.
    EXPECT_EQ(run_user_set(view, "UserSet1", "UserSetLoad"), std::error_code{});
    EXPECT_EQ(block_gamma(device), 2.0f);
    const auto lines = lines_at_least(log, spdlog::level::info);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, "[sim] Empty file at 'DriverFile1'.");
}

TEST(UserSetHook, FailuresOfEitherPartReachTheClient)
{
    const auto camera_error = std::make_error_code(std::errc::io_error);
    // A file operation that fails in the camera reaches the client as this general error, not as
    // the camera_error injected on register writes.
    const auto status_error = GenICam::make_error_code(GenICam::error::generic_error);
    struct failure_case {
        const char* name;
        const char* command;
        std::function<void(genicam_sim::sim_genicam_camera&)> prepare;
        std::error_code error;
        // True when the camera logged the command as executed. The software part comes second, so
        // its failure can't undo this.
        bool camera_part_done;
        // True only for failures after the camera's part; when the camera itself refuses, the
        // client just gets its error.
        bool software_error_logged;
    };
    const failure_case cases[] = {
        {"camera save fails", "UserSetSave",
         [&](genicam_sim::sim_genicam_camera& camera) { camera.fail_writes_at(reg::user_set_save, camera_error); },
         camera_error, false, false},
        {"camera load fails", "UserSetLoad",
         [&](genicam_sim::sim_genicam_camera& camera) { camera.fail_writes_at(reg::user_set_load, camera_error); },
         camera_error, false, false},
        {"file write fails", "UserSetSave",
         [](genicam_sim::sim_genicam_camera& camera) { camera.fail_file_operation("Write"); }, status_error, true,
         true},
        {"file read fails", "UserSetLoad",
         [](genicam_sim::sim_genicam_camera& camera) { camera.fail_file_operation("Read"); }, status_error, true,
         true},
        {"blob refused", "UserSetLoad",
         [](genicam_sim::sim_genicam_camera& camera) {
             // Nine bytes that don't form a valid blob: the file is read without trouble, but
             // de-serializing it yields bad_message.
             camera.put_file("DriverFile1", {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5},
                                             std::byte{6}, std::byte{7}, std::byte{8}, std::byte{9}});
         },
         std::make_error_code(std::errc::bad_message), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row keeps an injected failure from reaching the next one.
        sim_camera_device device(user_set_camera());
        device.camera.put_file("DriverFile1", gamma_blob(0.5f));
        client_view view(device);
        gds_shared::store_field(device.block().gamma, 2.0f);
        // Applied after the client view is up, so the failure hits the command and not the setup.
        // The refused blob replaces the good one stored above.
        c.prepare(device.camera);
        device.camera.take_log();
        auto log = user_set_log_capture();
        EXPECT_EQ(run_user_set(view, "UserSet1", c.command), c.error);
        const auto camera_log = device.camera.take_log();
        const std::string verb = std::string(c.command) == "UserSetSave" ? "save:UserSet1" : "load:UserSet1";
        EXPECT_EQ(!camera_log.empty() && camera_log.front() == verb, c.camera_part_done);
        // Holds for the loads too: a failed load must leave the current settings as they were, not
        // partly applied.
        EXPECT_EQ(block_gamma(device), 2.0f);
        bool logged = false;
        // Searches for the one error line instead of counting lines, so other messages logged
        // during a failure don't matter here.
        for (const auto& line : log.lines())
            logged = logged || (line.level == spdlog::level::err &&
                                line.text == fmt::format("[sim] The camera executed {}, but its software settings "
                                                         "failed: {}.",
                                                         c.command, c.error.message()));
        EXPECT_EQ(logged, c.software_error_logged);
    }
}

TEST(UserSetHook, CameraWithoutFileAccessStillResetsOnDefault)
{
    auto options = user_set_camera();
    options.file_access = false;
    sim_camera_device device(options);
    client_view view(device);
    gds_shared::store_field(device.block().gamma, 2.0f);
    // Without file access, saving and loading still succeed with the camera's part alone, and
    // gamma stays at 2.0.
    EXPECT_EQ(run_user_set(view, "UserSet1", "UserSetSave"), std::error_code{});
    EXPECT_EQ(run_user_set(view, "UserSet1", "UserSetLoad"), std::error_code{});
    EXPECT_EQ(block_gamma(device), 2.0f);
    // The reset needs no file, so it works on this camera as well.
    EXPECT_EQ(run_user_set(view, "Default", "UserSetLoad"), std::error_code{});
    EXPECT_EQ(block_gamma(device), 1.0f);
    // The log was never cleared in this test, so the equality also rules out any file operation
    // since the device was made.
    EXPECT_EQ(device.camera.take_log(), (names{"save:UserSet1", "load:UserSet1", "load:Default"}));
}

// A worker pass that reads the camera through the runtime node map, client
// writes of the selector and user-set loads all use one node map at once.
TEST(RuntimeNodeMapLock, WorkerPassClientWriteAndUserSetLoadDoNotRace)
{
    sim_camera_device device(user_set_camera());
    device.camera.put_file("DriverFile1", gamma_blob(0.5f));
    device.camera.put_file("DriverFile2", gamma_blob(0.75f));
    const auto text = device.document_text();
    // The addresses are taken from the generated document, so the writes below go to the registers
    // a client would use.
    const auto selector_address =
        gds_service_test::register_address(text, "IntReg", "UserSetSelector_ForwardRegister");
    const auto load_address = gds_service_test::register_address(text, "IntReg", "UserSetLoad_ForwardRegister");
    ASSERT_NE(selector_address, 0u);
    ASSERT_NE(load_address, 0u);
    std::atomic<int> gain_reads{0};
    device.after_software_props = [&] {
        // Taken before the node lookup and held until the callback returns, so the read can't
        // overlap other holders of the lock.
        const auto lock = device.lock_runtime_node_map();
        // A missing node or one of another type gives null; the pass is then not counted and the
        // final total falls short.
        auto* gain = dynamic_cast<GenICam::IFloat*>(device.runtime_node_map()->find_node("Gain"));
        if (gain && gain->get_val(0x200))
            gain_reads.fetch_add(1);
    };

    // Every load then reads one of the two files, whatever the order.
    const std::uint32_t first_set = 1;
    ASSERT_TRUE(device.write_mem(selector_address, &first_set, 4, 0, 0));

    constexpr int k_rounds = 40;
    std::atomic<int> failures{0};
    std::jthread worker([&] {
        for (int i = 0; i < k_rounds; ++i)
            device.run_software_props();
    });
    std::jthread selecting([&] {
        for (int i = 0; i < k_rounds; ++i) {
            // Alternates between the two sets: i = 0 selects 1, i = 1 selects 2, i = 2 selects 1
            // again.
            const std::uint32_t value = 1 + i % 2;
            // Failures are only counted in the threads and judged after the joins.
            failures += device.write_mem(selector_address, &value, 4, 0, 0) ? 0 : 1;
        }
    });
    std::jthread loading([&] {
        const std::uint8_t zero = 0;
        for (int i = 0; i < k_rounds; ++i)
            failures += device.write_mem(load_address, &zero, 1, 0, 0) ? 0 : 1;
    });
    // Joined explicitly, because the jthread destructors would join only at the end of the scope,
    // after the checks below had read the counters.
    worker.join();
    selecting.join();
    loading.join();
    EXPECT_EQ(failures.load(), 0);
    // One successful gain read per worker pass, so 40 in all; a lower count means a read failed
    // while the other threads were writing.
    EXPECT_EQ(gain_reads.load(), k_rounds);
    const float gamma = block_gamma(device);
    // Which set the last load saw depends on scheduling, so either file's gamma is accepted, but
    // no other value.
    EXPECT_TRUE(gamma == 0.5f || gamma == 0.75f) << gamma;
}

} // namespace
