/*
 * Runs the udev monitor on a thread of its own against a simulated udev and checks when it reports
 * a device as lost, what it logs and how it ends. A test starts the thread, waits until the
 * monitor is open, emits events and then reads the loss counter, the end flag and the captured
 * log. Events emitted before the monitor is open are not part of what is tested, so the wait has
 * to come first. Results that arrive on the other thread are polled with a generous bound instead
 * of a fixed sleep.
 */
#include "v4l2_device/unplug_monitor.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/eventually.h"
#include "support/thread_names.h"
#include "support/v4l2_sim/sim_udev.h"

namespace {

using test_support::log_capture;

using namespace std::chrono_literals;
using test_support::eventually;

// The upper bound of a wait, not a delay: eventually() is given a condition that normally holds
// much sooner.
constexpr auto k_unplug_eventually = 30s;
const std::string k_node = "/dev/video3";

class UnplugMonitorTest : public ::testing::Test {
protected:
    void start()
    {
        m_thread = std::jthread([this](std::stop_token stop) {
            v4l2drv::monitor_udev_dev(stop, k_node, [this] { m_lost.fetch_add(1); }, m_udev);
            // Set after the monitor has returned, so a true flag means that its callback and its
            // log lines are done.
            m_ended = true;
        });
    }
    void start_and_wait_open()
    {
        start();
        ASSERT_TRUE(eventually([&] { return m_udev.open_monitors() == 1; }, k_unplug_eventually));
    }
    // Events are handled in order: once the warning of this "change" shows,
    // everything emitted before it has been handled.
    void handled_so_far()
    {
        // The count is taken before emitting, since a test may call this more than once and an
        // older warning must not satisfy the wait.
        const auto before = m_logs.count("Received an event for device: 'change' This should not happen.");
        m_udev.emit("change", k_node);
        ASSERT_TRUE(eventually(
            [&] { return m_logs.count("Received an event for device: 'change' This should not happen.") > before; },
            k_unplug_eventually));
    }

    log_capture m_logs;
    v4l2_sim::sim_udev m_udev;
    std::atomic<int> m_lost{0};
    std::atomic<bool> m_ended{false};
    // Declared last and so destroyed first: its destructor requests the stop and joins while the
    // log, the udev and the atomics that the thread uses still exist.
    std::jthread m_thread;
};

// Linux allows 15 characters for a thread name. "unplug-" takes 7, which leaves 8 for the end of
// the node's name: "usb-cam-video-index0" is cut to "o-index0".
TEST(UnplugThreadName, FitsThePlatformLimitAndKeepsTheNodesEnd)
{
    const struct {
        std::string_view devnode;
        std::string_view name;
    } cases[] = {
        {"/dev/video3", "unplug-video3"},
        {"/dev/video12", "unplug-video12"},
        {"/dev/v4l/by-id/usb-cam-video-index0", "unplug-o-index0"},
        {"video7", "unplug-video7"},
        {"", "unplug-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(v4l2drv::unplug_thread_name(c.devnode), c.name) << c.devnode;
}

TEST_F(UnplugMonitorTest, TheWatchingThreadCarriesTheNodesName)
{
    start_and_wait_open();
    EXPECT_TRUE(eventually([] { return test_support::threads_named("unplug-video3") == 1; }, k_unplug_eventually));
    m_thread.request_stop();
    m_thread.join();
    EXPECT_TRUE(eventually([] { return test_support::threads_named("unplug-video3") == 0; }, k_unplug_eventually));
}

TEST_F(UnplugMonitorTest, RemovalOfTheOwnNodeReportsTheLossOnceAndEnds)
{
    start_and_wait_open();
    m_udev.emit("remove", k_node);
    // The second removal shows that the loss is reported once, however many such events are
    // queued.
    m_udev.emit("remove", k_node);
    ASSERT_TRUE(eventually([&] { return m_ended.load(); }, k_unplug_eventually));
    m_thread.join();
    EXPECT_EQ(m_lost.load(), 1);
    EXPECT_EQ(m_logs.lines(), (std::vector<log_capture::line>{{spdlog::level::err, "Device lost: /dev/video3"}}));
    EXPECT_EQ(m_udev.open_monitors(), 0U);
}

TEST_F(UnplugMonitorTest, OtherNodesAndNodelessEventsAreIgnoredAndChangeOnlyWarns)
{
    start_and_wait_open();
    m_udev.emit("add", "/dev/video4");
    m_udev.emit("remove", "/dev/video4");
    m_udev.emit("remove", "");                       // no device node
    m_udev.emit("remove", k_node, "usb");            // another subsystem never reaches the monitor
    handled_so_far();
    EXPECT_EQ(m_lost.load(), 0);
    EXPECT_FALSE(m_ended.load());
    EXPECT_EQ(m_logs.lines(), (std::vector<log_capture::line>{
                                  {spdlog::level::warn, "Received an event for device: 'change' This should not happen."}}));
    m_udev.emit("remove", k_node);
    ASSERT_TRUE(eventually([&] { return m_ended.load(); }, k_unplug_eventually));
    EXPECT_EQ(m_lost.load(), 1);
}

TEST_F(UnplugMonitorTest, AnEmptyReceiveIsReportedAndWatchingGoesOn)
{
    start_and_wait_open();
    m_udev.emit_empty_receive();
    handled_so_far();
    EXPECT_EQ(m_logs.count("No Device from udev_monitor_receive_device. An error occured."), 1U);
    EXPECT_FALSE(m_ended.load());
}

TEST_F(UnplugMonitorTest, StopEndsTheMonitorWithoutTheCallback)
{
    start_and_wait_open();
    // How soon the stop wakes the wait is a figure of bench_v4l2_capture.
    m_thread.request_stop();
    m_thread.join();
    EXPECT_TRUE(m_ended.load());
    EXPECT_EQ(m_lost.load(), 0);
    EXPECT_EQ(m_udev.open_monitors(), 0U);
    EXPECT_TRUE(m_logs.lines().empty());
}

TEST_F(UnplugMonitorTest, MonitorThatCannotBeMadeEndsAtOnceWithItsMessage)
{
    const std::pair<v4l2drv::udev_open_failure, const char*> cases[] = {
        {v4l2drv::udev_open_failure::context, "Failed to create udev context"},
        {v4l2drv::udev_open_failure::monitor, "Failed to create udev monitor"},
    };
    for (const auto& [failure, text] : cases) {
        SCOPED_TRACE(text);
        m_udev.fail_open(failure);
        // Still true from the round before, so without the reset the wait below would end at once.
        m_ended = false;
        // Plain start(), because no monitor ever opens here and start_and_wait_open() would wait
        // in vain.
        start();
        ASSERT_TRUE(eventually([&] { return m_ended.load(); }, k_unplug_eventually));
        m_thread.join();
        EXPECT_EQ(m_logs.count(text), 1U);
    }
    EXPECT_EQ(m_lost.load(), 0);
}

} // namespace
