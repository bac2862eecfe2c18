/*
 * Checks a registry that hands out raw addresses as handles for shared objects, and a tracker that
 * counts live objects by name. The registry cases add an object, then look it up, release it or
 * remove it, and check which entry answers; an entry does not keep its object alive, so it can
 * outlast it. The dump cases send the log to memory and compare its text. The tracker cases read
 * counts through a report rendered to a string, from a local tracker or from the process-wide
 * instance, where only the change against a baseline counts. The threaded cases check their totals
 * after every thread has joined.
 */
#include "gentl_producer/HandleMap.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gentl_producer/ObjectTracker.h"
#include "gentl_producer/TrackedObject.h"
#include "gentl_producer/api_trace.h"

namespace {

using GenTL::Producer::HandleMap;
using GenTL::Producer::IHandleTarget;

struct registry_target final : IHandleTarget {
    int tag = 0;
};

// A second interface, to show lookups test the type, not the kind.
struct registry_other_interface {
    virtual ~registry_other_interface() = default;
};
struct registry_dual_target final : IHandleTarget, registry_other_interface {};

TEST(HandleMapRegistry, AddLookupRemove)
{
    HandleMap map;
    auto object = std::make_shared<registry_target>();
    void* handle = map.add("system", object, GenTL::Producer::handle_kind_system);
    // The handle is the address of the IHandleTarget base, not of whatever type was registered, so
    // comparisons have to cast to that base first.
    EXPECT_EQ(handle, static_cast<IHandleTarget*>(object.get()));
    EXPECT_EQ(map.size(), 1u);

    const auto found = map.lookup(handle);
    EXPECT_EQ(found.object.get(), object.get());
    // The literal pins the numeric value of handle_kind_system, so renumbering the kinds fails
    // here.
    EXPECT_EQ(found.kind, 4);

    map.remove(handle);
    EXPECT_EQ(map.size(), 0u);
    // An unknown handle yields kind 0, unlike a dead entry, which keeps the kind it was added
    // with.
    const auto gone = map.lookup(handle);
    EXPECT_EQ(gone.object, nullptr);
    EXPECT_EQ(gone.kind, 0);

    map.remove(handle);  // unknown: silent
    map.remove(nullptr);
    EXPECT_EQ(map.size(), 0u);
}

TEST(HandleMapRegistry, DoubleRegistrationGivesTwoEntriesAndOneRemoveLeavesTheSecond)
{
    HandleMap map;
    auto object = std::make_shared<registry_target>();
    void* first = map.add("dev", object, GenTL::Producer::handle_kind_device);
    void* second = map.add("dev", object, GenTL::Producer::handle_kind_port);
    EXPECT_EQ(first, second);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.lookup(first).kind, GenTL::Producer::handle_kind_device);  // the first entry wins

    // Removal takes one entry per call, the earliest: the device entry goes and the port entry
    // starts to answer for the same address.
    map.remove(first);
    EXPECT_EQ(map.size(), 1u);
    const auto remaining = map.lookup(first);
    EXPECT_EQ(remaining.object.get(), object.get());
    EXPECT_EQ(remaining.kind, GenTL::Producer::handle_kind_port);
}

TEST(HandleMapRegistry, DeadEntriesAreCountedButNeverFound)
{
    HandleMap map;
    auto object = std::make_shared<registry_target>();
    void* handle = map.add("iface", object, GenTL::Producer::handle_kind_interface);
    object.reset();

    EXPECT_EQ(map.size(), 1u);
    const auto dead = map.lookup(handle);
    EXPECT_EQ(dead.object, nullptr);
    EXPECT_EQ(dead.kind, GenTL::Producer::handle_kind_interface);
    // Any live target would match IHandleTarget, so the null result comes from the object's death
    // and not from a type mismatch.
    EXPECT_EQ(map.lookup_as<IHandleTarget>(handle), nullptr);
}

TEST(HandleMapRegistry, ADeadEntryNeverShadowsALiveOneAtTheSameAddress)
{
    // An aliasing reference whose owner dies gives a dead entry at the live
    // object's address, as when an object is built where a released one lived.
    HandleMap map;
    auto live = std::make_shared<registry_target>();
    auto released_owner = std::make_shared<int>(0);
    std::shared_ptr<IHandleTarget> released(released_owner, live.get());
    void* handle = map.add("old", released, GenTL::Producer::handle_kind_interface);
    map.add("new", live, GenTL::Producer::handle_kind_device);
    // Both owners must go: the aliasing pointer shares the count of released_owner, so the "old"
    // entry stays alive until the second reset. Neither reset touches the map, hence the size of 2
    // below.
    released.reset();
    released_owner.reset();
    ASSERT_EQ(map.size(), 2u);

    const auto found = map.lookup(handle);
    EXPECT_EQ(found.object.get(), live.get());
    EXPECT_EQ(found.kind, GenTL::Producer::handle_kind_device);
    EXPECT_EQ(map.lookup_as<registry_target>(handle).get(), live.get());

    // The next registration drops the dead entry.
    auto other = std::make_shared<registry_target>();
    // Without pruning the size would be 3: "old" is dropped, "new" stays and "other" joins, which
    // makes 2.
    map.add("other", other, GenTL::Producer::handle_kind_event);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.lookup(handle).object.get(), live.get());
}

TEST(HandleMapRegistry, LookupAsTestsTheTypeNotTheKind)
{
    HandleMap map;
    auto dual = std::make_shared<registry_dual_target>();
    auto plain = std::make_shared<registry_target>();
    void* dual_handle = map.add("dual", dual, GenTL::Producer::handle_kind_device);
    void* plain_handle = map.add("plain", plain, GenTL::Producer::handle_kind_device);

    // The second base is a separate subobject of dual, so the expected pointer needs its own cast
    // and cannot be compared with the handle. Both entries have the device kind, yet only dual
    // gives a result.
    EXPECT_EQ(map.lookup_as<registry_other_interface>(dual_handle).get(),
              static_cast<registry_other_interface*>(dual.get()));
    EXPECT_EQ(map.lookup_as<registry_other_interface>(plain_handle), nullptr);
    EXPECT_EQ(map.lookup_as<registry_target>(plain_handle).get(), plain.get());
}

// Captures what the registry logs in a 16-message ring, which drops the oldest once full; the
// longest listing here takes 3. TearDown uninstalls the logger so that later tests do not write to
// this sink.
class HandleMapDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        auto logger = std::make_shared<spdlog::logger>("handle_map_dump_test", m_sink);
        // A new logger starts at info level; trace lets everything through, so an empty capture
        // really means nothing was logged.
        logger->set_level(spdlog::level::trace);
        GenTL::install_loggers(logger, nullptr);
    }
    void TearDown() override { GenTL::install_loggers(nullptr, nullptr); }
    std::vector<std::string> lines() { return m_sink->last_formatted(); }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

TEST_F(HandleMapDump, EmptyRegistryCountsZeroAndLogsNothing)
{
    HandleMap map;
    EXPECT_EQ(map.dump(), 0u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(HandleMapDump, ListsLiveAndDeadEntries)
{
    // Keeps only level and text, since a time stamp would make an exact comparison impossible.
    m_sink->set_pattern("%l|%v");
    HandleMap map;
    auto alive = std::make_shared<registry_target>();
    auto dead = std::make_shared<registry_target>();
    map.add("system", alive, GenTL::Producer::handle_kind_system);
    map.add("cam0_remotePortId", dead, GenTL::Producer::handle_kind_port);
    dead.reset();

    // Dead entries count too. The log is one header and then one line per entry in order of
    // registration, with an address only for the live one.
    EXPECT_EQ(map.dump(), 2u);
    const std::vector<std::string> expected{
        "warning|2 handles left alive:",
        fmt::format("warning|  system @ {}", fmt::ptr(static_cast<IHandleTarget*>(alive.get()))),
        "warning|  cam0_remotePortId (dead)",
    };
    auto got = lines();
    // The sink's formatter ends each message with a line break, which the expected strings lack.
    for (auto& line : got)
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
    EXPECT_EQ(got, expected);
}

TEST(HandleMapConcurrency, AddRemoveAndLookupFromManyThreads)
{
    HandleMap map;
    constexpr int k_threads = 4;
    constexpr int k_rounds = 300;
    auto resident = std::make_shared<registry_target>();
    void* resident_handle = map.add("resident", resident, GenTL::Producer::handle_kind_system);
    // Threads only count failures here; the assertion runs once, after the joins.
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < k_rounds; ++i) {
                // Each round's object dies at the end of the round, so an odd round, which skips
                // the removal, leaves its entry dead.
                auto own = std::make_shared<registry_target>();
                void* handle = map.add("own", own, GenTL::Producer::handle_kind_device);
                if (map.lookup_as<registry_target>(handle).get() != own.get())
                    ++misses;
                if (map.lookup(resident_handle).object.get() != resident.get())
                    ++misses;
                if (i % 2 == 0)
                    map.remove(handle);
                // Odd rounds leave a dead entry behind for the next add to prune.
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(map.lookup(resident_handle).object.get(), resident.get());
    // Dead entries left by the last odd rounds are at most one per thread.
    EXPECT_LE(map.size(), static_cast<std::size_t>(1 + k_threads));
}

// Tracker tests use their own name literals, so objects of other tests never
// count here.
constexpr const char* k_tracked_a = "tracker_test_a";
constexpr const char* k_tracked_b = "tracker_test_b";

// Renders the report into memory and returns it, with the sum in total. The stream must be closed
// before text and length are read, as they are only current after a flush or close; the buffer
// belongs to the caller and is freed once copied.
std::string tracker_report(GenTL::Producer::Util::ObjectTracker& tracker, std::size_t& total)
{
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    total = tracker.report(out);
    std::fclose(out);
    std::string report(text, length);
    std::free(text);
    return report;
}

TEST(ObjectTrackerCounts, ReportsTheSumAndEveryKeyIncludingEmptyOnes)
{
    GenTL::Producer::Util::ObjectTracker tracker;
    // Starts at a nonzero value so that the check for 0 proves the report returned it.
    std::size_t total = 99;
    EXPECT_EQ(tracker_report(tracker, total), "");
    EXPECT_EQ(total, 0u);

    int a1 = 0, a2 = 0, b1 = 0;
    tracker.add(k_tracked_a, &a1);
    tracker.add(k_tracked_a, &a2);
    tracker.add(k_tracked_b, &b1);
    tracker.remove(k_tracked_b, &b1);
    tracker.remove(k_tracked_a, &a1);  // exactly this object, the other of its type stays

    const std::string report = tracker_report(tracker, total);
    // Two adds and one removal leave 1 for the first key, one of each leaves 0 for the second, and
    // a key at 0 is still listed.
    EXPECT_EQ(total, 1u);
    EXPECT_NE(report.find("1 objects left alive\n"), std::string::npos);
    EXPECT_NE(report.find("  tracker_test_a: 1\n"), std::string::npos);
    EXPECT_NE(report.find("  tracker_test_b: 0\n"), std::string::npos);
}

struct tracked_probe final : GenTL::Producer::Util::TrackedObject {
    tracked_probe() : TrackedObject(k_tracked_b) {}
};

TEST(ObjectTrackerCounts, TrackedObjectsCountWhileTheyLive)
{
    auto& tracker = GenTL::Producer::Util::ObjectTracker::instance();
    ASSERT_TRUE(GenTL::Producer::Util::ObjectTracker::instance_alive());
    std::size_t before = 0;
    tracker_report(tracker, before);
    {
        tracked_probe first;
        tracked_probe second;
        // Copying bypasses the constructor that passes the key, so the count of 3 shows that the
        // base's copy registers the new object as well.
        tracked_probe copy(first);
        std::size_t during = 0;
        const std::string report = tracker_report(tracker, during);
        EXPECT_EQ(during, before + 3);
        EXPECT_NE(report.find("  tracker_test_b: 3\n"), std::string::npos);
    }
    std::size_t after = 0;
    tracker_report(tracker, after);
    EXPECT_EQ(after, before);
}

// Builds and destroys 4 * 200 * 3 = 2400 probes on the shared tracker; a single lost update on
// either side would leave the total off the baseline.
TEST(ObjectTrackerConcurrency, ObjectsBuiltAndDestroyedOnManyThreads)
{
    auto& tracker = GenTL::Producer::Util::ObjectTracker::instance();
    std::size_t before = 0;
    tracker_report(tracker, before);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                auto probes = std::vector<tracked_probe>(3);
                (void)probes;
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::size_t after = 0;
    tracker_report(tracker, after);
    EXPECT_EQ(after, before);
}

} // namespace
