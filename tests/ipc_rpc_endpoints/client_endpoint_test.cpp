// The client endpoint against a stand-in service: a plain listening socket
// whose announce bytes the test writes by hand, and call channels the test
// creates as the service would. Covers the hand-shake bytes, the checks on
// what arrives over the socket and the loss of the connection.
#include "ipc_rpc/client/rpc_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/impl/executor_thread_pool.h"
#include "ipc_rpc/impl/little_endian.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/impl/shared_memory_impl.h"
#include "ipc_rpc/impl/shm_channel_handle.h"
#include "ipc_rpc/rpc_error.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/patient_connect.h"

#include "endpoint_fixtures.h"

namespace {

using ipc_rpc::client::client_instance;
using ipc_rpc::impl::load_le;
using ipc_rpc::impl::shared_memory_impl;

const std::error_code k_timed_out = std::make_error_code(std::errc::timed_out);
const std::error_code k_closed = ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed);

// Accepts clients on a thread of its own and runs the script on each, one
// after another: a client whose connect timed out on a loaded machine
// connects again and gets a run of its own. Accepting a client closes the
// socket of the one before; the last one stays open until the stand-in is
// destroyed. What a script keeps for the test is the test's once
// finished_peer() has returned.
class fake_service {
public:
    using script = std::function<void(raw_peer&)>;

    fake_service(const std::string& path, script run)
        : m_listener(path), m_thread([this, run = std::move(run)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  raw_peer next = m_listener.accept_one(k_accept_poll);
                  if (next.fd() < 0)
                      continue;
                  m_peer = std::move(next);
                  run(m_peer);
              }
          })
    {
    }
    fake_service(const fake_service&) = delete;
    fake_service& operator=(const fake_service&) = delete;

    // Stops accepting and waits for the script's run on the last client to
    // end; then the peer is the test's.
    raw_peer& finished_peer()
    {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
        return m_peer;
    }

private:
    // How often the accepting thread looks whether it is to stop.
    static constexpr std::chrono::milliseconds k_accept_poll{20};

    raw_listener m_listener;
    raw_peer m_peer;
    std::jthread m_thread;   // last: joined before the peer closes
};

// The two call channels a service makes for one client.
struct service_channels {
    std::string name = unique_service_name();
    std::shared_ptr<shared_memory_impl> down = ipc_rpc::impl::make_send_channel(name);   // service to client
    std::shared_ptr<shared_memory_impl> up = ipc_rpc::impl::make_recv_channel(name);     // client to service

    bytes announce() const { return announce_bytes(0x101, 272, down->name(), up->name()); }
};

// A stand-in that gives each client call channels of its own and sends
// their announce: a client that timed out may have opened and closed the
// channels of its run. `before` runs on the new channels first, `after` on
// the socket last.
class announcing_service {
public:
    using before_announce = std::function<void(service_channels&)>;

    explicit announcing_service(const std::string& path, before_announce before = nullptr,
                                fake_service::script after = nullptr)
        : m_service(path, [this, before = std::move(before), after = std::move(after)](raw_peer& peer) {
              m_channels = std::make_unique<service_channels>();
              if (before)
                  before(*m_channels);
              peer.write_all(m_channels->announce());
              if (after)
                  after(peer);
          })
    {
    }

    // Stops taking clients and waits for the last run; its socket and
    // channels are the test's from then on.
    raw_peer& finished_peer() { return m_service.finished_peer(); }
    service_channels& channels() { return *m_channels; }

private:
    std::unique_ptr<service_channels> m_channels;   // the last client's; outlives the stand-in's thread
    fake_service m_service;
};

// One attempt, for the stand-ins that answer wrongly or not at all: there a
// time-out can be the result.
std::expected<std::shared_ptr<ipc_rpc::rpc_connection_client>, std::error_code> connect_once(
    client_instance& client, const ipc_rpc::service_id& id)
{
    return client.connect("test-client", id, ipc_rpc::impl::object_function_table_root(), nullptr, nullptr);
}

struct announce_case {
    const char* name;
    std::string client_name;
    std::string field;   // the 128 bytes expected at offset 16
};

const announce_case k_announce_cases[] = {
    {"twenty_bytes_then_zeros", "twenty-bytes-client!", "twenty-bytes-client!" + std::string(108, '\0')},
    {"two_hundred_bytes_cut_to_the_field", std::string(100, 'a') + std::string(100, 'b'),
     std::string(100, 'a') + std::string(28, 'b')},
    {"empty", "", std::string(128, '\0')},
};

class ClientAnnounce : public ::testing::TestWithParam<announce_case> {};

TEST_P(ClientAnnounce, Is144BytesWithTheNameInA128ByteField)
{
    temp_dir dir;
    const auto id = make_test_id(dir);
    bytes received;   // from the last client
    announcing_service service(id.socket_path, nullptr, [&](raw_peer& peer) { received = peer.read_bytes(144); });

    client_instance client;
    const auto connection = connect_within(client, GetParam().client_name, id);
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    service.finished_peer();

    ASSERT_EQ(received.size(), 144u);
    EXPECT_EQ(load_le<std::uint32_t>(received.data()), 0x102u);   // type 2, flags 1
    EXPECT_EQ(load_le<std::uint32_t>(received.data() + 4), 144u);
    EXPECT_EQ(load_le<std::uint64_t>(received.data() + 8), 0u);
    EXPECT_EQ(text_of(std::span(received).subspan(16)), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(All, ClientAnnounce, ::testing::ValuesIn(k_announce_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientEndpoint, RunsItsNamedThreadsWhileConnectedAndEndsThemWithTheClient)
{
    temp_dir dir;
    const auto id = make_test_id(dir);
    announcing_service service(id.socket_path);
    {
        client_instance client;
        const auto connection = connect_within(client, "test-client", id);
        ASSERT_TRUE(connection.has_value()) << connection.error().message();
        // Each thread names itself once it runs.
        std::vector<std::string> expected{"clt-ipccon", "clt-ipc-recv"};
        for (int i = 0; i < 4; ++i)
            expected.push_back(fmt::format("clt-exec-{}", i));
        for (const auto& name : expected)
            EXPECT_TRUE(test_support::eventually([&] { return threads_named(name) == 1; })) << name;
        EXPECT_EQ(inheritable_descriptors(), std::vector<std::string>());
        // A client never hands out notification ids: only the service does.
        EXPECT_FALSE((*connection)->allocate_notification_id().has_value());
        (*connection)->release_notification_id(3);
        EXPECT_FALSE((*connection)->send_notification(3));
    }
    EXPECT_TRUE(threads_gone("clt-ipccon"));
    EXPECT_TRUE(threads_gone("clt-ipc-recv"));
    EXPECT_TRUE(threads_gone("clt-exec-0"));
}

TEST(ClientEndpoint, RunsCallsFromTheServiceOnTheGivenPool)
{
    temp_dir dir;
    const auto id = make_test_id(dir);
    announcing_service service(id.socket_path);

    std::promise<std::string> ran_on;
    const auto whoami = [&] {
        ipc_rpc::impl::object_function_table_root functions;
        functions.table()->global_functions.push_back({"whoami", [&](ipc_rpc::rpc_call_context&) {
                                                           char name[16] = {};
                                                           ::pthread_getname_np(::pthread_self(), name, sizeof(name));
                                                           ran_on.set_value(name);
                                                           return ipc_rpc::status{};
                                                       }});
        return functions;
    };
    auto pool = std::make_shared<ipc_rpc::impl::executor_thread_pool>("own-pool-", 1);
    client_instance client;
    const auto connection = connect_within(client, "pooled", id, whoami, nullptr, pool);
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    EXPECT_EQ(threads_named("clt-exec-0"), 0u);

    // The stand-in service calls the client's global function.
    service.finished_peer();
    ipc_rpc::impl::shm_channel_handle down(service.channels().down);
    const auto block = down.acquire_free_block();
    ASSERT_EQ(block.size(), 4096u);
    const auto size = ipc_rpc::impl::build_call_start(block, ipc_rpc::rpc_flags::one_way, 1, 0, "whoami", {});
    ASSERT_GT(size, 0u);
    ASSERT_TRUE(down.post_block(block.data()));
    auto name = ran_on.get_future();
    ASSERT_EQ(name.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(name.get(), "own-pool-0");
}

TEST(ClientEndpoint, NotificationsRaisedTogetherArriveInAscendingOrder)
{
    temp_dir dir;
    const auto id = make_test_id(dir);
    std::mutex mutex;
    std::vector<unsigned long> ids;
    announcing_service service(id.socket_path, [&](service_channels& channels) {
        // A client that timed out has been closed by now; the ids it got do not count.
        {
            std::lock_guard lock(mutex);
            ids.clear();
        }
        // Raised before the client reads its channel: they arrive together.
        ipc_rpc::impl::shm_channel_handle down(channels.down);
        down.notify(7);
        down.notify(3);
        down.notify(511);
    });

    client_instance client;
    const auto connection = connect_within(client, "notified", id, [&](unsigned long n) {
        std::lock_guard lock(mutex);
        ids.push_back(n);
    });
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    service.finished_peer();
    ipc_rpc::impl::shm_channel_handle down(service.channels().down);
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mutex);
        return ids.size() == 3;
    }));
    down.notify(5);
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mutex);
        return ids.size() == 4;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ids, (std::vector<unsigned long>{3, 7, 511, 5}));
}

// A stand-in service that answers with the wrong bytes, or with nothing.
// `client_gave_up` is set once the client's connect has returned: a script
// waiting for the client stops waiting then.
using bad_service_script =
    std::function<void(raw_peer&, const captured_logs&, const std::atomic<bool>& client_gave_up)>;

struct bad_service_case {
    const char* name;
    bad_service_script script;
    std::vector<std::string> logged;     // lines of the default logger, in any order
    std::error_code result;
};

const std::string k_full_a(128, 'a');
const std::string k_full_b(128, 'b');

// The same bytes as any other script would write, one after another.
bad_service_script writes(bytes data)
{
    return [data = std::move(data)](raw_peer& p, const captured_logs&, const std::atomic<bool>&) { p.write_all(data); };
}

const bad_service_case k_bad_service_cases[] = {
    {"ten_byte_read", writes(bytes(10)), {"error Packet too small: 10"}, k_timed_out},
    {"size_beyond_the_read", writes(announce_bytes(0x101, 300, "/x", "/y")),
     {"error Invalid packet size of 300 specified for packet of 272B"}, k_timed_out},
    {"client_announce_type", writes(announce_bytes(0x102, 272, "/x", "/y")),
     {"error Invalid packet received on tcp channel."}, k_timed_out},
    {"announce_of_271_bytes", writes(announce_bytes(0x101, 271, "/x", "/y")), {"error Packet too small: 271"},
     k_timed_out},
    // Hanging up before a single byte is how the service refuses a client.
    {"closes_without_announce", [](raw_peer& p, const captured_logs&, const std::atomic<bool>&) { p.close(); }, {},
     std::make_error_code(std::errc::connection_refused)},
    {"announce_split_over_two_reads",
     [](raw_peer& p, const captured_logs& logs, const std::atomic<bool>& client_gave_up) {
         const auto whole = announce_bytes(0x101, 272, "/x", "/y");
         p.write_all(std::span(whole).first(136));
         // The second half goes out only after the first was read alone.
         const auto first_read = [&] {
             return logs.has_default("error Invalid packet size of 272 specified for packet of 136B");
         };
         test_support::eventually([&] { return first_read() || client_gave_up.load(); },
                                  test_support::k_process_wait);
         if (first_read())
             p.write_all(std::span(whole).subspan(136));
     },
     {"error Invalid packet size of 272 specified for packet of 136B",
      "error Invalid packet received on tcp channel."},
     k_timed_out},
    {"channels_that_do_not_exist", writes(announce_bytes(0x101, 272, "/bep_no_down", "/bep_no_up")), {},
     std::error_code(ENOENT, std::system_category())},
    {"names_filling_their_fields", writes(announce_bytes(0x101, 272, k_full_a, k_full_b)),
     {"trace Service shared memory object name base: from_client=" + k_full_b + ", to_client=" + k_full_a},
     std::error_code(ENOENT, std::system_category())},
};

// The client reads the stand-in's bytes only during its connect time-out.
// On a loaded machine that time can run out before the client has read what
// the stand-in sent in time. A time-out where the case expects another
// result says how loaded the machine was, not how the client reads: that
// attempt is run again, as long as the bound allows. So is one whose log
// lines are missing when the stand-in got its last bytes out with less than
// half of the connect time-out left. Any other attempt decides.
constexpr auto k_bad_service_bound = test_support::k_process_wait;

std::string result_text(const connect_result& result)
{
    if (result)
        return "a connection";
    return fmt::format("{} ({}, {})", result.error().message(), result.error().category().name(),
                       result.error().value());
}

// Names the result got when it is not the one expected.
std::string connect_result_check(const connect_result& result, const std::error_code& expected)
{
    return fmt::format("connect result: got {}, expected {}", result_text(result),
                       result_text(std::unexpected(expected)));
}

class ClientBadService : public ::testing::TestWithParam<bad_service_case> {};

TEST_P(ClientBadService, GetsNoConnectionAndLogsWhatWasWrong)
{
    const auto& c = GetParam();
    test_support::child_process child([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int attempt = 1;; ++attempt) {
            child_checks check;
            captured_logs logs;
            temp_dir dir;
            const auto id = make_test_id(dir);
            std::atomic<bool> client_gave_up{false};
            std::optional<std::chrono::steady_clock::time_point> script_done;   // read after the join
            fake_service service(id.socket_path, [&](raw_peer& peer) {
                c.script(peer, logs, client_gave_up);
                if (!client_gave_up.load())
                    script_done = std::chrono::steady_clock::now();
            });
            client_instance client;
            const auto connection = connect_once(client, id);
            const auto returned = std::chrono::steady_clock::now();
            client_gave_up = true;
            service.finished_peer();

            const bool result_ok = !connection.has_value() && connection.error() == c.result;
            const bool lines_ok = std::all_of(c.logged.begin(), c.logged.end(),
                                              [&](const std::string& line) { return logs.has_default(line); });
            const bool in_good_time =
                script_done && returned - *script_done >= client_instance::k_connect_timeout / 2;
            const bool timed_out_instead = !result_ok && !connection.has_value() && connection.error() == k_timed_out;
            const bool within_bound = std::chrono::steady_clock::now() - start < k_bad_service_bound;
            if ((timed_out_instead || (!lines_ok && !in_good_time)) && within_bound) {
                std::fprintf(stderr, "attempt %d: the client's connect time ran out first; once more\n", attempt);
                continue;
            }

            check.expect(result_ok, connect_result_check(connection, c.result));
            for (const auto& line : c.logged)
                check.expect(logs.has_default(line), line);
            if (c.logged.empty())
                check.expect(logs.default_containing("error") == 0, "nothing logged");
            check.expect(threads_gone("clt-ipccon"), "comm thread ended");
            return check.verdict();
        }
    });
    EXPECT_EQ(child.wait(k_bad_service_bound + test_support::k_process_wait), 0);
}

INSTANTIATE_TEST_SUITE_P(All, ClientBadService, ::testing::ValuesIn(k_bad_service_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nobody to talk to at the socket path: the error comes at once.
enum class no_service { missing_path, nobody_listens, path_too_long };

struct no_service_case {
    const char* name;
    no_service what;
    std::error_code result;
};

const no_service_case k_no_service_cases[] = {
    {"no_socket_at_the_path", no_service::missing_path, std::error_code(ENOENT, std::system_category())},
    {"socket_nobody_listens_on", no_service::nobody_listens, std::error_code(ECONNREFUSED, std::system_category())},
    {"path_longer_than_107_bytes", no_service::path_too_long, std::make_error_code(std::errc::filename_too_long)},
};

class ClientNoService : public ::testing::TestWithParam<no_service_case> {};

TEST_P(ClientNoService, ConnectFailsWithTheSocketErrorAndLogsIt)
{
    const auto& c = GetParam();
    test_support::child_process child([&] {
        child_checks check;
        captured_logs logs;
        temp_dir dir;
        auto id = make_test_id(dir);
        std::unique_ptr<raw_listener> bound_only;
        if (c.what == no_service::nobody_listens)
            bound_only = std::make_unique<raw_listener>(id.socket_path, false);
        if (c.what == no_service::path_too_long)
            id.socket_path = (dir.path() / std::string(120, 'p')).string();

        client_instance client;
        const auto connection = connect_within(client, "test-client", id);
        check.expect(!connection.has_value() && connection.error() == c.result,
                     connect_result_check(connection, c.result));
        check.expect(logs.has_default(fmt::format("error Failed to connect to Unix-Domain-Socket at id={}. Error: "
                                                  "\"{}\" ({},{})",
                                                  id.socket_path, c.result.message(), c.result.category().name(),
                                                  c.result.value())),
                     "failure logged");
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

INSTANTIATE_TEST_SUITE_P(All, ClientNoService, ::testing::ValuesIn(k_no_service_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the trace lines of packets the client queued on its send channel.
std::size_t sent_lines(const captured_logs& logs)
{
    return logs.ipc_containing("Packet sent");
}

TEST(ClientEndpointLogs, TracesEachQueuedPacketAndEndsWaitingCallsWhenTheServiceHangsUp)
{
    test_support::child_process child([] {
        child_checks check;
        captured_logs logs;
        temp_dir dir;
        const auto id = make_test_id(dir);
        announcing_service service(id.socket_path);
        client_instance client;
        auto connection = connect_within(client, "test-client", id);
        if (!check.expect(connection.has_value(), connection ? "" : "connected: " + connection.error().message()))
            return check.verdict();
        raw_peer& service_end = service.finished_peer();
        ipc_rpc::impl::shm_channel_handle up(service.channels().up);
        check.expect(sent_lines(logs) == 0, "the announce on the socket is not traced");

        bytes result;
        check.expect(!(*connection)->call(0, "noop", {}, ipc_rpc::rpc_flags::one_way, result), "one-way call");
        auto item = up.wait_item();
        check.expect(item.kind == ipc_rpc::impl::channel_item_kind::packet, "call packet arrived");
        up.release_block(item.block, item.size);
        check.expect(logs.ipc_containing("trace clt-ipc-send, Packet sent type=call_start, id=   1, len=   96") == 1,
                     "call_start traced");

        logs.set_ipc_level(spdlog::level::debug);
        check.expect(!(*connection)->call(0, "noop", {}, ipc_rpc::rpc_flags::one_way, result), "untraced call");
        item = up.wait_item();
        up.release_block(item.block, item.size);
        check.expect(sent_lines(logs) == 1, "no trace above trace level");
        logs.set_ipc_level(spdlog::level::trace);

        // A call that waits for an answer, and the service goes away.
        std::error_code waited;
        std::jthread caller([&] { waited = (*connection)->call(0, "wait", {}, ipc_rpc::rpc_flags::none, result); });
        item = up.wait_item();
        check.expect(item.kind == ipc_rpc::impl::channel_item_kind::packet, "waiting call sent");
        up.release_block(item.block, item.size);
        service_end.close();
        caller.join();
        check.expect(waited == k_closed, "waiting call ends with 42");
        check.expect(threads_gone("clt-ipccon"), "comm thread ended");
        check.expect(threads_gone("clt-ipc-recv"), "receive thread joined");

        const std::size_t before = sent_lines(logs);
        check.expect((*connection)->call(0, "noop", {}, ipc_rpc::rpc_flags::none, result) == k_closed,
                     "later call is 42");
        ipc_rpc::client_object_handle handle(*connection, 9);
        check.expect(handle.call<std::error_code>(ipc_rpc::rpc_flags::none, "noop") == k_closed,
                     "later handle call is 42");
        check.expect(sent_lines(logs) == before, "nothing sent after the loss");
        handle.reset();   // the last release sends nothing either
        check.expect(sent_lines(logs) == before, "no close-handle after the loss");
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

} // namespace
