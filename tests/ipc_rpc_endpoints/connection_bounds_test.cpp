// One user may hold only so many connections, and the service serves only so
// many at once: a connection past either bound is closed at once, before
// anything is made for it, with one warning naming the user and the bound;
// the user is served again once one of its connections ended, and every
// other user is served throughout.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/shared_object_access.h"
#include "ipc_rpc/connection_bounds.h"
#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/server/rpc_server.h"
#include "support/child_process.h"
#include "support/eventually.h"

#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::server::service::service_instance;

constexpr const char* k_per_user_text = "connections already, the most one user may hold.";
constexpr const char* k_total_text = "connections already, the most it serves at once.";

// A connection the service greeted, or nothing when it hung up instead.
std::unique_ptr<raw_peer> greeted_peer(const std::string& path)
{
    auto peer = std::make_unique<raw_peer>();
    if (peer->connect_to(path) != 0)
        return nullptr;
    const auto announce = peer->read_bytes(ipc_rpc::impl::k_service_announce_size, test_support::k_process_wait);
    return announce.size() == ipc_rpc::impl::k_service_announce_size ? std::move(peer) : nullptr;
}

// True when the service closes a new connection without greeting it.
bool refused_at_once(const std::string& path)
{
    raw_peer peer;
    return peer.connect_to(path) == 0
           && peer.read_bytes(ipc_rpc::impl::k_service_announce_size, test_support::k_process_wait).empty();
}

std::string own_user_name()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

struct bound_case {
    const char* name;
    ipc_rpc::connection_bounds bounds;
    std::size_t admitted;        // connections of this process's user served before the refusal
    const char* warning_end;     // the bound the warning names, after its number
};

const bound_case k_bound_cases[] = {
    {"per_user", {2, 8}, 2, k_per_user_text},
    {"total", {8, 3}, 3, k_total_text},
    {"shipped_bounds", {}, ipc_rpc::k_max_connections_per_user, k_per_user_text},
};

class ServerConnectionBounds : public ::testing::TestWithParam<bound_case> {};

TEST_P(ServerConnectionBounds, RefusesAtOnceWithAWarningAndServesAgainOnceOneLeft)
{
    const auto& param = GetParam();
    test_support::child_process child([&] {
        child_checks check;
        captured_logs logs;
        temp_dir dir;
        const auto id = make_test_id(dir);
        service_state state;
        auto server = service_instance::create(param.bounds);
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        std::vector<std::unique_ptr<raw_peer>> held;
        for (std::size_t i = 0; i < param.admitted; ++i) {
            held.push_back(greeted_peer(id.socket_path));
            if (!check.expect(held.back() != nullptr, fmt::format("connection {} served", i)))
                return check.verdict();
        }
        check.expect(refused_at_once(id.socket_path), "the next one is closed without a greeting");
        const std::size_t bound = param.warning_end == k_per_user_text ? param.bounds.per_user : param.bounds.total;
        const auto warning = fmt::format("warning Refused a connection of user '{}' (uid {}, pid {}): {} {}",
                                         own_user_name(), ::geteuid(), ::getpid(),
                                         param.warning_end == k_per_user_text ? "it holds" : "the service serves",
                                         bound);
        check.expect(test_support::eventually([&] { return logs.default_containing(warning) == 1; }),
                     "one warning naming the user and the bound");
        check.expect(logs.default_containing(param.warning_end) == 1, "the warning ends with the bound's meaning");
        check.expect(shm_entries_with(id.service_name).size() == param.admitted * 6,
                     "nothing made for the refused connection");

        held.pop_back();   // hangs up; the service learns of it on its own time
        check.expect(test_support::eventually([&] { return greeted_peer(id.socket_path) != nullptr; },
                                              test_support::k_process_wait),
                     "served again once one of its connections ended");
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ServerConnectionBounds, ::testing::ValuesIn(k_bound_cases),
                         [](const auto& info) { return std::string(info.param.name); });

bool become_bounded_user(uid_t uid)
{
    const gid_t group = gds_helper::shared_object_group();
    return ::setgroups(1, &group) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// The bound is per user: a user at its bound keeps no other user out.
TEST(ServerConnectionBoundsPerUser, AnotherUserIsServedWhileOneIsAtItsBound)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the two users are other users, which only root can become";
    test_support::child_process outer([] {
        child_checks check;
        captured_logs logs;
        temp_dir dir;
        ::chmod(dir.path().c_str(), 0711);
        const auto id = make_test_id(dir);
        constexpr uid_t greedy_uid = 4263;
        constexpr uid_t other_uid = 4264;
        constexpr std::size_t per_user = 3;
        byte_pipe go;
        byte_pipe greedy_done;
        byte_pipe other_done;
        test_support::child_process greedy([&] {
            if (!go.get() || !become_bounded_user(greedy_uid))
                return 90;
            std::vector<std::unique_ptr<raw_peer>> held;
            for (std::size_t i = 0; i < per_user; ++i) {
                held.push_back(greeted_peer(id.socket_path));
                if (!held.back())
                    return 1;
            }
            if (!refused_at_once(id.socket_path))
                return 2;
            greedy_done.put();
            return other_done.get() ? 0 : 3;   // holds its connections meanwhile
        });
        test_support::child_process other([&] {
            if (!greedy_done.get() || !become_bounded_user(other_uid))
                return 90;
            const bool served = greeted_peer(id.socket_path) != nullptr;
            other_done.put();
            return served ? 0 : 1;
        });
        service_state state;
        auto server = service_instance::create({per_user, 16});
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        go.put();
        check.expect(other.wait() == 0, "the other user is served");
        check.expect(greedy.wait() == 0, "the greedy user got its bound and no more");
        check.expect(logs.default_containing(fmt::format("(uid {}, pid ", greedy_uid)) == 1,
                     "one warning, naming the greedy user");
        return check.verdict();
    });
    EXPECT_EQ(outer.wait(std::chrono::seconds(90)), 0);
}

} // namespace
