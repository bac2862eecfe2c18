// What one client can do to the others: stop reading its answers, hang up
// while its method runs, close an object and open it again at once; and
// whom a client trusts as its service. Server and clients run in this
// process unless a test needs another user.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/client/server_credentials.h"
#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/impl/answer_sender.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/impl/shm_channel_handle.h"
#include "ipc_rpc/server/rpc_server.h"
#include "ipc_rpc/value_codec.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/patient_connect.h"

#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::client_object_handle;
using ipc_rpc::rpc_flags;
using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;

using connection_ptr = std::shared_ptr<ipc_rpc::rpc_connection_client>;

constexpr auto k_generous = std::chrono::seconds(30);

std::uint64_t u64_result(const std::vector<std::byte>& raw)
{
    std::uint64_t value = 0;
    ipc_rpc::value_reader reader(raw);
    return ipc_rpc::decode_value(reader, value) ? value : ~std::uint64_t{0};
}

// A client that speaks the hand-shake by hand and then only sends calls:
// it leaves its answers in its channel until it is told to read them, if
// ever; from then on a thread of its own takes them out and counts them.
class deaf_client {
public:
    explicit deaf_client(const std::string& path, const std::string& name = "deaf")
    {
        if (m_socket.connect_to(path) != 0)
            return;
        const bytes announce = m_socket.read_bytes(ipc_rpc::impl::k_service_announce_size);
        if (announce.size() != ipc_rpc::impl::k_service_announce_size)
            return;
        const auto name_at = [&](std::size_t offset) {
            return ipc_rpc::impl::read_name_field(
                std::span<const std::byte>(announce).subspan(offset, ipc_rpc::impl::k_announce_name_field));
        };
        const auto reply = ipc_rpc::impl::build_client_announce(name);
        m_socket.write_all(reply);
        m_answers.emplace(ipc_rpc::impl::shared_memory_impl::open(name_at(ipc_rpc::impl::k_announce_name_offset)));
        m_calls.emplace(ipc_rpc::impl::shared_memory_impl::open(name_at(ipc_rpc::impl::k_announce_second_name_offset)));
    }
    deaf_client(const deaf_client&) = delete;
    deaf_client& operator=(const deaf_client&) = delete;
    ~deaf_client()
    {
        if (m_answers)
            m_answers->close();
    }

    bool send_echo(std::uint64_t seq_id)
    {
        const std::array<std::byte, 8> parameters{};
        const auto block = m_calls->acquire_free_block();
        return !block.empty()
               && ipc_rpc::impl::build_call_start(block, rpc_flags::none, seq_id, 0, "echo", parameters) != 0
               && m_calls->post_block(block.data());
    }

    void start_reading()
    {
        m_reader = std::jthread([this] {
            for (;;) {
                const auto item = m_answers->wait_item();
                if (item.kind == ipc_rpc::impl::channel_item_kind::closed)
                    return;
                if (item.kind != ipc_rpc::impl::channel_item_kind::packet || item.block == nullptr)
                    continue;
                m_answers->release_block(item.block, item.size);
                ++m_answer_count;
            }
        });
    }

    bool connected() const { return m_calls.has_value(); }
    std::uint64_t answers() const { return m_answer_count.load(); }
    // True when the service hangs up on this client within the time.
    bool sees_end(std::chrono::milliseconds timeout) { return m_socket.sees_end(timeout); }

private:
    raw_peer m_socket;
    std::optional<ipc_rpc::impl::shm_channel_handle> m_answers;
    std::optional<ipc_rpc::impl::shm_channel_handle> m_calls;
    std::atomic<std::uint64_t> m_answer_count{0};
    std::jthread m_reader;   // last: stopped by closing m_answers
};

class Isolation : public ::testing::Test {
protected:
    Isolation()
    {
        server = service_instance::create();
        started = server->start(id, make_service_functions(state), false);
    }
    ~Isolation() override
    {
        state.release.open();   // no method stays blocked
        clients.clear();
        server.reset();
    }

    connection_ptr connect(const std::string& name)
    {
        auto& client = clients.emplace_back(std::make_unique<client_instance>());
        auto connection = connect_within(*client, name, id);
        return connection ? *connection : nullptr;
    }

    temp_dir dir;
    ipc_rpc::service_id id = make_test_id(dir);
    service_state state;
    std::unique_ptr<service_instance> server;
    std::error_code started;
    std::vector<std::unique_ptr<client_instance>> clients;
};

// Forty answers do not fit the sixteen blocks of the deaf client's channel.
// While they wait, another client's call that needs the shared pool (its
// connection's own threads are busy with "hold") is still answered.
TEST_F(Isolation, AClientThatNeverReadsItsAnswersDelaysNoOtherClient)
{
    ASSERT_EQ(started, std::error_code());
    deaf_client deaf(id.socket_path);
    ASSERT_TRUE(deaf.connected());
    for (std::uint64_t seq = 1; seq <= 40; ++seq)
        ASSERT_TRUE(deaf.send_echo(seq));

    const auto other = connect("other");
    ASSERT_NE(other, nullptr);
    auto held = std::async(std::launch::async,
                           [&] { return client_object_handle::call_global(other, "hold", {}, rpc_flags::none); });
    ASSERT_TRUE(test_support::eventually([&] { return state.holding.load(); }));
    for (int i = 0; i < 8; ++i) {
        auto echoed = std::async(std::launch::async, [&] {
            return client_object_handle::call_global(other, "echo", text_bytes("still served"), rpc_flags::none);
        });
        ASSERT_EQ(echoed.wait_for(k_generous), std::future_status::ready);
        const auto answer = echoed.get();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, text_bytes("still served"));
    }
    state.release.open();
    ASSERT_EQ(held.wait_for(k_generous), std::future_status::ready);
    EXPECT_TRUE(held.get().has_value());
}

// A method that blocks runs on the receive thread that read it, so the
// connection's other receive thread must take the channel over once the
// call has run past its bound, whether it slept long or calls came just
// before. Either way the client's next calls are answered meanwhile.
class BlockingMethod : public Isolation, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockingMethod, DelaysNoOtherCallOfItsClient)
{
    const bool right_after_other_calls = GetParam();
    ASSERT_EQ(started, std::error_code());
    const auto connection = connect("blocking");
    ASSERT_NE(connection, nullptr);
    const auto echo = [&] {
        return client_object_handle::call_global(connection, "echo", text_bytes("served"), rpc_flags::none);
    };
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(echo().has_value());
    if (!right_after_other_calls)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));   // every receive thread falls asleep

    auto held = std::async(std::launch::async,
                           [&] { return client_object_handle::call_global(connection, "hold", {}, rpc_flags::none); });
    ASSERT_TRUE(test_support::eventually([&] { return state.holding.load(); }));
    for (int i = 0; i < 8; ++i) {
        auto echoed = std::async(std::launch::async, echo);
        ASSERT_EQ(echoed.wait_for(k_generous), std::future_status::ready);
        const auto answer = echoed.get();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, text_bytes("served"));
    }
    state.release.open();
    ASSERT_EQ(held.wait_for(k_generous), std::future_status::ready);
    EXPECT_TRUE(held.get().has_value());
}

INSTANTIATE_TEST_SUITE_P(All, BlockingMethod, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "RightAfterOtherCalls" : "AfterAPause");
});

// Answers left unread are held only up to the queue's bound: a client that
// takes none of them is disconnected with one warning naming it, and the
// others go on.
TEST(IsolationAnswerBound, AClientThatNeverReadsItsAnswersIsDisconnectedAtTheBound)
{
    test_support::child_process child([] {
        captured_logs logs;
        temp_dir dir;
        const auto id = make_test_id(dir);
        service_state state;
        auto server = service_instance::create();
        if (server->start(id, make_service_functions(state), false))
            return 2;
        child_checks check;
        deaf_client deaf(id.socket_path);
        check.expect(deaf.connected(), "deaf client connected");
        // The announce travels over the socket, the calls over the channel:
        // a drop before the name has arrived would name nobody.
        check.expect(test_support::eventually([&] { return logs.default_containing("Client 'deaf' connected.") == 1; }),
                     "the deaf client announced itself");
        // Sending stops once the service has closed the channels.
        const std::uint64_t calls = ipc_rpc::impl::answer_sender::k_max_queued_answers + 200;
        std::uint64_t sent = 0;
        while (sent < calls && deaf.send_echo(sent + 1))
            ++sent;
        check.expect(deaf.sees_end(k_generous), "the service hung up on the deaf client");
        check.expect(test_support::eventually([&] { return logs.default_containing("Client 'deaf' disconnected.") == 1; }),
                     "disconnect logged");
        check.expect(logs.default_containing("Connection 'deaf' does not read its answers") == 1,
                     "exactly one warning naming the client");

        client_instance other_client;
        const auto other = connect_within(other_client, "other", id);
        check.expect(other.has_value(), "another client connects");
        if (other) {
            const auto echoed =
                client_object_handle::call_global(*other, "echo", text_bytes("still served"), rpc_flags::none);
            check.expect(echoed.has_value() && *echoed == text_bytes("still served"), "another client is served");
        }
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
}

// A client that reads its answers, only later than it sends its calls, is
// never given up: before its unread answers reach the bound the service takes
// no further call of it, and once it reads, every call is served. Its calls
// are enough to pass the bound, however the channels' blocks are taken.
TEST(IsolationAnswerBound, AClientThatReadsItsAnswersLateIsServedInFull)
{
    test_support::child_process child([] {
        captured_logs logs;
        temp_dir dir;
        const auto id = make_test_id(dir);
        service_state state;
        auto server = service_instance::create();
        if (server->start(id, make_service_functions(state), false))
            return 2;
        child_checks check;
        deaf_client late(id.socket_path, "late");
        if (!check.expect(late.connected(), "late reader connected"))
            return check.verdict();
        const std::uint64_t calls =
            ipc_rpc::impl::answer_sender::k_max_queued_answers + 4 * ipc_rpc::impl::k_channel_block_count;
        std::atomic<std::uint64_t> sent{0};
        std::jthread sender([&] {
            while (sent < calls && late.send_echo(sent + 1))
                ++sent;
        });
        // Held until the service takes no call for a while, or all are sent,
        // or it hung up: only the first can go on to a full answer.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int unchanged = 0;
        for (std::uint64_t before = sent; unchanged < 20 && sent < calls && std::chrono::steady_clock::now() < limit;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            unchanged = sent == before ? unchanged + 1 : 0;
            before = sent;
        }
        check.expect(sent < calls, fmt::format("the service stopped taking calls ({} of {} sent)", sent.load(), calls));
        late.start_reading();
        check.expect(test_support::eventually([&] { return late.answers() == calls; }, k_generous),
                     fmt::format("every call answered ({} of {})", late.answers(), calls));
        sender.join();
        check.expect(sent == calls, fmt::format("every call sent ({} of {})", sent.load(), calls));
        check.expect(logs.default_containing("does not read its answers") == 0, "no warning");
        check.expect(logs.default_containing("Client 'late' disconnected.") == 0, "still connected");
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0);
}

// Closing a departed client's connection waits for its method; the next
// client is greeted meanwhile.
TEST_F(Isolation, AClientLeavingWhileItsMethodRunsDelaysNoNewClientsAnnounce)
{
    ASSERT_EQ(started, std::error_code());
    const auto leaving = connect("leaving");
    ASSERT_NE(leaving, nullptr);
    auto held = std::async(std::launch::async,
                           [&] { return client_object_handle::call_global(leaving, "hold", {}, rpc_flags::none); });
    ASSERT_TRUE(test_support::eventually([&] { return state.holding.load(); }));
    clients.clear();   // hangs up; its waiting call ends with 42
    ASSERT_EQ(held.wait_for(k_generous), std::future_status::ready);
    EXPECT_FALSE(held.get().has_value());

    raw_peer next;
    ASSERT_EQ(next.connect_to(id.socket_path), 0);
    EXPECT_EQ(next.read_bytes(ipc_rpc::impl::k_service_announce_size, k_generous).size(),
              ipc_rpc::impl::k_service_announce_size);
    state.release.open();   // only now may the departed client's method end
}

// The answer to a close comes only once the object is gone, so an object
// that allows one instance at a time can be opened again at once.
TEST_F(Isolation, CloseFollowedAtOnceByAnExclusiveReopenWorks)
{
    ASSERT_EQ(started, std::error_code());
    const auto connection = connect("reopening");
    ASSERT_NE(connection, nullptr);
    std::vector<std::byte> add_parameters;
    ipc_rpc::encode_values(add_parameters, std::uint32_t{1});
    for (int round = 0; round < 200; ++round) {
        std::vector<std::byte> raw;
        ASSERT_EQ(connection->call(0, "open_exclusive", {}, rpc_flags::none, raw), std::error_code());
        const std::uint64_t object = u64_result(raw);
        ASSERT_NE(object, 0u) << "round " << round << ": the last instance was still alive";
        ASSERT_EQ(connection->call(object, "add", add_parameters, rpc_flags::none, raw), std::error_code());
        ASSERT_EQ(connection->close_handle(object, rpc_flags::none), std::error_code());
    }
}

TEST(ServerCredentials, RootAndTheOwnUserAreTrusted)
{
    EXPECT_TRUE(ipc_rpc::client::is_trusted_server_user(0, 1000));
    EXPECT_TRUE(ipc_rpc::client::is_trusted_server_user(1000, 1000));
    EXPECT_FALSE(ipc_rpc::client::is_trusted_server_user(1001, 1000));
    EXPECT_FALSE(ipc_rpc::client::is_trusted_server_user(65534, 0));
}

// Anyone may bind the path while the service is down; the client talks only
// to a service of root or of its own user.
TEST(ServerCredentials, AServiceOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root";
    temp_dir dir;
    ::chmod(dir.path().c_str(), 0777);
    const auto id = make_test_id(dir);
    byte_pipe ready;
    byte_pipe done;
    test_support::child_process impostor([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 91;
        service_state state;
        auto server = service_instance::create();
        if (server->start(id, make_service_functions(state), false))
            return 92;
        ready.put();
        return done.get(std::chrono::seconds(60)) ? 0 : 93;
    });
    ASSERT_TRUE(ready.get(k_generous).has_value());
    captured_logs logs;
    client_instance client;
    // A connect that timed out on a loaded machine is tried again: the test
    // is about the refusal. A timed-out attempt's thread has ended when it
    // returns, so the lines counted before the last attempt are all earlier
    // attempts'.
    constexpr std::string_view k_refusal = "neither root nor this process's user 0";
    const auto start = std::chrono::steady_clock::now();
    connect_result connection;
    std::size_t refusals_before = 0;
    do {
        refusals_before = logs.default_containing(k_refusal);
        connection = client.connect("careful", id, {}, nullptr, nullptr);
    } while (!connection && connection.error() == std::errc::timed_out &&
             std::chrono::steady_clock::now() - start < k_generous);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), std::make_error_code(std::errc::permission_denied))
        << connection.error().message();
    EXPECT_EQ(logs.default_containing(k_refusal) - refusals_before, 1u);
    done.put();
    EXPECT_EQ(impostor.wait(k_generous), 0);
}

} // namespace
