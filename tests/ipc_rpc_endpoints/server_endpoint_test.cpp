// The server endpoint against plain socket peers that speak the announce
// bytes by hand: what it sends, what it accepts, how it treats what is
// already at its socket path, and what a leaving client leaves behind.
#include "ipc_rpc/server/rpc_server.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/shared_object_access.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/impl/executor_thread_pool.h"
#include "ipc_rpc/impl/little_endian.h"
#include "ipc_rpc/server/impl/server_connection.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/patient_connect.h"

#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::impl::load_le;
using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;

// A name field: its text up to the first NUL, and whether every byte after
// that NUL is zero as well.
struct name_field {
    std::string text;
    bool terminated_and_padded = false;
};

// The field is 128 bytes long and the packet must reach to offset + 128, as nothing here checks
// its size. For "ab" the first loop stops at offset + 2 and the second checks the remaining 126
// bytes. A field with no NUL yields 128 characters and a false flag.
name_field read_field(const bytes& packet, std::size_t offset)
{
    name_field field;
    std::size_t i = offset;
    while (i < offset + 128 && packet[i] != std::byte{0})
        field.text.push_back(static_cast<char>(packet[i++]));
    // Stopping before the end of the field means that a NUL was found; reaching the end means that
    // there was none.
    field.terminated_and_padded = i < offset + 128;
    for (; i < offset + 128; ++i)
        field.terminated_and_padded = field.terminated_and_padded && packet[i] == std::byte{0};
    return field;
}

// The server is created with the fixture but listens only after start(), so a test can first
// change the id or put something at the socket path. Each test works in a temporary directory of
// its own.
class ServerEndpoint : public ::testing::Test {
protected:
    // The result is handed back rather than checked, because several tests expect the start to
    // fail.
    std::error_code start() { return server->start(id, make_service_functions(state), false); }

    // Connects a plain peer and takes the service announce.
    raw_peer connect_peer(bytes* announce = nullptr)
    {
        // Once the 272 bytes are in, the server has accepted the peer and named its channels, so a
        // test may count shared memory entries straight away. The checks are EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        raw_peer peer;
        EXPECT_EQ(peer.connect_to(id.socket_path), 0);
        auto received = peer.read_bytes(272);
        EXPECT_EQ(received.size(), 272u);
        if (announce != nullptr)
            *announce = std::move(received);
        return peer;
    }

    temp_dir dir;
    ipc_rpc::service_id id = make_test_id(dir);
    service_state state;
    std::unique_ptr<service_instance> server = service_instance::create();   // last: stops first
};

TEST_F(ServerEndpoint, ReadsUnconnectedUntilStarted)
{
    EXPECT_EQ(server->socket_path(), "unconnected");
    EXPECT_EQ(server->service_name(), "unconnected");
    ASSERT_EQ(start(), std::error_code());
    EXPECT_EQ(server->socket_path(), id.socket_path);
    EXPECT_EQ(server->service_name(), id.service_name);
}

TEST_F(ServerEndpoint, AnnounceIs272BytesNamingBothChannelsOfTheClient)
{
    ASSERT_EQ(start(), std::error_code());
    bytes announce;
    raw_peer peer = connect_peer(&announce);
    ASSERT_EQ(announce.size(), 272u);

    // The layout is a 32-bit type at 0, a 32-bit size at 4, a 64-bit field at 8, then two 128-byte
    // names at 16 and 144, which ends at 144 + 128 = 272.
    EXPECT_EQ(load_le<std::uint32_t>(announce.data()), 0x101u);
    EXPECT_EQ(load_le<std::uint32_t>(announce.data() + 4), 272u);
    EXPECT_EQ(load_le<std::uint64_t>(announce.data() + 8), 0u);
    const auto to_client = read_field(announce, 16);
    const auto from_client = read_field(announce, 144);
    EXPECT_TRUE(to_client.terminated_and_padded);
    EXPECT_TRUE(from_client.terminated_and_padded);
    // rfind with position 0 can match only at the very start, so this is a prefix test; what
    // follows the prefix is left open.
    EXPECT_EQ(to_client.text.rfind("/" + id.service_name + "_send_", 0), 0u) << to_client.text;
    EXPECT_EQ(from_client.text.rfind("/" + id.service_name + "_recv_", 0), 0u) << from_client.text;
    EXPECT_TRUE(shm_exists(to_client.text));
    EXPECT_TRUE(shm_exists(from_client.text));
}

TEST_F(ServerEndpoint, ListeningAndAcceptedSocketsAreClosedOnExec)
{
    ASSERT_EQ(start(), std::error_code());
    // The peer stays in scope through the next check, so that the accepted socket is open while
    // the descriptors are listed.
    raw_peer peer = connect_peer();
    EXPECT_EQ(inheritable_descriptors(), std::vector<std::string>());
}

TEST_F(ServerEndpoint, SocketFileIsReadAndWritableByOwnerAndGroupOnly)
{
    ASSERT_EQ(start(), std::error_code());
    struct stat st{};
    ASSERT_EQ(::lstat(id.socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 keeps the set-id and sticky bits too, so they must be clear as well as the
    // permissions for others.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, gds_helper::shared_object_group());
}

TEST_F(ServerEndpoint, ClientThatHangsUpLeavesNothingInDevShmAndTheServerServesOn)
{
    ASSERT_EQ(start(), std::error_code());
    {
        raw_peer peer = connect_peer();
        // Two segments and their four semaphores.
        EXPECT_EQ(shm_entries_with(id.service_name).size(), 6u);
        peer.close();
        // The server learns of the hang-up in its own time, so the removal is polled for rather
        // than checked at once.
        EXPECT_TRUE(test_support::eventually([&] { return shm_entries_with(id.service_name).empty(); }));
    }
    raw_peer next = connect_peer();
    // Six again, not twelve: the new client has its own set and nothing of the first one has come
    // back.
    EXPECT_EQ(shm_entries_with(id.service_name).size(), 6u);
}

TEST_F(ServerEndpoint, DestroyingItClosesEveryConnectionAndRemovesTheSocketFile)
{
    ASSERT_EQ(start(), std::error_code());
    raw_peer first = connect_peer();
    raw_peer second = connect_peer();
    // Two connections with six entries each.
    ASSERT_EQ(shm_entries_with(id.service_name).size(), 12u);

    // The entries are checked below without polling, so the destructor must have finished its
    // cleaning up by the time it returns.
    server.reset();
    EXPECT_TRUE(first.sees_end());
    EXPECT_TRUE(second.sees_end());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(id.socket_path)));
    EXPECT_TRUE(shm_entries_with(id.service_name).empty());
}

TEST_F(ServerEndpoint, LeavesASocketFileInPlaceThatIsNoLongerItsOwn)
{
    ASSERT_EQ(start(), std::error_code());
    // Unlinking frees the path while the server still listens on its now nameless socket, so
    // another listener can bind a new file at the same path.
    ASSERT_EQ(::unlink(id.socket_path.c_str()), 0);
    raw_listener successor(id.socket_path);
    ASSERT_TRUE(successor.ok());

    server.reset();
    raw_peer peer;
    // Connecting needs both the file and a listener behind it. Had the server removed whatever
    // lies at its path, this would fail.
    EXPECT_EQ(peer.connect_to(id.socket_path), 0);   // the successor still answers there
}

TEST_F(ServerEndpoint, SecondServerOnThePathOfARunningOneFailsAndTheFirstServesOn)
{
    ASSERT_EQ(start(), std::error_code());
    service_state other_state;
    auto other = service_instance::create();
    // The path is held by a different server object, hence EADDRINUSE; a second start of the same
    // object gives another error, as the next test shows.
    EXPECT_EQ(other->start(id, make_service_functions(other_state), false),
              std::error_code(EADDRINUSE, std::system_category()));
    other.reset();

    // The second one's probe was a client too; its channels go once it has hung up.
    raw_peer peer = connect_peer();
    // Until the probe's channels are gone the count can be twelve; it must settle at the six of
    // this peer.
    EXPECT_TRUE(test_support::eventually([&] { return shm_entries_with(id.service_name).size() == 6; }));
}

TEST_F(ServerEndpoint, StartingTwiceIsRefused)
{
    ASSERT_EQ(start(), std::error_code());
    EXPECT_EQ(start(), std::make_error_code(std::errc::device_or_resource_busy));
    // The refused call must not have disturbed the first start; the checks are those inside
    // connect_peer.
    connect_peer();
}

TEST_F(ServerEndpoint, SocketPathLongerThan107BytesIsRefused)
{
    // The file name alone has 120 characters, so the path is too long for a Linux socket address
    // wherever the temporary directory lies. It is still short enough for an ordinary file name,
    // so the limit met here is the one for sockets.
    id.socket_path = (dir.path() / std::string(120, 'p')).string();
    EXPECT_EQ(start(), std::make_error_code(std::errc::filename_too_long));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(id.socket_path)));
}

// What may already be at the socket path when the service starts.
enum class existing { stale_socket, live_socket, regular_file, directory, symlink_to_file, dangling_symlink };

struct existing_case {
    const char* name;
    existing what;
    bool starts;
};

const existing_case k_existing_cases[] = {
    {"stale_socket_of_a_crashed_run", existing::stale_socket, true},
    {"socket_a_service_answers_on", existing::live_socket, false},
    {"regular_file", existing::regular_file, false},
    {"directory", existing::directory, false},
    {"symlink_to_a_file", existing::symlink_to_file, false},
    {"dangling_symlink", existing::dangling_symlink, false},
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ServerExistingPath : public ServerEndpoint, public ::testing::WithParamInterface<existing_case> {};

TEST_P(ServerExistingPath, IsReplacedOnlyWhenItIsASocketNobodyAnswersOn)
{
    // For the dangling link this path is never created.
    const auto target = dir.path() / "target";
    // Declared outside the switch so that a live listener is still answering when start() runs.
    std::unique_ptr<raw_listener> holder;
    switch (GetParam().what) {
    case existing::stale_socket:
        holder = std::make_unique<raw_listener>(id.socket_path);
        ASSERT_TRUE(holder->ok());
        // Nobody may answer any more, but the socket file has to stay, as the lstat below
        // requires.
        holder->abandon();
        break;
    case existing::live_socket:
        holder = std::make_unique<raw_listener>(id.socket_path);
        ASSERT_TRUE(holder->ok());
        break;
    case existing::regular_file:
        std::ofstream(id.socket_path) << "keep me";
        break;
    case existing::directory:
        std::filesystem::create_directory(id.socket_path);
        break;
    case existing::symlink_to_file:
        std::ofstream(target) << "keep me";
        std::filesystem::create_symlink(target, id.socket_path);
        break;
    case existing::dangling_symlink:
        std::filesystem::create_symlink(target, id.socket_path);
        break;
    }
    struct stat before{};
    // lstat looks at a link itself, not at what it points to, and so also succeeds for the
    // dangling one.
    ASSERT_EQ(::lstat(id.socket_path.c_str(), &before), 0);

    const auto ec = start();
    if (GetParam().starts) {
        ASSERT_EQ(ec, std::error_code());
        connect_peer();
        // The stale file has been replaced here, so the comparisons below do not apply.
        return;
    }
    EXPECT_EQ(ec, std::error_code(EADDRINUSE, std::system_category()));
    struct stat after{};
    ASSERT_EQ(::lstat(id.socket_path.c_str(), &after), 0);
    // Inode and mode together show that the entry was left alone, and not removed and made anew or
    // given other permissions.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (GetParam().what == existing::regular_file || GetParam().what == existing::symlink_to_file) {
        // For the link the target is read directly, which shows that nothing was written or
        // truncated through the link.
        std::ifstream kept(GetParam().what == existing::regular_file ? std::filesystem::path(id.socket_path) : target);
        std::string text;
        std::getline(kept, text);
        EXPECT_EQ(text, "keep me");
    }
    EXPECT_TRUE(shm_entries_with(id.service_name).empty());
}

INSTANTIATE_TEST_SUITE_P(All, ServerExistingPath, ::testing::ValuesIn(k_existing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The notification ids of one connection, on a connection object of its own.
class ServerConnectionIds : public ::testing::Test {
protected:
    // The order of these members matters: the connection is built from the name, the function
    // table and the executor, so they must be declared before it, and they are then destroyed
    // after it.
    ipc_rpc::impl::executor_thread_pool executor{"", 0};
    ipc_rpc::impl::object_function_table_root functions;
    std::string name = unique_service_name();
    std::shared_ptr<ipc_rpc::server::impl::server_connection> connection =
        ipc_rpc::server::impl::server_connection::create(name, functions, executor);
};

TEST_F(ServerConnectionIds, HandsOutEachOf512IdsOnceLowestFirst)
{
    for (std::uint64_t expected = 0; expected < 512; ++expected) {
        const auto id = connection->allocate_notification_id();
        ASSERT_TRUE(id.has_value());
        ASSERT_EQ(*id, expected);
    }
    // Ids 0 to 511 are all taken, so the next request comes back empty instead of reusing one.
    EXPECT_FALSE(connection->allocate_notification_id().has_value());

    connection->release_notification_id(7);
    connection->release_notification_id(3);
    connection->release_notification_id(600);   // no such id: ignored
    // 7 was released before 3, yet 3 comes out first: the lowest free id wins, not the one
    // released earliest. After 7 the table is full again, which shows that releasing 600 added
    // nothing.
    EXPECT_EQ(connection->allocate_notification_id(), std::optional<std::uint64_t>(3));
    EXPECT_EQ(connection->allocate_notification_id(), std::optional<std::uint64_t>(7));
    EXPECT_FALSE(connection->allocate_notification_id().has_value());
}

TEST_F(ServerConnectionIds, SendingFailsOnceTheChannelsAreClosedAndTheyAreRemovedWithIt)
{
    // No client is attached in this test; sending needs only open channels.
    EXPECT_TRUE(connection->send_notification(5));
    connection->close_channels();
    EXPECT_FALSE(connection->send_notification(5));
    // Closing the channels stops the sending but leaves their names in place; they are gone once
    // the connection is closed and released.
    EXPECT_EQ(shm_entries_with(name).size(), 6u);
    connection->close();
    connection.reset();
    EXPECT_TRUE(shm_entries_with(name).empty());
}

// Cases whose log lines are the behaviour run in a child with its own logger table.
int run_logged_server(const std::function<int(service_instance&, const ipc_rpc::service_id&, captured_logs&)>& body)
{
    // Made before the server, so that it captures from the first line on and, being destroyed
    // last, outlives the server that logs into it.
    captured_logs logs;
    temp_dir dir;
    const auto id = make_test_id(dir);
    service_state state;
    auto server = service_instance::create();
    // A failed start ends the child with 2, so the parent, which expects 0, fails without running
    // the body.
    if (server->start(id, make_service_functions(state), false))
        return 2;
    return body(*server, id, logs);
}

bool logged(const captured_logs& logs, std::string_view line)
{
    // The server logs on its own schedule, after the peer's write has returned, so the line is
    // polled for.
    return test_support::eventually([&] { return logs.has_default(line); });
}

TEST(ServerEndpointLogs, TenByteWriteIsLoggedAndTheConnectionServesOn)
{
    test_support::child_process child([] {
        return run_logged_server([](service_instance&, const ipc_rpc::service_id& id, captured_logs& logs) {
            child_checks check;
            raw_peer peer;
            check.expect(peer.connect_to(id.socket_path) == 0, "connect");
            check.expect(peer.read_bytes(272).size() == 272, "announce");
            check.expect(peer.write_all(bytes(10)), "write 10 bytes");
            // Waiting here means that the short write has been dealt with before the announce goes
            // out on the same connection.
            check.expect(logged(logs, "error receive_packet failed with: Packet too small (10 bytes)"),
                         "packet too small logged");
            check.expect(peer.write_all(client_announce_bytes("after-ten")), "write announce");
            check.expect(logged(logs, "info Client 'after-ten' connected."), "name set after the short write");
            peer.close();
            check.expect(logged(logs, "info Client 'after-ten' disconnected."), "disconnect logged");
            return check.verdict();
        });
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

TEST(ServerEndpointLogs, ClientAnnounceNeedsAll144BytesForItsName)
{
    struct announce_case {
        const char* what;
        std::string name;
        std::size_t length;
        const char* header_error;   // logged when the name cannot be read
        std::string shown;
    };
    const std::string long_name(200, 'n');
    // A client announce is a 16-byte header and a 128-byte name, 144 in all. One byte less and the
    // name is not read at all, so the client shows up with an empty one. The 200-character name
    // fills the field without a NUL and is cut at 128; in the 300-byte packet the bytes after the
    // field are ignored.
    const announce_case cases[] = {
        {"143 bytes", "cut-short", 143, "error Failed to find call header.", ""},
        {"144 bytes", "named-144", 144, nullptr, "named-144"},
        {"name filling the field", long_name, 144, nullptr, long_name.substr(0, 128)},
        {"longer packet", "roomy", 300, nullptr, "roomy"},
    };
    test_support::child_process child([&] {
        return run_logged_server([&](service_instance&, const ipc_rpc::service_id& id, captured_logs& logs) {
            child_checks check;
            // Keeps every connection open until all the cases have run.
            std::vector<raw_peer> peers;
            for (const auto& c : cases) {
                // The reference is used only within this round, since a later emplace_back may
                // move the elements.
                raw_peer& peer = peers.emplace_back();
                check.expect(peer.connect_to(id.socket_path) == 0 && peer.read_bytes(272).size() == 272, c.what);
                check.expect(peer.write_all(client_announce_bytes(c.name, c.length)), c.what);
                check.expect(logged(logs, fmt::format("info Client '{}' connected.", c.shown)), c.what);
                // Counted without polling, so the error must be logged before the connected line
                // that was awaited above.
                if (c.header_error != nullptr)
                    check.expect(logs.default_count(c.header_error) == 1, c.what);
            }
            // Each case's connected line has been seen by now, so a further error from the other
            // three would already be in the count.
            check.expect(logs.default_count("error Failed to find call header.") == 1, "only the short one failed");
            return check.verdict();
        });
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

TEST(ServerEndpointLogs, OtherPacketTypesOnTheSocketAreIgnored)
{
    test_support::child_process child([] {
        return run_logged_server([](service_instance&, const ipc_rpc::service_id& id, captured_logs& logs) {
            child_checks check;
            raw_peer peer;
            check.expect(peer.connect_to(id.socket_path) == 0 && peer.read_bytes(272).size() == 272, "connect");
            // A well-formed announce in which only the first byte of the type is changed, so its
            // name would be readable if the type were not looked at.
            auto call_like = client_announce_bytes("not-a-name");
            call_like[0] = std::byte{4};   // call_start: belongs in a channel, not on the socket
            check.expect(peer.write_all(call_like), "write");
            peer.close();
            // The hang-up is read after the packet: once it is logged, the packet was handled.
            check.expect(logged(logs, "info Client '' disconnected."), "nameless client left");
            check.expect(logs.default_containing("not-a-name") == 0, "the other packet set no name");
            return check.verdict();
        });
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

// A name or method that a client sends reaches the log with its control
// characters escaped: a line feed cannot forge a log line of its own.
TEST(ServerEndpointLogs, ClientTextsAreLoggedWithControlCharactersEscaped)
{
    test_support::child_process child([] {
        return run_logged_server([](service_instance&, const ipc_rpc::service_id& id, captured_logs& logs) {
            child_checks check;
            raw_peer peer;
            check.expect(peer.connect_to(id.socket_path) == 0 && peer.read_bytes(272).size() == 272, "connect");
            check.expect(peer.write_all(client_announce_bytes("evil\nerror forged line")), "announce");
            check.expect(logged(logs, "info Client 'evil\\nerror forged line' connected."), "name escaped");
            // An unescaped line feed would leave these words as a line of their own. The escaped
            // line ends in the same words, so the check relies on the count comparing whole lines.
            check.expect(logs.default_count("error forged line' connected.") == 0, "no forged line");

            client_instance client;
            // A method name travels through the channels and not the socket, so this part needs a
            // real client instead of a plain peer.
            const auto connection = connect_within(client, "caller", id);
            check.expect(connection.has_value(), "client connects");
            // A failed expectation does not end the body, so the connection has to be tested again
            // before it is used.
            if (connection) {
                std::vector<std::byte> result;
                // The escape byte and the carriage return are control characters and appear in the
                // log as \x1b and \r, while the printable "[31m" between them stays as it is.
                const auto ec = (*connection)->call(0, "no\x1b[31mcolour\r", {}, ipc_rpc::rpc_flags::none, result);
                check.expect(static_cast<bool>(ec), "unknown method refused");
                // No polling here: the warning has to be in the log by the time the refused call
                // returns to the client.
                check.expect(logs.default_count("warning Failed to find global function 'no\\x1b[31mcolour\\r'.") == 1,
                             "method name escaped");
            }
            return check.verdict();
        });
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

} // namespace
