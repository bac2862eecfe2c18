// The call channels of a connection and their semaphores serve one client:
// another member of the group who watches /dev/shm and grabs every new
// object the moment it appears must get none of them, since a descriptor
// taken before a later change of owner would outlive that change.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/shared_object_access.h"
#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/server/rpc_server.h"
#include "support/child_process.h"
#include "support/shm_intruder.h"

#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::server::service::service_instance;

constexpr uid_t k_race_owner_uid = 4253;
constexpr uid_t k_race_intruder_uid = 4254;
constexpr int k_race_connects = 25;
constexpr std::uint32_t k_objects_per_connection = 6;   // two segments, four semaphores

bool become_race_owner()
{
    const gid_t group = gds_helper::shared_object_group();
    return ::setgroups(1, &group) == 0 && ::setgid(k_race_owner_uid) == 0 && ::setuid(k_race_owner_uid) == 0;
}

TEST(ServerClientObjectRace, NoOtherMemberOfTheGroupOpensAChannelWhileItIsMade)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the owner and the intruder are two other users, which only root can become";
    test_support::child_process outer([] {
        child_checks check;
        temp_dir dir;
        ::chmod(dir.path().c_str(), 0711);
        const auto id = make_test_id(dir);
        // Both forked before the server starts its threads.
        test_support::shm_intruder intruder(id.service_name, k_race_intruder_uid, gds_helper::shared_object_group());
        byte_pipe go;
        test_support::child_process owner([&] {
            if (!go.get() || !become_race_owner())
                return 90;
            for (int i = 0; i < k_race_connects; ++i) {
                raw_peer peer;
                if (peer.connect_to(id.socket_path) != 0
                    || peer.read_bytes(ipc_rpc::impl::k_service_announce_size).size()
                           != ipc_rpc::impl::k_service_announce_size)
                    return 1;
            }
            return 0;
        });
        if (!check.expect(intruder.wait_ready(), "the intruder watches /dev/shm"))
            return check.verdict();
        service_state state;
        auto server = service_instance::create();
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        go.put();
        check.expect(owner.wait() == 0, "the owner was served every time");
        const auto tally = intruder.finish();
        if (!check.expect(tally.has_value(), "the intruder reports"))
            return check.verdict();
        check.expect(tally->seen >= k_race_connects * k_objects_per_connection,
                     fmt::format("the intruder saw every object appear ({} events)", tally->seen));
        check.expect(tally->opened == 0, fmt::format("the intruder opened {} objects", tally->opened));
        return check.verdict();
    });
    EXPECT_EQ(outer.wait(std::chrono::seconds(90)), 0);
}

} // namespace
