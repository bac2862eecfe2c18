// One user may hold only so many connections, and the service serves only so
// many at once: a connection past a bound is closed at once, before
// anything is made for it, with one warning naming the user and the bound;
// the user is served again once one of its connections ended. Past the
// total, a user holding only a few is still served, up to the maximum. A
// storm of refused connects adds only a few log lines, and every refusal is
// counted in one of them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/logger_table.h"
#include "gds_helper/shared_object_access.h"
#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/connection_bounds.h"
#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/server/rpc_server.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/patient_connect.h"

#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::server::service::service_instance;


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
    std::size_t admitted;    // connections of this process's user served before the refusal
    const char* reason;      // the warning's text after "(uid U, pid P): "
};

const bound_case k_bound_cases[] = {
    {"per_user", {2, 8, 8, 16}, 2, "it holds 2 connections already, the most one user may hold."},
    {"total", {8, 3, 3, 16}, 3,
     "the service serves 3 connections, its total of 3 or more, and the user holds 3 already, the most one user "
     "may hold past the total."},
    {"maximum", {8, 3, 8, 5}, 5, "the service serves 5 connections already, the most it serves at once."},
    {"shipped_bounds", {}, ipc_rpc::k_max_connections_per_user,
     "it holds 128 connections already, the most one user may hold."},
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
        const auto warning = fmt::format("warning Refused a connection of user '{}' (uid {}, pid {}): {}",
                                         own_user_name(), ::geteuid(), ::getpid(), param.reason);
        check.expect(test_support::eventually([&] { return logs.default_count(warning) == 1; }),
                     "one warning naming the user and the bound");
        check.expect(logs.default_containing("Refused") == 1, "no other refusal");
        const auto made = shm_entries_with(id.service_name).size();
        check.expect(made == param.admitted * 6,
                     fmt::format("nothing made for the refused connection ({} objects)", made));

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

// A process of another user that connects and hangs up when told to, so the
// test decides the order of every user's connections.
class bounded_user {
public:
    bounded_user(uid_t uid, std::string path)
        : m_process([this, uid, path = std::move(path)] { return serve_commands(uid, path); })
    {
    }

    std::size_t connect_times(std::size_t count)
    {
        std::size_t served = 0;
        for (std::size_t i = 0; i < count; ++i)
            served += connects() ? 1 : 0;
        return served;
    }
    // True when the service greeted the new connection, which is then held.
    bool connects() { return ask('c') == '+'; }
    bool hang_up_one() { return ask('h') == '+'; }
    bool end()
    {
        m_commands.put('e');
        return m_process.wait() == 0;
    }

private:
    std::optional<char> ask(char command)
    {
        if (!m_commands.put(command))
            return std::nullopt;
        return m_answers.get();
    }

    int serve_commands(uid_t uid, const std::string& path)
    {
        if (!become_bounded_user(uid))
            return 90;
        std::vector<std::unique_ptr<raw_peer>> held;
        for (;;) {
            const auto command = m_commands.get(std::chrono::seconds(120));
            if (!command || *command == 'e')
                return command ? 0 : 1;
            bool done = false;
            if (*command == 'c') {
                auto peer = greeted_peer(path);
                done = peer != nullptr;
                if (done)
                    held.push_back(std::move(peer));
            } else if (*command == 'h' && !held.empty()) {
                held.pop_back();
                done = true;
            }
            if (!m_answers.put(done ? '+' : '-'))
                return 2;
        }
    }

    byte_pipe m_commands;   // from the test
    byte_pipe m_answers;    // to the test
    test_support::child_process m_process;   // last: forked once the pipes exist
};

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
        auto server = service_instance::create({per_user, 16, 16, 32});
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

// The users who filled the total keep no other user out: past the total, a
// user holding fewer than its share is served, up to the maximum.
TEST(ServerConnectionBoundsPastTotal, FiveUsersEachOtherUserGetsItsShareUntilTheMaximum)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the five users are other users, which only root can become";
    test_support::child_process outer([] {
        child_checks check;
        captured_logs logs;
        temp_dir dir;
        ::chmod(dir.path().c_str(), 0711);
        const auto id = make_test_id(dir);
        constexpr ipc_rpc::connection_bounds bounds{4, 6, 2, 9};
        std::vector<std::unique_ptr<bounded_user>> users;
        for (uid_t uid = 4271; uid <= 4275; ++uid)
            users.push_back(std::make_unique<bounded_user>(uid, id.socket_path));
        bounded_user& a = *users[0];
        bounded_user& b = *users[1];
        bounded_user& c = *users[2];
        bounded_user& d = *users[3];
        bounded_user& e = *users[4];
        service_state state;
        // Every refusal's first line only: no summary, no second line.
        auto server = service_instance::create(bounds, std::chrono::hours(1));
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();

        check.expect(a.connect_times(4) == 4, "A is served up to its bound");
        check.expect(!a.connects(), "A is refused at its bound");
        check.expect(b.connect_times(2) == 2, "B is served; the service now serves its total of 6");
        check.expect(!b.connects(), "B, holding its share, is refused past the total");
        check.expect(c.connect_times(2) == 2, "C, holding nothing, gets its share past the total");
        check.expect(!c.connects(), "C is refused once it holds its share");
        check.expect(d.connects(), "D gets the last connection below the maximum");
        check.expect(!d.connects(), "D is refused at the maximum");
        check.expect(!e.connects(), "E, holding nothing, is refused at the maximum");

        check.expect(a.hang_up_one(), "A hangs up one");
        check.expect(test_support::eventually([&] { return e.connects(); }, test_support::k_process_wait),
                     "E is served once the service is below its maximum");
        check.expect(!e.connects(), "E is refused again at the maximum");

        const auto refusals = [&](uid_t uid, std::string_view reason) {
            return logs.default_containing(fmt::format("(uid {}, pid ", uid)) == 1
                   && logs.default_containing(reason) >= 1;
        };
        check.expect(refusals(4271, "the most one user may hold."), "A's refusal names the per-user bound");
        check.expect(refusals(4272, "its total of 6 or more, and the user holds 2 already"),
                     "B's refusal names the total and B's share");
        check.expect(refusals(4273, "its total of 6 or more, and the user holds 2 already"),
                     "C's refusal names the total and C's share");
        check.expect(refusals(4274, "serves 9 connections already, the most it serves at once."),
                     "D's refusal names the maximum");
        check.expect(refusals(4275, "serves 9 connections already, the most it serves at once."),
                     "E's refusal names the maximum");
        for (auto& user : users)
            check.expect(user->end(), "the user's process ends well");
        return check.verdict();
    });
    EXPECT_EQ(outer.wait(std::chrono::seconds(120)), 0);
}

// One user connecting and hanging up in a loop costs that user, not the
// others: another user's connection (the greeting, its announce and a call)
// is served in its turn, not behind every connection of the storm. The test
// asserts that it is served; how long it took is printed.
TEST(ServerConnectStorm, AnotherUserIsServedWhileOneConnectsAndHangsUpInALoop)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the two users are other users, which only root can become";
    test_support::child_process outer([] {
        child_checks check;
        captured_logs logs;
        temp_dir dir;
        ::chmod(dir.path().c_str(), 0711);
        const auto id = make_test_id(dir);
        constexpr uid_t storm_uid = 4281;
        constexpr uid_t other_uid = 4282;
        constexpr int rounds = 3;
        constexpr long warm_up_cycles = 2000;   // the storm is well under way by then
        byte_pipe go;
        byte_pipe alone_done;
        byte_pipe storming;
        byte_pipe stop;
        test_support::child_process storm([&] {
            if (!alone_done.get() || !become_bounded_user(storm_uid))
                return 90;
            // Ends on its own too, should the test's process be gone.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            long cycles = 0;
            for (;;) {
                raw_peer peer;
                if (peer.connect_to(id.socket_path) != 0)
                    return 1;
                if (++cycles == warm_up_cycles)
                    storming.put();
                if (stop.get(std::chrono::milliseconds(0)))
                    break;
                if (std::chrono::steady_clock::now() > give_up)
                    return 3;
            }
            std::fprintf(stderr, "the storm connected and hung up %ld times\n", cycles);
            return cycles >= warm_up_cycles ? 0 : 2;
        });
        test_support::child_process other([&] {
            if (!go.get() || !become_bounded_user(other_uid))
                return 90;
            // Round -1 before the storm, for comparison.
            for (int round = -1; round < rounds; ++round) {
                if (round == 0 && (!alone_done.put() || !storming.get()))
                    return 91;
                const auto begun = std::chrono::steady_clock::now();
                ipc_rpc::client::client_instance client;
                const auto connection = connect_within(client, "beside the storm", id);
                if (!connection) {
                    std::fprintf(stderr, "round %d: not connected: %s\n", round,
                                 connection.error().message().c_str());
                    return 1;
                }
                const auto echoed = ipc_rpc::client_object_handle::call_global(
                    *connection, "echo", text_bytes("served"), ipc_rpc::rpc_flags::none);
                if (!echoed || *echoed != text_bytes("served"))
                    return 2;
                const auto took =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun);
                std::fprintf(stderr, "%s, round %d: connected and called in %.1f ms\n",
                             round < 0 ? "alone" : "beside the storm", round, took.count());
            }
            return 0;
        });
        service_state state;
        auto server = service_instance::create({}, std::chrono::hours(1));
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        go.put();
        const auto served = other.wait(std::chrono::seconds(90));
        check.expect(served == 0,
                     fmt::format("the other user is served during the storm ({})", served.value_or(-1)));
        stop.put();
        check.expect(storm.wait() == 0, "the storm ran until the other user was served");
        return check.verdict();
    });
    EXPECT_EQ(outer.wait(std::chrono::seconds(120)), 0);
}

// The bounds the service ships with, as its documentation gives them, and
// what they are for: a user's share past the total applies only when the
// maximum lies above the total, and four users filling the total leave room
// for 64 more holding their share each.
TEST(ShippedConnectionBounds, AreTheDocumentedValuesAndLeaveEachUserItsShareAboveTheTotal)
{
    const ipc_rpc::connection_bounds shipped;
    EXPECT_EQ(shipped.per_user, 128u);
    EXPECT_EQ(shipped.total, 512u);
    EXPECT_EQ(shipped.per_user_past_total, 8u);
    EXPECT_EQ(shipped.maximum, 1024u);
    EXPECT_EQ(shipped.per_user, ipc_rpc::k_max_connections_per_user);
    EXPECT_EQ(shipped.total, ipc_rpc::k_max_connections);
    EXPECT_EQ(shipped.per_user_past_total, ipc_rpc::k_connections_per_user_past_total);
    EXPECT_EQ(shipped.maximum, ipc_rpc::k_max_connections_past_total);

    EXPECT_LT(shipped.per_user_past_total, shipped.per_user);
    EXPECT_LT(shipped.per_user, shipped.total);
    EXPECT_GT(shipped.maximum, shipped.total) << "the share past the total would never apply";
    EXPECT_EQ(shipped.total / shipped.per_user, 4u) << "four users fill the total";
    EXPECT_EQ((shipped.maximum - shipped.total) / shipped.per_user_past_total, 64u)
        << "64 more users get their share past the total";
}

// Every line of the default category, by its text.
class recorded_lines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return m_lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { m_lines.emplace_back(msg.payload.data(), msg.payload.size()); }
    void flush_() override {}

private:
    std::vector<std::string> m_lines;
};

std::shared_ptr<recorded_lines> record_default_lines()
{
    auto sink = std::make_shared<recorded_lines>();
    gds_helper::log::logger_table::instance().slots[gds_helper::log::k_category_default]->sinks().push_back(sink);
    return sink;
}

// The count of a summary line, or nothing when the line is no summary of the pattern.
std::optional<std::uint64_t> summary_count(const std::string& line, const std::regex& summary)
{
    std::smatch match;
    if (!std::regex_match(line, match, summary))
        return std::nullopt;
    return std::stoull(match[1].str());
}

constexpr int k_storm_connects = 20000;
constexpr auto k_storm_log_interval = std::chrono::seconds(2);

// At most: the lines in full, and per kind of line one summary for each
// interval begun since the storm began, and one more.
std::size_t most_lines(std::size_t in_full, std::size_t kinds, std::chrono::steady_clock::time_point begun)
{
    const auto intervals = (std::chrono::steady_clock::now() - begun) / k_storm_log_interval;
    return in_full + kinds * (static_cast<std::size_t>(intervals) + 2);
}

// Waits until count() is target, for as long as the count keeps growing: a
// service that works through a storm slowly, its cores shared with other
// programs, passes; one that stops counting fails after a wait that far
// without growth. A count past the target fails at once.
template <class Count>
bool reaches_while_growing(std::uint64_t target, Count count)
{
    auto last = count();
    auto deadline = std::chrono::steady_clock::now() + test_support::k_process_wait;
    while (last != target) {
        if (last > target || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const auto now = count(); now != last) {
            last = now;
            deadline = std::chrono::steady_clock::now() + test_support::k_process_wait;
        }
    }
    return true;
}

struct storm_case {
    const char* name;
    ipc_rpc::connection_bounds bounds;   // this process's user holds one connection
    const char* reason;                  // of the line in full, after "(uid U, pid P): "
    const char* summary_reason;          // of the summaries, after "s: "
};

const storm_case k_storm_cases[] = {
    {"per_user", {1, 8, 8, 16}, "it holds 1 connections already, the most one user may hold.",
     "it held 1 connections, the most one user may hold."},
    {"total", {8, 1, 1, 16},
     "the service serves 1 connections, its total of 1 or more, and the user holds 1 already, the most one user "
     "may hold past the total.",
     "the service served its total of 1 or more and the user held 1 or more, the most one user may hold past the "
     "total."},
    {"maximum", {8, 1, 8, 1}, "the service serves 1 connections already, the most it serves at once.",
     "the service served 1 connections, the most it serves at once."},
};

class RefusalStorm : public ::testing::TestWithParam<storm_case> {};

// 20 000 refused connects: one line in full, then one summary per interval
// whose counts add up to every refusal, and no other line.
TEST_P(RefusalStorm, AddsOneLineAndASummaryPerIntervalCountingEveryRefusal)
{
    const auto& param = GetParam();
    test_support::child_process child([&] {
        child_checks check;
        captured_logs logs;
        const auto recorded = record_default_lines();
        temp_dir dir;
        const auto id = make_test_id(dir);
        service_state state;
        auto server = service_instance::create(param.bounds, k_storm_log_interval);
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        const auto held = greeted_peer(id.socket_path);
        if (!check.expect(held != nullptr, "the one connection is served"))
            return check.verdict();

        const auto begun = std::chrono::steady_clock::now();
        for (int i = 0; i < k_storm_connects; ++i) {
            raw_peer peer;
            if (!check.expect(peer.connect_to(id.socket_path) == 0, "connect"))
                return check.verdict();
        }
        // Accepted in order: refused once every connect before it was.
        check.expect(refused_at_once(id.socket_path), "the last connect is refused too");
        constexpr std::uint64_t refusals = k_storm_connects + 1;

        const auto full = fmt::format("Refused a connection of user '{}' (uid {}, pid {}): {}", own_user_name(),
                                      ::geteuid(), ::getpid(), param.reason);
        const std::regex summary(fmt::format(R"(Refused (\d+) more connections of user '{}' \(uid {}\) in the last [0-9.]+ s: {})",
                                             own_user_name(), ::geteuid(), std::regex_replace(param.summary_reason, std::regex(R"([.()])"), R"(\$&)")));
        const auto accounted = [&] {
            std::uint64_t sum = 0;
            for (const auto& line : recorded->lines())
                sum += line == full ? 1 : summary_count(line, summary).value_or(0);
            return sum;
        };
        check.expect(test_support::eventually([&] { return accounted() == refusals; }, test_support::k_process_wait),
                     fmt::format("every refusal counted (found {})", accounted()));
        const auto lines = recorded->lines();
        check.expect(std::count(lines.begin(), lines.end(), full) == 1, "the first refusal in full, once");
        const auto summaries = static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return summary_count(l, summary).has_value(); }));
        check.expect(summaries >= 1, "a summary with the count");
        check.expect(lines.size() == 1 + summaries, fmt::format("no other line ({} lines)", lines.size()));
        check.expect(lines.size() <= most_lines(1, 1, begun), fmt::format("a line per interval ({})", lines.size()));
        check.expect(lines.size() <= 48, fmt::format("a few dozen lines at most ({})", lines.size()));
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(300)), 0);
}

INSTANTIATE_TEST_SUITE_P(Bounds, RefusalStorm, ::testing::ValuesIn(k_storm_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients that hang up at once, as often as they like: the service's lines
// about them (a failed greeting, the end of the connection) are held to a
// rate too, and each end is counted in one of them.
TEST(HangUpStorm, AddsAFewLinesAndCountsEveryEnd)
{
    constexpr int k_hang_ups = 2000;
    test_support::child_process child([&] {
        child_checks check;
        captured_logs logs;
        const auto recorded = record_default_lines();
        temp_dir dir;
        const auto id = make_test_id(dir);
        service_state state;
        auto server = service_instance::create({}, k_storm_log_interval);
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        const auto begun = std::chrono::steady_clock::now();
        for (int i = 0; i < k_hang_ups; ++i) {
            raw_peer peer;
            if (!check.expect(peer.connect_to(id.socket_path) == 0, "connect"))
                return check.verdict();
        }
        const std::regex summary(R"((\d+) more clients of user '.*' \(uid \d+\) disconnected in the last [0-9.]+ s\.)");
        const auto ends = [&] {
            std::uint64_t sum = 0;
            for (const auto& line : recorded->lines())
                sum += line == "Client '' disconnected." ? 1 : summary_count(line, summary).value_or(0);
            return sum;
        };
        // 2 000 connections set up and ended take a while on busy cores.
        check.expect(reaches_while_growing(k_hang_ups, ends), fmt::format("every end counted (found {})", ends()));
        const auto lines = recorded->lines();
        // Ends and failed greetings: 16 and 1 in full, then a summary of each
        // per interval, however long the storm takes to work through.
        check.expect(lines.size() <= most_lines(16 + 1, 2, begun), fmt::format("a few per interval ({})", lines.size()));
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(300)), 0);
}

} // namespace
