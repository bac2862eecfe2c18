// The real client endpoint in a forked child against the real server in
// the test process: the hand-shake, global functions, object methods,
// handle release, notifications, and what the loss of either side does.
// The child is forked before the server starts any thread and waits until
// the server listens.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mman.h>
#include <semaphore.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/shared_object_access.h"
#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/server/rpc_server.h"
#include "ipc_rpc/value_codec.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/patient_connect.h"

#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::call_remote;
using ipc_rpc::client_object_handle;
using ipc_rpc::decode_call_result;
using ipc_rpc::plain_result;
using ipc_rpc::rpc_flags;
using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;

using connection_ptr = std::shared_ptr<ipc_rpc::rpc_connection_client>;
template <class T>
using result = std::expected<T, std::error_code>;

// What the client is expected to report both for a call cut off by the server's end and for a call
// made after it.
const std::error_code k_end_to_end_closed = ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed);

// call_global takes its arguments as ready-made bytes, so a test that passes a number encodes it
// here first.
bytes encoded_u64(std::uint64_t value)
{
    bytes out;
    ipc_rpc::encode_values(out, value);
    return out;
}

// Asks the server how many counter objects are alive. A failed call gives 1000 and an undecodable
// answer 1001, so a check against 0 or 1 fails in both cases instead of passing by chance.
std::uint64_t live_counters(const connection_ptr& c)
{
    const auto raw = client_object_handle::call_global(c, "live_counters", {}, rpc_flags::none);
    if (!raw)
        return 1000;
    const auto count = decode_call_result<plain_result<std::uint64_t>>(c, *raw);
    return count ? *count : 1001;
}

// Call fork_client first and start_server second. After the fork each process has its own copy of
// these members: what the test changes later does not reach the child, and the two sides talk only
// through pipes made before the fork and the connection itself.
class EndToEnd : public ::testing::Test {
protected:
    ~EndToEnd() override
    {
        // A failed test may leave "hold" running: let it end before the server waits for it.
        state.release.open();
        // The server's functions work on `state`, so the server has to end while `state` still
        // exists.
        server.reset();
        client.reset();
    }

    // Forks the client; it connects once the server listens.
    void fork_client(const std::function<int(child_checks&, const connection_ptr&)>& body)
    {
        // `body` is copied, while `this` leads to the child's own copy of the fixture as it stood
        // at the fork, with the id and the callback set by then.
        client.emplace([this, body] {
            child_checks check;
            // Blocks until start_server puts into the pipe; connecting earlier could find no
            // socket.
            if (!check.expect(ready.get().has_value(), "server ready"))
                return check.verdict();
            client_instance endpoint;
            const auto connection = connect_within(endpoint, "e2e-client", id, notification_callback);
            if (!check.expect(connection.has_value(), "connected"))
                return check.verdict();
            // A body that returns nonzero ends the child with 1. One that returns 0 leaves the
            // result to the collected checks, so a failed check need not stop the body to count.
            return body(check, *connection) == 0 ? check.verdict() : 1;
        });
    }

    // Its executor threads start here, after the fork.
    void start_server()
    {
        server = service_instance::create();
        // A failed ASSERT leaves this function but not the calling test; the put below is then
        // skipped, so the child is never told to connect.
        ASSERT_EQ(server->start(id, make_service_functions(state), false), std::error_code());
        ready.put();
    }

    // Declared before `id`, which is initialized from it, and destroyed after all the members
    // below.
    temp_dir dir;
    ipc_rpc::service_id id = make_test_id(dir);
    // The server's functions and the test body share the parent's copy, which is how a test sees
    // that "hold" is running or who has subscribed. The child's copy plays no part.
    service_state state;
    byte_pipe ready;
    std::function<void(unsigned long)> notification_callback;   // set before fork_client
    std::optional<test_support::child_process> client;
    std::unique_ptr<service_instance> server;
};

TEST_F(EndToEnd, CallsGlobalFunctionsAndObjectMethodsAndReleasesHandlesOnTheLastCopy)
{
    fork_client([](child_checks& check, const connection_ptr& c) {
        const auto echoed = client_object_handle::call_global(c, "echo", text_bytes("hello service"), rpc_flags::none);
        check.expect(echoed.has_value() && *echoed == text_bytes("hello service"), "echo");

        const auto made = client_object_handle::call_global(c, "make_counter", {}, rpc_flags::none);
        if (!check.expect(made.has_value(), "make_counter"))
            return 1;
        // The result carries a handle to an object that lives in the server, and decoding ties it
        // to this connection. An object id of 0 counts as no object.
        auto counter = decode_call_result<result<client_object_handle>>(c, *made);
        if (!check.expect(counter.has_value() && counter->object_id() != 0, "object handle"))
            return 1;
        // Comparing an expected with a plain value is true only when it holds a value, so an error
        // fails this check too.
        check.expect(counter->call<result<std::uint64_t>>(rpc_flags::none, "add", std::uint32_t{5}) == 5u, "add 5");
        // The free function is the second way to call a method. 5 + 7 = 12 also shows that the
        // object keeps its total in the server between calls.
        check.expect(call_remote<result<std::uint64_t>>(*counter, rpc_flags::none, "add", std::uint32_t{7}) == 12u,
                     "add 7");
        check.expect(counter->call<std::error_code>(rpc_flags::none, "subtract")
                         == ipc_rpc::make_error_code(ipc_rpc::rpc_error::function_not_found),
                     "unknown method");

        // Two layers of failure: the call itself succeeds, so `failed` has a value, and the
        // method's error is found by decoding that value.
        const auto failed = client_object_handle::call_global(c, "fail", {}, rpc_flags::none);
        check.expect(failed && decode_call_result<std::error_code>(c, *failed)
                                   == std::make_error_code(std::errc::invalid_argument),
                     "the method's own error keeps its category");

        const auto big = client_object_handle::call_global(c, "sized", encoded_u64(1 << 20), rpc_flags::none);
        // When the call failed, result<bytes>() holds an empty block rather than an error;
        // has_value() is then true, but the comparison with the pattern fails.
        const auto block = big ? decode_call_result<result<bytes>>(c, *big) : result<bytes>();
        check.expect(block.has_value() && *block == pattern(1 << 20, 5), "1 MiB result");

        check.expect(live_counters(c) == 1, "one counter");
        // Two handles now stand for one server object. Resetting the first must leave the count at
        // 1, and resetting the second must bring it to 0.
        client_object_handle copy = *counter;
        counter->reset();
        check.expect(live_counters(c) == 1, "the first release sends nothing");
        copy.reset();
        // Asked right after the reset without polling, so the release must have taken effect
        // before the server answers this call.
        check.expect(live_counters(c) == 0, "the last release closes the object");
        return 0;
    });
    start_server();
    EXPECT_EQ(client->wait(std::chrono::seconds(30)), 0);
}

// 100 is raised alone and keeps the child's receive thread busy while 7 and then 3 are raised.
// Delivery in the order of raising would give 100, 7, 3; the test wants 100, 3, 7.
TEST_F(EndToEnd, NotificationsRaisedTogetherArriveInAscendingOrder)
{
    byte_pipe to_parent;
    byte_pipe to_child;
    // Guards `ids` between the child's receive thread and its test body. The parent's copies of
    // both stay unused.
    std::mutex mutex;
    std::vector<unsigned long> ids;
    // Runs in the child, on its receive thread; the first id holds that
    // thread until the parent has raised the others.
    notification_callback = [&](unsigned long n) {
        {
            // Let go before the wait below, so that the body can go on polling `ids` while the
            // receive thread stands still.
            std::lock_guard lock(mutex);
            ids.push_back(n);
        }
        if (n == 100) {
            // Tells the parent that the receive thread is inside the callback, then waits until
            // the other two ids have been raised.
            to_parent.put();
            to_child.get();
        }
    };
    fork_client([&](child_checks& check, const connection_ptr& c) {
        const auto subscribed = client_object_handle::call_global(c, "subscribe", {}, rpc_flags::none);
        check.expect(subscribed.has_value(), "subscribe");
        // Raised by the parent once it has seen the subscription.
        check.expect(test_support::eventually(
                         [&] {
                             std::lock_guard lock(mutex);
                             return ids.size() == 3;
                         },
                         test_support::k_process_wait),
                     "three notifications");
        std::lock_guard lock(mutex);
        check.expect(ids == std::vector<unsigned long>{100, 3, 7}, "ascending after the first");
        return 0;
    });
    start_server();

    connection_ptr connection;
    // Assigns and tests in one step: polls until the server's side has recorded the subscription,
    // and keeps that connection for sending.
    ASSERT_TRUE(test_support::eventually([&] { return (connection = state.subscribed()) != nullptr; },
                                         test_support::k_process_wait));
    ASSERT_TRUE(connection->send_notification(100));
    // Without this wait 7 could be delivered before 3 was raised, and there would be nothing to
    // put in order.
    ASSERT_TRUE(to_parent.get().has_value());
    ASSERT_TRUE(connection->send_notification(7));
    ASSERT_TRUE(connection->send_notification(3));
    to_child.put();
    EXPECT_EQ(client->wait(std::chrono::seconds(30)), 0);
}

TEST_F(EndToEnd, ServiceThatStopsWhileACallWaitsEndsItAndEveryLaterCallWith42)
{
    fork_client([](child_checks& check, const connection_ptr& c) {
        const auto held = client_object_handle::call_global(c, "hold", {}, rpc_flags::none);
        check.expect(!held && held.error() == k_end_to_end_closed, "waiting call");
        // The connection does not come back: a new call gets the same error as the interrupted
        // one.
        const auto later = client_object_handle::call_global(c, "echo", {}, rpc_flags::none);
        check.expect(!later && later.error() == k_end_to_end_closed, "later call");
        return 0;
    });
    start_server();
    // The stop has to meet a call in progress, so the test waits until "hold" is really running in
    // the server.
    ASSERT_TRUE(test_support::eventually([&] { return state.holding.load(); }, test_support::k_process_wait));

    // The server's shutdown waits for "hold", which returns only once the
    // client has seen the end: both must run at the same time.
    std::jthread stopping([this] { server.reset(); });
    // The client must finish while "hold" is still blocked; that shows its call was ended by the
    // stop and not by the method's return.
    EXPECT_EQ(client->wait(std::chrono::seconds(30)), 0);
    state.release.open();
    // The other thread resets `server`, so it must be done before the fixture's destructor touches
    // the same pointer and before the leftovers are looked for.
    stopping.join();
    EXPECT_TRUE(shm_entries_with(id.service_name).empty());
}

TEST_F(EndToEnd, ClientKilledMidCallCostsTheServerOnlyThatConnection)
{
    fork_client([](child_checks&, const connection_ptr& c) {
        (void)client_object_handle::call_global(c, "hold", {}, rpc_flags::none);
        return 1;   // killed before this
    });
    start_server();
    ASSERT_TRUE(test_support::eventually([&] { return state.holding.load(); }, test_support::k_process_wait));
    // The shared memory objects of one connection, two segments and four semaphores. Seeing them
    // now gives the later check for none its meaning.
    EXPECT_EQ(shm_entries_with(id.service_name).size(), 6u);

    ::kill(client->pid(), SIGKILL);
    // A process ended by a signal has no exit code, hence nullopt.
    EXPECT_EQ(client->wait(), std::nullopt);
    state.release.open();   // the call it left behind may end now
    // The server learns of the death from the other process's closed socket.
    EXPECT_TRUE(test_support::eventually([&] { return shm_entries_with(id.service_name).empty(); },
                                         test_support::k_process_wait));
    // The receive thread of the dead connection must end as well, not just its shared memory
    // objects.
    EXPECT_TRUE(test_support::eventually([] { return threads_named("srv-ipc-recv") == 0; },
                                         test_support::k_process_wait));

    // A new peer that gets the whole announce shows that the server still accepts and serves.
    raw_peer next;
    ASSERT_EQ(next.connect_to(id.socket_path), 0);
    EXPECT_EQ(next.read_bytes(272).size(), 272u);
}

// Another user reaches the socket only when its file lets it in, and even
// then the service closes the connection at once.
TEST(ServerPeerCheck, RefusesAUserOutsideTheGroupEvenWhenTheSocketFileLetsItIn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root";
    // The server and the log capture live in this outer process. The stranger is forked from it
    // before the server starts threads, and results come back as exit codes.
    test_support::child_process outer([] {
        child_checks check;
        captured_logs logs;
        // Mode 0711 lets other users pass through the folder. Otherwise the stranger's EACCES
        // could come from the folder and say nothing about the socket file.
        temp_dir dir;
        ::chmod(dir.path().c_str(), 0711);
        const auto id = make_test_id(dir);
        // Used twice: first when the server has started, then when the socket file's mode has been
        // opened up.
        byte_pipe go;
        byte_pipe done;
        test_support::child_process stranger([&] {
            // Codes from 90 up mean that the preparation failed; 1 to 3 mean that the service
            // behaved differently than expected.
            if (!go.get())
                return 90;
            // The user id goes last, since without root the process could no longer change its
            // groups. Clearing the extra groups keeps one inherited from root from letting it in.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                return 91;
            raw_peer peer;
            if (peer.connect_to(id.socket_path) != EACCES)
                return 1;   // mode 0660 keeps it out
            done.put();
            if (!go.get())
                return 92;
            if (peer.connect_to(id.socket_path) != 0)
                return 2;
            return peer.read_bytes(272).empty() ? 0 : 3;   // closed without an announce
        });
        service_state state;
        auto server = service_instance::create();
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        go.put();
        // The mode may change only after the first attempt, or that attempt could get in and never
        // see EACCES.
        check.expect(done.get().has_value(), "first attempt made");
        ::chmod(id.socket_path.c_str(), 0666);
        go.put();
        check.expect(stranger.wait(std::chrono::seconds(20)) == 0, "stranger's view");
        // Polled because the server logs in its own time. Exactly one line is expected, as the
        // first attempt was stopped at the socket file and never reached the service.
        check.expect(test_support::eventually([&] {
                         return logs.default_containing("warning Refused client pid=") == 1
                                && logs.default_containing(" uid=65534 gid=65534:") == 1;
                     }),
                     "refusal logged");
        check.expect(shm_entries_with(id.service_name).empty(), "no channels made for it");
        return check.verdict();
    });
    EXPECT_EQ(outer.wait(std::chrono::seconds(30)), 0);
}

// Names written by one process and read by another, one per line, ended by
// an empty line.
class name_pipe {
public:
    // O_CLOEXEC acts on exec and not on fork, so children forked later hold both ends.
    name_pipe()
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            m_read.reset(fds[0]);
            m_write.reset(fds[1]);
        }
    }
    // {"a", "b"} goes out as "a\nb\n\n", and an empty list as a single newline. A name must be
    // neither empty nor contain a newline. A short write counts as failure.
    bool put(const std::vector<std::string>& names)
    {
        std::string text;
        for (const auto& name : names)
            text += name + "\n";
        text += "\n";
        return ::write(m_write.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Stops at the empty line rather than at end of file, which would not come while the reader
    // itself holds a copy of the write end. Reading byte by byte takes nothing beyond that line.
    std::vector<std::string> get()
    {
        std::vector<std::string> names;
        std::string line;
        char c = 0;
        while (::read(m_read.get(), &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.empty())
                break;
            names.push_back(std::exchange(line, {}));
        }
        return names;
    }

private:
    plain_fd m_read;
    plain_fd m_write;
};

// Become a user of the shared group that is neither root nor the service's.
bool become_group_member(uid_t uid)
{
    const gid_t group = gds_helper::shared_object_group();
    // Groups are set while the process is still root. The primary group gets the same number as
    // the user, so membership of the shared group comes from the supplementary list alone.
    return ::setgroups(1, &group) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// The call channels of a connection and their semaphores belong to the
// connecting user alone: another member of the group may use the service
// but cannot open them.
TEST(ServerClientObjects, BelongToTheConnectingUserAndNoOtherMemberOfTheGroupOpensThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming other users needs root";
    test_support::child_process outer([] {
        child_checks check;
        temp_dir dir;
        ::chmod(dir.path().c_str(), 0711);
        const auto id = make_test_id(dir);
        constexpr uid_t owner_uid = 4243;
        constexpr uid_t other_uid = 4244;
        byte_pipe go;
        byte_pipe owner_done;
        byte_pipe other_done;
        name_pipe names;
        test_support::child_process owner([&] {
            if (!go.get() || !become_group_member(owner_uid))
                return 90;
            raw_peer peer;
            // A complete announce shows that the service has accepted this user and that there is
            // a connection whose objects can be examined.
            if (peer.connect_to(id.socket_path) != 0 || peer.read_bytes(272).size() != 272)
                return 1;
            owner_done.put();
            // Were the connection to end early, its objects could vanish and the other user would
            // meet missing names instead of refused ones.
            return other_done.get(std::chrono::seconds(20)) ? 0 : 2;   // holds the connection meanwhile
        });
        test_support::child_process other([&] {
            const auto objects = names.get();
            if (objects.empty() || !become_group_member(other_uid))
                return 90;
            int opened = 0;
            for (const auto& name : objects) {
                // On Linux the semaphore "/x" appears in /dev/shm as "sem.x", so "sem." is cut off
                // and a slash put in front before opening it.
                if (name.starts_with("sem.")) {
                    sem_t* sem = ::sem_open(("/" + name.substr(4)).c_str(), 0);
                    if (sem != SEM_FAILED) {
                        ::sem_close(sem);
                        ++opened;
                    } else if (errno != EACCES) {
                        // Only a refusal counts as proof. Any other error, such as a name that no
                        // longer exists, fails the test.
                        return 3;
                    }
                } else {
                    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
                    if (fd >= 0) {
                        ::close(fd);
                        ++opened;
                    } else if (errno != EACCES) {
                        return 4;
                    }
                }
            }
            other_done.put();
            // Zero is the one passing result: every object was there and none could be opened.
            return opened;
        });
        service_state state;
        auto server = service_instance::create();
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        go.put();
        check.expect(owner_done.get(std::chrono::seconds(20)).has_value(), "owner connected");
        const auto objects = shm_entries_with(id.service_name);
        check.expect(objects.size() == 6, "two segments and four semaphores");
        for (const auto& name : objects) {
            struct stat st {};
            // The server runs as root here, so the owner's uid shows that the objects were handed
            // to the connecting user. The mode must be exactly 0600, with nothing for the group.
            check.expect(::stat(("/dev/shm/" + name).c_str(), &st) == 0 && st.st_uid == owner_uid &&
                             (st.st_mode & 07777) == 0600,
                         name);
        }
        names.put(objects);
        check.expect(other.wait(std::chrono::seconds(20)) == 0, "the other user opened none of them");
        // Waited for second, because the owner ends after the other user has reported.
        check.expect(owner.wait(std::chrono::seconds(20)) == 0, "owner's view");
        return check.verdict();
    });
    EXPECT_EQ(outer.wait(std::chrono::seconds(60)), 0);
}

// Clients that arrive while the service has no descriptor left wait in the
// backlog and are served once descriptors are free again.
TEST(ServerAccept, RecoversWhenDescriptorsRunOut)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitized build also checks every virtual call with UBSan, whose
    // check opens a pipe each time: without descriptors it reports an error
    // in every virtual call.
    GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own";
#endif
    // In a process of its own, since the lowered limit and the full descriptor table would disturb
    // the test program. The server runs inside it and so shares the shortage.
    test_support::child_process child([] {
        child_checks check;
        captured_logs logs;
        temp_dir dir;
        const auto id = make_test_id(dir);
        service_state state;
        auto server = service_instance::create();
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        // Made before the descriptors run out.
        const plain_fd client_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Lowers the soft limit, so that a few hundred duplicates are enough to fill the table.
        limit.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<plain_fd> fillers;
        // Duplicates until dup fails, which leaves no descriptor for the server's accept.
        for (int fd; (fd = ::dup(client_socket.get())) >= 0;)
            fillers.emplace_back(fd);

        const auto address = socket_address(id.socket_path);
        // Connecting needs no new descriptor on this side, and the kernel completes it in the
        // listening socket's backlog before the server accepts.
        check.expect(::connect(client_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0,
                     "connect into the backlog");
        // Freeing descriptors before the server has run into the shortage would let the test pass
        // without testing the recovery.
        check.expect(test_support::eventually([&] {
                         return logs.has_default(
                             "error Failed to handle accept operation: \"Too many open files\" (system,24)");
                     }),
                     "shortage logged");
        // The fillers are duplicates of the client's socket. Closing them leaves the connection
        // open, as `client_socket` still refers to it.
        fillers.clear();
        raw_peer served(plain_fd(::dup(client_socket.get())));
        // No second connect is made, so these bytes show that the server took up the waiting
        // client by itself.
        check.expect(served.read_bytes(272).size() == 272, "served after the shortage");
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

} // namespace
