// Adapter discovery over simulated device trees: which video nodes become
// device entries, how a scan merges them into the list and when subscribers
// hear of it, and the discovery thread's reaction to udev events.
#include <algorithm>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "discovery_fixture.h"
#include "fifo_rescue.h"
#include "gds_service/access_mode.h"
#include "support/log_capture.h"

namespace {

using test_support::log_capture;

using test_support::eventually;

// 17 + 150 + 7 = 174 characters, to show that a long path reaches the list uncut. It has to stand
// above k_tree_cases, which copies it while the file's globals are initialised in order.
const std::string k_long_node = "/dev/v4l/by-path/" + std::string(150, 'p') + "/video0";

struct tree_case {
    const char* name;
    std::vector<sim_usb_camera> cameras;
    std::vector<std::string> ids;       // the entries, in list order
    std::vector<std::string> nodes;     // their nodes, in the same order
    // Nodes that are filtered out or dropped as duplicates must not reach the factory, so this can
    // be lower than the number of nodes in the tree.
    std::size_t factory_calls;
};

// Works on its own copy and returns it, so calls can be nested with those of with(). An attribute
// erased here is missing for the scan, which is not the same as an empty one.
sim_usb_camera without(sim_usb_camera camera, const std::string& attr)
{
    camera.attrs.erase(attr);
    return camera;
}

// Adds the attribute or overwrites the one that maker_camera set.
sim_usb_camera with(sim_usb_camera camera, const std::string& attr, std::string value)
{
    camera.attrs[attr] = std::move(value);
    return camera;
}

// A camera with a single capture node, so that the product id alone decides whether it is listed.
sim_usb_camera one_node_camera(std::string product_id, std::string serial = "42")
{
    return maker_camera("Cam", std::move(serial), {{"/dev/video0"}}, std::move(product_id));
}

// In a node's braces, true marks a metadata node, which is never listed. An entry's id is the
// product, a blank and the serial in brackets, so a missing product leaves " (42)". Two cameras
// with an empty serial count as one even though their products differ. Product ids from 8200 to
// 87ff pass, also inside longer text, and a missing id passes where an empty one does not. The
// product FALTOR-2 is refused only together with the maker's vendor id.
const tree_case k_tree_cases[] = {
    {"capture_node_listed_first", {maker_camera("Cam", "42", {{"/dev/video0"}, {"/dev/video1", true}})},
     {"Cam (42)"}, {"/dev/video0"}, 1},
    {"metadata_node_listed_first", {maker_camera("Cam", "42", {{"/dev/video0", true}, {"/dev/video1"}})},
     {"Cam (42)"}, {"/dev/video1"}, 1},
    {"only_a_metadata_node", {maker_camera("Cam", "42", {{"/dev/video0", true}})}, {}, {}, 0},
    {"serial_loses_every_blank", {maker_camera("Cam", " 4 2\t\n", {{"/dev/video0"}})}, {"Cam (42)"}, {"/dev/video0"}, 1},
    {"second_camera_without_serial_is_dropped",
     {without(maker_camera("Cam", "", {{"/dev/video0"}}), "serial"),
      without(maker_camera("Other", "", {{"/dev/video2"}}), "serial")},
     {"Cam ()"}, {"/dev/video0"}, 1},
    {"two_cameras_in_scan_order",
     {maker_camera("Cam", "1", {{"/dev/video0"}, {"/dev/video1", true}}), maker_camera("Cam", "2", {{"/dev/video2"}})},
     {"Cam (1)", "Cam (2)"}, {"/dev/video0", "/dev/video2"}, 2},
    {"product_id_8200_lowest", {one_node_camera("8200")}, {"Cam (42)"}, {"/dev/video0"}, 1},
    {"product_id_87ff_highest", {one_node_camera("87ff")}, {"Cam (42)"}, {"/dev/video0"}, 1},
    {"product_id_81ff_below", {one_node_camera("81ff")}, {}, {}, 0},
    {"product_id_8800_above", {one_node_camera("8800")}, {}, {}, 0},
    {"product_id_0825_one_character_short", {one_node_camera("0825")}, {}, {}, 0},
    {"product_id_found_inside_longer_text", {one_node_camera("x83ab")}, {"Cam (42)"}, {"/dev/video0"}, 1},
    {"product_id_with_a_line_break", {one_node_camera("82\n1")}, {}, {}, 0},
    {"product_id_empty", {one_node_camera("")}, {}, {}, 0},
    {"product_id_missing_passes", {without(one_node_camera("8201"), "idProduct")}, {"Cam (42)"}, {"/dev/video0"}, 1},
    {"product_missing", {without(one_node_camera("8201"), "product")}, {" (42)"}, {"/dev/video0"}, 1},
    {"vendor_missing_with_refused_product",
     {with(without(one_node_camera("8201"), "idVendor"), "product", "FALTOR-2")},
     {"FALTOR-2 (42)"}, {"/dev/video0"}, 1},
    {"refused_vendor_and_product", {with(one_node_camera("8201"), "product", "FALTOR-2")}, {}, {}, 0},
    {"refused_product_of_another_vendor",
     {with(with(one_node_camera("8201"), "product", "FALTOR-2"), "idVendor", "046d")},
     {"FALTOR-2 (42)"}, {"/dev/video0"}, 1},
    {"over_long_node_path", {maker_camera("Cam", "42", {{k_long_node}})}, {"Cam (42)"}, {k_long_node}, 1},
};

// DiscoveryTest already brings the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring a second one.
class DiscoveryTreeTest : public DiscoveryTest, public ::testing::WithParamInterface<tree_case> {};

// The whole tree stands before discovery starts, so the first scan alone has to give the expected
// list.
TEST_P(DiscoveryTreeTest, ListsTheAcceptedCaptureNodesOnce)
{
    for (const auto& camera : GetParam().cameras)
        add_camera(camera);
    start();

    EXPECT_EQ(listed_ids(), GetParam().ids);
    EXPECT_EQ(listed_nodes(), GetParam().nodes);
    EXPECT_EQ(m_factory.count(), GetParam().factory_calls);
}

INSTANTIATE_TEST_SUITE_P(Trees, DiscoveryTreeTest, ::testing::ValuesIn(k_tree_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The node's own vendor id, 046d, does not reach the factory: it gets the maker's 7f2d and name
// instead, while the product id is the node's. The serial "4 2" arrives as "42", and the name
// joins product and serial with a dash, unlike the list's "Cam (42)".
TEST_F(DiscoveryTest, FactoryGetsTheIdentityOfTheNodeWithTheMakersVendorAndName)
{
    add_camera(with(maker_camera("Cam", "4 2", {{"/dev/video3"}}, "8512"), "idVendor", "046d"));
    start();

    // Fatal, because the next check indexes the first call.
    ASSERT_EQ(m_factory.calls().size(), 1U);
    EXPECT_EQ(m_factory.calls()[0],
              (v4l2drv::v4l2_device_info{"Cam-42", "/dev/video3", "7f2d", "8512", "Cam", "Quarnet", "42"}));
    ASSERT_EQ(m_adapter->name(), "V4L2 Adapter 0");
    EXPECT_EQ(m_adapter->display_name(), "V4L2 Devices");
    EXPECT_EQ(m_enumerator.get_adapters().size(), 1U);
}

// A camera may count as listed only once the factory has made its reference. If the refused node
// already claimed the serial, /dev/video1 would be dropped as a duplicate and the camera would be
// missing.
TEST_F(DiscoveryTest, NodeTheFactoryRefusesStaysUnlistedAndTheSameCameraIsTriedAtItsNextNode)
{
    add_camera(maker_camera("Cam", "42", {{"/dev/video0"}, {"/dev/video1"}}));
    m_factory.fail_for("/dev/video0");
    start();

    EXPECT_EQ(listed_nodes(), (std::vector<std::string>{"/dev/video1"}));
    EXPECT_EQ(m_factory.count(), 2U);
}

// Owns a fresh folder and removes it with its contents at the end of the scope. It cannot be
// copied, since two owners would remove the same folder.
class discovery_temp_dir {
public:
    discovery_temp_dir()
    {
        // mkdtemp needs the six X at the very end and overwrites them in place, hence a writable
        // string that holds the real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "brumo-discovery-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~discovery_temp_dir() { std::filesystem::remove_all(m_path); }
    discovery_temp_dir(const discovery_temp_dir&) = delete;
    discovery_temp_dir& operator=(const discovery_temp_dir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Anyone who can write to a searched folder (under systemd the service's
// working folder is "/") can put a FIFO at the extension file's name: the
// camera is still listed, without its extension controls, and opens.
TEST_F(DiscoveryTest, FifoAtTheExtensionFileNameHoldsNeitherDiscoveryNorTheOpen)
{
    // Declared before the rescue, so it is destroyed after it and the FIFO's folder outlives the
    // rescue.
    discovery_temp_dir folder;
    const auto fifo = folder.path() / "usb-ext-a.json";
    // A plain open of a FIFO for reading blocks until somebody opens it for writing, which would
    // hold up the scan.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    m_factory.search_extension_files_in({folder.path().string()});
    add_camera(one_node_camera("8201"));
    log_capture logs;
    // Has to exist before start(), which is the call that could block. If it had to step in,
    // finish() returns true and the test fails instead of hanging.
    fifo_rescue rescue(fifo);
    start();

    EXPECT_FALSE(rescue.finish()) << "discovery blocked in the open of the FIFO";
    ASSERT_EQ(listed_ids(), std::vector<std::string>{"Cam (42)"});
    const auto reference = listed_reference("Cam (42)");
    ASSERT_NE(reference, nullptr);
    // Only its address matters: it tells set_mode which client is asking, so both calls have to
    // pass the same one.
    const int client = 0;
    // False is the good result here: the device opened, and its access mode reads 2 on the next
    // line.
    EXPECT_FALSE(reference->set_mode(&client, gds_service::access_mode::write));
    EXPECT_EQ(reference->get_device_info().access_mode, 2U);
    EXPECT_FALSE(reference->set_mode(&client, gds_service::access_mode::none));
    const log_capture::line refusal{spdlog::level::info, "|Cam (42)| UVC extension file '" + fifo.string() +
                                                             "' is not taken ('" + fifo.string() +
                                                             "' is a FIFO, not a regular file); the search goes on."};
    // Exactly one such line: the refusal is reported, and not repeated when the device is opened.
    EXPECT_EQ(std::ranges::count(logs.lines(), refusal), 1);
}

// Merge and notification.

class DiscoveryMergeTest : public DiscoveryTest {
protected:
    // Tests call this after start(), so the changes made by the first scan are not counted. The
    // fixture's address is the subscriber's key.
    void subscribe()
    {
        m_adapter->subscribe(this, [this] { ++m_notified; });
    }
    int m_notified = 0;     // written and read under the scan's ordering: see wait_for_scans
};

// Scans are counted from the one at the start, so the plugged camera brings the second and the
// "change" event the third. Camera 3 goes ahead of 1 and 2, which keep their order. The third scan
// finds the same list, so the notifications stay at one and the factory calls at three, one for
// each camera.
TEST_F(DiscoveryMergeTest, NewDevicesComeFirstAndOnlyScansThatChangeTheListNotify)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    add_camera(maker_camera("Cam", "2", {{"/dev/video2"}}));
    start();
    subscribe();
    ASSERT_EQ(listed_ids(), (std::vector<std::string>{"Cam (1)", "Cam (2)"}));

    // The true plugs the camera in, with an event for its node; without it the device would only
    // appear in the tree and no scan would follow.
    add_camera(maker_camera("Cam", "3", {{"/dev/video4"}}), true);
    wait_for_scans(2);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"Cam (3)", "Cam (1)", "Cam (2)"}));
    EXPECT_EQ(m_notified, 1);

    m_udev.emit("change", "/dev/video0");
    wait_for_scans(3);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"Cam (3)", "Cam (1)", "Cam (2)"}));
    EXPECT_EQ(m_notified, 1);
    EXPECT_EQ(m_factory.count(), 3U);
}

// A scan that finds nothing while the list is empty is no change either.
TEST_F(DiscoveryMergeTest, ScanWithoutDevicesNotifiesNothing)
{
    start();
    subscribe();
    m_udev.emit("change", "/dev/video0");
    wait_for_scans(2);
    EXPECT_TRUE(listed_ids().empty());
    EXPECT_EQ(m_notified, 0);
}

// Unplugging takes both nodes out of the tree before it emits the first event. The second scan
// therefore already drops the camera and notifies, and the third finds nothing left to change.
TEST_F(DiscoveryMergeTest, GoneDeviceNotifiesOnceAndReleasesItsReference)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    const auto second = add_camera(maker_camera("Cam", "2", {{"/dev/video2"}, {"/dev/video3", true}}));
    start();
    subscribe();
    // Weak, because a shared pointer held by the test would itself keep the reference alive.
    std::weak_ptr<v4l2drv::v4l2_device_ref> gone = listed_reference("Cam (2)");
    ASSERT_FALSE(gone.expired());

    m_udev.unplug(second);  // two nodes: two events, two scans
    wait_for_scans(3);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"Cam (1)"}));
    EXPECT_EQ(m_notified, 1);
    EXPECT_TRUE(gone.expired());
}

// Stopping lets go of the device references but is not reported as a change of the list. The
// pointers are compared, so the adapter has to be the same object as before and not a new one.
TEST_F(DiscoveryMergeTest, StopClearsTheEntriesWithoutNotifyingAndKeepsTheAdapter)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    start();
    subscribe();
    std::weak_ptr<v4l2drv::v4l2_device_ref> listed = listed_reference("Cam (1)");

    m_enumerator.stop();

    EXPECT_TRUE(m_adapter->entries().empty());
    EXPECT_TRUE(listed.expired());
    EXPECT_EQ(m_notified, 0);
    EXPECT_EQ(m_enumerator.get_adapters(), (std::vector<std::shared_ptr<v4l2drv::adapter>>{m_adapter}));
    EXPECT_EQ(m_udev.open_monitors(), 0U);
}

// The callback unsubscribes while the adapter is still notifying, so the adapter must cope with a
// change to its subscribers from inside a call. The other subscriber must lose nothing by it: it
// hears of both cameras, the one that leaves only of the first.
TEST_F(DiscoveryMergeTest, SubscriberThatLeavesDuringTheNotificationIsGoneForTheNext)
{
    start();
    int leaver = 0;
    const int key = 0;
    m_adapter->subscribe(&key, [&] {
        ++leaver;
        m_adapter->unsubscribe(&key);
    });
    subscribe();

    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}), true);
    wait_for_scans(2);
    add_camera(maker_camera("Cam", "2", {{"/dev/video2"}}), true);
    wait_for_scans(3);

    EXPECT_EQ(leaver, 1);
    EXPECT_EQ(m_notified, 2);
}

// A failed enumeration must not be taken for an empty one: that would drop the camera and notify
// subscribers although it is still plugged in.
TEST_F(DiscoveryMergeTest, FailedEnumerationKeepsTheListAndSaysWhy)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    start();
    subscribe();
    log_capture logs;

    // Set before the event, so that the scan it triggers is sure to meet the failure.
    m_udev.fail_enumerate(v4l2drv::udev_open_failure::context);
    m_udev.emit("change", "/dev/video0");
    wait_for_scans(2);

    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"Cam (1)"}));
    EXPECT_EQ(m_notified, 0);
    EXPECT_EQ(logs.count("Failed to create udev context"), 1U);
}

// The discovery thread.

TEST_F(DiscoveryTest, AdapterListIsEmptyBeforeTheFirstScan)
{
    // Before start() there is no scan to wait for, so get_adapters must return at once with
    // nothing, and the camera in the tree must not have reached the factory.
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    EXPECT_TRUE(m_enumerator.get_adapters().empty());
    EXPECT_EQ(m_factory.count(), 0U);
}

// The service listens once discovery has started: its first client must
// find the cameras that were there, however slowly udev lists them.
TEST_F(DiscoveryTest, StartReturnsOnceTheFirstScanHasListedTheCameras)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    // Long enough for a start that does not wait to return first, with no enumeration finished.
    m_udev.delay_enumerations(1, 300ms);
    m_enumerator.start();

    // Looked at without waiting: get_adapters would wait for the scan.
    EXPECT_EQ(m_udev.finished_enumerations(), 1U);
    // The enumeration alone is not enough: the device's reference must have been made as well.
    EXPECT_TRUE(m_factory.returned_once());
    const auto adapters = m_enumerator.get_adapters();
    ASSERT_EQ(adapters.size(), 1U);
    EXPECT_EQ(adapters.front()->entries().size(), 1U);
}

// The factory is held, so the first scan cannot end. start() must give up after its 50 ms, while
// get_adapters must go on waiting until the scan is done.
TEST_F(DiscoveryTest, StartGivesUpOnAFirstScanThatHangsAndTheAdapterListWaitsForIt)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    log_capture logs;
    m_factory.hold();
    // Run on another thread so that the test can time it. The future's destructor waits for that
    // thread, so the factory has to be released before a failed check leaves the test.
    auto started = std::async(std::launch::async, [&] { m_enumerator.start(50ms); });
    const bool returned = started.wait_for(k_discovery_eventually) == std::future_status::ready;
    if (!returned)
        m_factory.release();   // lets the start end, so that the test ends
    ASSERT_TRUE(returned) << "start waited for the held scan past its bound";
    EXPECT_FALSE(m_factory.returned_once());
    EXPECT_EQ(logs.count("The first scan of the video devices has not ended after 50 ms; serving meanwhile: a "
                         "client that asks for the interfaces waits for it."),
              1U);

    // The factory's state is read straight after get_adapters returns. Had the call come back too
    // early, it would still be held and the first half of the pair false.
    auto asked = std::async(std::launch::async, [&] {
        auto adapters = m_enumerator.get_adapters();
        return std::make_pair(m_factory.returned_once(), adapters);
    });
    // Given time to block in get_adapters; a pass never depends on it.
    (void)asked.wait_for(50ms);
    m_factory.release();

    const auto [factory_done, adapters] = asked.get();
    EXPECT_TRUE(factory_done);
    ASSERT_EQ(adapters.size(), 1U);
    EXPECT_EQ(adapters.front()->entries().size(), 1U);
}

// Each camera has one node, so plugging and unplugging give one event each: with the first scan, 1
// + 1 + 1 = 3 enumerations. A higher count would mean that an event was handled twice.
TEST_F(DiscoveryTest, AddAndRemoveEventsLeadToOneScanEach)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    start();
    EXPECT_EQ(m_udev.enumerations(), 1U);

    const auto second = add_camera(maker_camera("Cam", "2", {{"/dev/video2"}}), true);
    ASSERT_TRUE(eventually([&] { return listed_ids().size() == 2; }, k_discovery_eventually));
    m_udev.unplug(second);
    ASSERT_TRUE(eventually([&] { return listed_ids().size() == 1; }, k_discovery_eventually));

    EXPECT_EQ(m_udev.enumerations(), 3U);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"Cam (1)"}));
}

// Once stop() has returned no monitor is open, so the event of the camera plugged in afterwards is
// queued nowhere and the count stays at the first scan's.
TEST_F(DiscoveryTest, StopEndsTheThreadAndItsMonitor)
{
    start();
    m_enumerator.stop();
    EXPECT_EQ(m_udev.open_monitors(), 0U);
    // Events after the stop reach nobody.
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}), true);
    EXPECT_EQ(m_udev.enumerations(), 1U);
}

// A scan must make references for new cameras only. The first camera's pointer has to stay the
// same, or clients holding it would be left with one that is no longer listed.
TEST_F(DiscoveryTest, SecondCameraIsMadeAloneAndTheFirstKeepsItsReference)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    start();
    const auto first = listed_reference("Cam (1)");
    ASSERT_NE(first, nullptr);

    add_camera(maker_camera("Cam", "2", {{"/dev/video2"}}), true);
    ASSERT_TRUE(eventually([&] { return listed_ids().size() == 2; }, k_discovery_eventually));

    const auto calls = m_factory.calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[1].device_node, "/dev/video2");
    EXPECT_EQ(listed_reference("Cam (1)"), first);
}

// The camera keeps its id but moves from /dev/video0 to /dev/video1. The second scan has to
// replace the lost reference and the node, and the third must leave the new one alone: two factory
// calls in all.
TEST_F(DiscoveryTest, ReplugWithAMissedRemovalRemakesTheLostReferenceOnce)
{
    const auto usb = add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    start();
    // Holding the old reference keeps its address in use, so the later comparison cannot be misled
    // by a new object at the same place.
    const auto before = listed_reference("Cam (1)");
    ASSERT_NE(before, nullptr);
    before->notify_device_lost();

    // The removal event never came; the camera is back at the next node.
    m_udev.remove_device(usb);
    add_camera(maker_camera("Cam", "1", {{"/dev/video1"}}), true);
    wait_for_scans(2);
    m_udev.emit("change", "/dev/video1");
    wait_for_scans(3);

    const auto after = listed_reference("Cam (1)");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_FALSE(after->is_lost());
    EXPECT_EQ(listed_nodes(), (std::vector<std::string>{"/dev/video1"}));
    EXPECT_EQ(m_factory.count(), 2U);
}

// Here the id and the node both stay the same, so the lost mark is the only sign that the entry is
// stale. A scan that compared only those two would keep the dead reference.
TEST_F(DiscoveryTest, LostReferenceAtTheSameNodeIsRemadeOnce)
{
    add_camera(maker_camera("Cam", "1", {{"/dev/video0"}}));
    start();
    const auto before = listed_reference("Cam (1)");
    ASSERT_NE(before, nullptr);
    before->notify_device_lost();

    // The tree is untouched; the event only sets off a scan.
    m_udev.emit("add", "/dev/video0");
    wait_for_scans(2);
    m_udev.emit("change", "/dev/video0");
    wait_for_scans(3);

    EXPECT_NE(listed_reference("Cam (1)"), before);
    EXPECT_EQ(m_factory.count(), 2U);
}

} // namespace
