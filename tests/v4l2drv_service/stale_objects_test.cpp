// Shared-memory objects that a killed service and its clients left behind
// are removed by the next start, and only those.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_helper/unique_fd.h"
#include "gds_helper/uuid.h"
#include "program_fixture.h"

namespace v4l2drv_service_test {
namespace {

namespace fs = std::filesystem;

// Takes a snapshot of the file names in /dev/shm, where Linux keeps POSIX shared memory and named
// semaphores. Two snapshots compared by name show what appeared or vanished between them.
std::set<std::string> dev_shm_names()
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/dev/shm"))
        names.insert(entry.path().filename().string());
    return names;
}

// Writes one 4096-byte block of zeros, the same length that held_mapping maps, so a planted object
// can be mapped in full.
void plant(const std::string& name)
{
    std::ofstream(fs::path("/dev/shm") / name) << std::string(4096, '\0');
}

// Keeps an object mapped for as long as it lives, as a live process would.
class held_mapping {
public:
    // If the open fails, the mmap on the bad descriptor fails too, so mapped() alone tells whether
    // both steps worked.
    explicit held_mapping(const std::string& name)
        : m_fd(::open((fs::path("/dev/shm") / name).c_str(), O_RDWR | O_CLOEXEC))
    {
        m_addr = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, m_fd.get(), 0);
    }
    held_mapping(const held_mapping&) = delete;
    held_mapping& operator=(const held_mapping&) = delete;
    ~held_mapping()
    {
        if (m_addr != MAP_FAILED)
            ::munmap(m_addr, 4096);
    }
    bool mapped() const { return m_addr != MAP_FAILED; }

private:
    gds_helper::unique_fd m_fd;
    void* m_addr = MAP_FAILED;
};

// The test gathers real leftovers from a killed run, adds planted ones, and compares /dev/shm
// before and after the next start.
TEST_F(ProgramTest, ObjectsLeftByAKilledInstanceAreRemovedAtTheNextStart)
{
    const auto before = dev_shm_names();
    auto killed = start_serving({"--log-level", "2"});
    ASSERT_TRUE(m_connection);
    auto second_client = std::make_unique<ipc_rpc::client::client_instance>();
    auto second = connect(*second_client, *killed, "second");
    ASSERT_TRUE(second);
    // SIGKILL cannot be caught, so the service gets no chance to unlink anything. It is sent while
    // both clients are still connected; they are released only after the process is gone.
    killed->signal(SIGKILL);
    EXPECT_FALSE(killed->wait().has_value());
    second.reset();
    second_client.reset();
    m_connection.reset();
    m_client.reset();

    // Only names absent from the first snapshot count, which keeps objects of other programs on
    // the machine out of the check.
    std::set<std::string> left;
    for (const auto& name : dev_shm_names())
        if (!before.contains(name))
            left.insert(name);
    // Two segments and four semaphores per connection; the fixture's probes
    // of who serves the socket may have left more.
    ASSERT_GE(left.size(), 12u);

    const std::string uuid = gds_helper::make_uuid_string();
    const std::set<std::string> stale{"v4l2-device_shm-softprop_" + uuid, "sem.cam_0_semaphore_" + uuid,
                                      "cam_0_shared-mem_" + uuid};
    // These three are the "+ 3" in the count expected from the log: with 12 objects left behind,
    // the message must say 15.
    for (const auto& name : stale)
        plant(name);
    // The name follows the same pattern as a stale one, so only the live mapping sets it apart.
    const std::string held_name = "v4l2-device_shm-softprop_" + gds_helper::make_uuid_string();
    plant(held_name);
    held_mapping held(held_name);
    ASSERT_TRUE(held.mapped());
    // The name contains a familiar middle part but does not end in a UUID, so it must survive.
    const std::string unrelated = "unrelated_shm-softprop_not-a-uuid";
    plant(unrelated);

    auto restarted = start_serving({"--log-level", "2"});
    ASSERT_TRUE(m_connection) << restarted->err();
    const auto now = dev_shm_names();
    for (const auto& name : left)
        EXPECT_FALSE(now.contains(name)) << name;
    for (const auto& name : stale)
        EXPECT_FALSE(now.contains(name)) << name;
    EXPECT_TRUE(now.contains(held_name));
    EXPECT_TRUE(now.contains(unrelated));

    m_connection.reset();
    m_client.reset();
    restarted->signal(SIGTERM);
    EXPECT_EQ(restarted->wait(), 0);
    // The log file is complete once the program has ended.
    EXPECT_NE(log_text().find(fmt::format("Removed {} stale shared-memory objects of earlier runs.", left.size() + 3)),
              std::string::npos)
        << log_text();
    // The service leaves these two in place, so the test removes them itself.
    fs::remove(fs::path("/dev/shm") / held_name);
    fs::remove(fs::path("/dev/shm") / unrelated);
}

} // namespace
} // namespace v4l2drv_service_test
