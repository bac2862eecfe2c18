/*
 * Runs the software auto features of a simulated camera while two threads, or two processes, touch
 * them at once. Requests are posted into the shared property block, and a software pass, called
 * directly or woken by a command, applies them to the camera. Meanwhile mode writes arrive as raw
 * register writes or through a client's node map. Register addresses and nodes come from the
 * device's document, so each test obtains that before it starts a thread. Helper threads are
 * joined before the final checks, and loops that run until told to stop watch an atomic flag.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gds_helper/shm_block.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/iinteger.h"
#include "sim_camera_device.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/soft_prop_requests.h"

namespace {

using gds_service_test::client_view;
using gds_service_test::sim_camera_device;
namespace reg = genicam_sim::sim_register;

// Only the lens category differs from the default options. The tests below also need the focus and
// iris features, not just gain, exposure and white balance.
genicam_sim::sim_camera_options threaded_auto_camera()
{
    genicam_sim::sim_camera_options options;
    options.lens_category = "Lens";
    return options;
}

// T sets the number of bytes written, so it must match the register's width; the callers here pass
// std::uint32_t. They ignore the result and judge by what the block or the camera holds
// afterwards.
template <class T>
bool threaded_auto_write(sim_camera_device& device, std::uint64_t address, T value)
{
    return device.write_mem(address, &value, sizeof value, 0, 0).has_value();
}

// A client's mode write selects every channel in turn; the worker's pass
// selects one and writes its ratio. Each pass must land on its own channel.
TEST(SoftwareAutoThreads, WhiteBalancePassAndModeWriteNeverMixChannels)
{
    sim_camera_device device(threaded_auto_camera());
    ASSERT_TRUE(device.get_url_info_list());
    // An address of 0 stands for a register that the document doesn't have, hence the check before
    // any write.
    const auto mode = gds_service_test::register_address(device.document_text(), "IntReg", "BalanceRatioAutoRegister");
    ASSERT_NE(mode, 0u);
    constexpr int k_rounds = 2000;
    std::atomic<bool> done{false};
    std::thread client([&] {
        // The value alternates between 1 and 2, so each write differs from the one before it.
        for (std::uint32_t i = 0; !done.load(); ++i)
            threaded_auto_write(device, mode, std::uint32_t{1 + (i & 1)});
    });
    // A mode write between the post and the pass makes the request one of a
    // former run, which leaves the ratio as it was.
    int wrong = 0;
    // Holds the last green value seen, which is what a dropped request must leave in place.
    float green = device.camera.f32_at(reg::balance_ratio + 4);
    for (int i = 0; i < k_rounds; ++i) {
        // Runs from 1.00 to 2.99 in steps of 0.01, so neighbouring rounds differ: i = 250 gives
        // 1.5.
        const float ratio = 1.0f + static_cast<float>(i % 200) / 100.0f;
        test_support::post_current(device.block(), device.block().balance_ratio_green_request, ratio);
        device.run_software_props();
        const float now = device.camera.f32_at(reg::balance_ratio + 4);
        // Two outcomes are right: the new ratio if the request was applied, or the former one if
        // it was dropped. With green at 1.10 and 1.11 posted, any third value counts as wrong.
        wrong += now != ratio && now != green;
        green = now;
        // Red lies at offset 0 and blue at offset 8. Neither is ever posted, so a value other than
        // 1.0 means the green ratio was written while another channel was selected.
        wrong += device.camera.f32_at(reg::balance_ratio) != 1.0f;
        wrong += device.camera.f32_at(reg::balance_ratio + 8) != 1.0f;
    }
    // The client loops until it sees this flag, so setting it after the join would hang the test.
    done = true;
    client.join();
    EXPECT_EQ(wrong, 0);
}

// The worker applies every kind of request while a client reads and writes
// the auto features through its own node map.
TEST(SoftwareAutoThreads, WorkerPassesRaceClientAccessesOfTheAutoFeatures)
{
    sim_camera_device device(threaded_auto_camera());
    client_view view(device);
    ASSERT_NE(view.document, nullptr);
    auto* gain_auto = view.node<GenICam::IEnumeration>("GainAuto");
    auto* exposure_auto = view.node<GenICam::IEnumeration>("ExposureAuto");
    auto* focus_auto = view.node<GenICam::IEnumeration>("FocusAuto");
    auto* white_auto = view.node<GenICam::IEnumeration>("BalanceWhiteAuto");
    auto* upper = view.node<GenICam::IFloat>("ExposureAutoUpperLimit");
    auto* gain = view.node<GenICam::IFloat>("Gain");
    auto* roi_left = view.node<GenICam::IInteger>("AutoFocusROILeft");
    // Checked before the worker starts: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    ASSERT_TRUE(gain_auto && exposure_auto && focus_auto && white_auto && upper && gain && roi_left);

    std::atomic<bool> done{false};
    std::atomic<int> passes{0};
    std::thread worker([&] {
        auto& block = device.block();
        // Goes on until the client is done and at least 200 passes have run, so a quick client
        // can't leave the worker with too little to do.
        for (int i = 0; !done.load() || passes.load() < 200; ++i) {
            using test_support::post_current;
            // The values cycle at different lengths, so their combinations keep changing. Pass 137
            // posts gain 17, exposure time 137, iris 37, focus 137 and red ratio 1.7.
            post_current(block, block.gain_request, static_cast<float>(i % 20));
            post_current(block, block.exposure_time_request, 100.0f + static_cast<float>(i % 50));
            post_current(block, block.iris_request, std::int32_t{i % 100});
            post_current(block, block.focus_request, std::int32_t{i % 300});
            post_current(block, block.balance_ratio_red_request, 1.0f + static_cast<float>(i % 10) / 10.0f);
            // Completing the focus run on odd passes only lets other passes meet a run that is
            // still open.
            if ((i & 1) != 0)
                test_support::complete_current(block, block.focus_auto_done);
            device.run_software_props();
            ++passes;
        }
    });
    for (int i = 0; i < 300; ++i) {
        const char* on_off = (i & 1) ? "Off" : "Continuous";
        // The setters return an error code that converts to false on success, hence EXPECT_FALSE
        // for writes and EXPECT_TRUE for reads.
        EXPECT_FALSE(gain_auto->set_selected_entry(gain_auto->find_entry(on_off), 0));
        EXPECT_FALSE(exposure_auto->set_selected_entry(exposure_auto->find_entry(on_off), 0));
        EXPECT_FALSE(white_auto->set_selected_entry(white_auto->find_entry((i & 1) ? "Once" : "Continuous"), 0));
        EXPECT_FALSE(focus_auto->set_selected_entry(focus_auto->find_entry((i & 1) ? "Once" : "Off"), 0));
        // Only the success of the read is checked, as the worker may change the value at any
        // moment.
        EXPECT_TRUE(upper->get_val(0).has_value());
        EXPECT_TRUE(gain->get_val(0).has_value());
        EXPECT_FALSE(roi_left->set_val(2 * (i % 100), 0));
    }
    done = true;
    worker.join();
    EXPECT_GE(passes.load(), 200);
}

// A mode write checks and stores under the node-map lock that the worker's
// pass holds: while the lock is held elsewhere, the write neither finishes
// nor changes the mode or the run; once it is released, the write lands.
TEST(SoftwareAutoThreads, ModeWriteWaitsForTheNodeMapLock)
{
    // Pointers to members let one loop body serve all five features: block.*c.mode is the mode
    // word and block.*c.run its run counter.
    struct mode_case {
        const char* reg;
        std::uint32_t value;
        std::uint32_t gds_shared::shm_software_properties::*mode;
        std::uint32_t gds_shared::shm_software_properties::*run;
    };
    using block_t = gds_shared::shm_software_properties;
    const mode_case cases[] = {
        {"ExposureAutoRegister", 0, &block_t::exposure_auto, &block_t::exposure_auto_run},
        {"GainAutoRegister", 0, &block_t::gain_auto, &block_t::gain_auto_run},
        {"IrisAutoRegister", 0, &block_t::iris_auto, &block_t::iris_auto_run},
        {"FocusAutoRegister", 1, &block_t::focus_auto_once_request, &block_t::focus_auto_run},
        {"BalanceRatioAutoRegister", 0, &block_t::balance_white_auto_continuous, &block_t::balance_white_auto_run},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg);
        // A new device for each case, so no mode or run carries over from the case before.
        sim_camera_device device(threaded_auto_camera());
        ASSERT_TRUE(device.get_url_info_list());
        const auto address = gds_service_test::register_address(device.document_text(), "IntReg", c.reg);
        ASSERT_NE(address, 0u);
        auto& block = device.block();
        const std::uint32_t mode_before = gds_shared::load_field(block.*c.mode);
        // If the mode already had the target value, a write that came too early would go
        // unnoticed.
        ASSERT_NE(mode_before, c.value);
        const std::uint32_t run_before = gds_shared::load_run(block.*c.run);
        std::atomic<bool> finished{false};
        // Taken before the client thread starts, so the write can't slip in ahead of the lock.
        auto lock = device.lock_runtime_node_map();
        std::thread client([&] {
            threaded_auto_write(device, address, c.value);
            finished = true;
        });
        // Given time to finish wrongly; the right write cannot finish at all.
        EXPECT_FALSE(test_support::eventually(
            [&] {
                // Any of these three signs would show that the write got past the lock. In a good
                // run the wait lasts its full half second per case.
                return finished.load() || gds_shared::load_field(block.*c.mode) != mode_before
                       || gds_shared::load_run(block.*c.run) != run_before;
            },
            std::chrono::milliseconds(500)));
        // Must come before the join, since the client can't return from its write until the lock
        // is free.
        lock.unlock();
        EXPECT_TRUE(test_support::eventually([&] { return finished.load(); }, std::chrono::seconds(30)));
        client.join();
        EXPECT_EQ(gds_shared::load_field(block.*c.mode), c.value);
        // Only a change of run is required, not a certain number.
        EXPECT_NE(gds_shared::load_run(block.*c.run), run_before);
    }
}

// The producer's side in another process: a request stored into the real
// block, then the wake-up that "send_write_auto_values_cmd" gives.
TEST(SoftwareAutoThreads, RequestFromAnotherProcessReachesTheCamera)
{
    sim_camera_device device(threaded_auto_camera());
    ASSERT_TRUE(device.get_url_info_list());
    const auto name = device.soft_prop_block_name();
    // The lambda's return value comes back through wait(), so 10 and 11 tell which step failed in
    // the child.
    test_support::child_process producer([&name] {
        auto block = gds_helper::shm_block::open(name);
        if (!block)
            return 10;
        auto* record = gds_shared::software_properties_in(block->data());
        if (!record)
            return 11;
        test_support::post_current(*record, record->gain_request, 17.5f);
        return 0;
    });
    // Waiting here ensures that the request is stored before the wake-up is sent.
    ASSERT_EQ(producer.wait(), 0);

    // The callback may run on the worker's thread, so the list is locked on both sides.
    std::mutex mutex;
    std::vector<std::uint64_t> ids;
    device.register_changed_callbacks().add(1, [&](gds_ipc_interface::device_event_entry& entry) {
        std::lock_guard lock(mutex);
        ids.push_back(entry.event_id);
    });
    int writer = 0;
    // The address of writer identifies the client; the same pointer must be used for the mode and
    // the command.
    ASSERT_FALSE(device.set_mode(&writer, gds_service::access_mode::write));
    device.send_write_auto_values_cmd(&writer);
    EXPECT_TRUE(test_support::eventually([&] { return device.camera.f32_at(reg::gain) == 17.5f; },
                                         std::chrono::seconds(30)));
    // The gain can be visible in the camera before the callback has stored its id, so this needs a
    // wait of its own.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !ids.empty();
        },
        std::chrono::seconds(30)));
    // With the worker gone the list is final, and a second event for the one request would show in
    // the comparison below.
    ASSERT_FALSE(device.set_mode(&writer, gds_service::access_mode::none)); // joins the worker
    std::lock_guard lock(mutex);
    EXPECT_EQ(ids, std::vector<std::uint64_t>{0x8210});
    EXPECT_EQ(gds_shared::load_field(device.block().gain), 17.5f);
    // The request word must be used up, or a later pass would find it still waiting.
    EXPECT_FALSE(test_support::word_waits(device.block().gain_request));
}

} // namespace
