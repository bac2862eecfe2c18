// A client owns the objects of its connection, so it may shrink them under
// the service: each of its two call segments and four semaphores, at each
// moment of the connection, and write zeros over a semaphore. The service
// must live on: at most that connection is dropped, with one warning naming
// the client, and the next client is served. A client that stays connected
// while its answer channel is broken is dropped by the service, and its call
// waiting for that answer ends with an error. The hostile client is another member of the shared
// group in a forked child; the service runs in a forked child of the test
// too, so that its death fails the test instead of ending the test program.
#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/shared_object_access.h"
#include "gds_helper/mapping_guard.h"
#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/impl/connection_end.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/impl/shared_memory_impl.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/server/rpc_server.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/patient_connect.h"

#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::server::service::service_instance;
using channel_ptr = std::shared_ptr<ipc_rpc::impl::shared_memory_impl>;

constexpr uid_t k_shrinking_uid = 4291;
constexpr const char* k_shrinking_name = "shrinker";

// What the client shrinks. The answer channel is the one the service writes
// (its send channel), the call channel the one it reads.
enum class shrunk_object { answer_segment, answer_sent_sem, answer_free_sem, call_segment, call_sent_sem, call_free_sem };

enum class shrink_moment {
    before_announce,   // the service's threads already run on the channels
    connected,         // announced; the service's threads sleep on the semaphores
    during_call,       // the service's method runs and answers afterwards
};

// How the client leaves afterwards.
enum class hang_up {
    socket_only,       // as a killed client: the service closes the channels
    channels_first,    // as the client library: it closes its channels, then the socket
    stays,             // as a consumer waiting for its call's answer: only the service ends it
};

// What the client does to the object.
enum class damage {
    shrink,            // to the case's size
    zero,              // zeros over its bytes, the size kept
};

struct shrink_case {
    shrunk_object object;
    off_t size;
    shrink_moment moment;
    hang_up leaving = hang_up::socket_only;
    damage how = damage::shrink;
};

bool on_answer_side(shrunk_object object)
{
    return object == shrunk_object::answer_segment || object == shrunk_object::answer_sent_sem ||
           object == shrunk_object::answer_free_sem;
}

std::string object_text(shrunk_object object)
{
    switch (object) {
    case shrunk_object::answer_segment: return "AnswerSegment";
    case shrunk_object::answer_sent_sem: return "AnswerSentSemaphore";
    case shrunk_object::answer_free_sem: return "AnswerFreeSemaphore";
    case shrunk_object::call_segment: return "CallSegment";
    case shrunk_object::call_sent_sem: return "CallSentSemaphore";
    case shrunk_object::call_free_sem: return "CallFreeSemaphore";
    }
    return "?";
}

std::string moment_text(shrink_moment moment)
{
    switch (moment) {
    case shrink_moment::before_announce: return "BeforeAnnounce";
    case shrink_moment::connected: return "Connected";
    case shrink_moment::during_call: return "DuringACall";
    }
    return "?";
}

std::string case_name(const shrink_case& c)
{
    const std::string what = c.how == damage::zero ? "Zeroed" : (c.size == 0 ? "ToZero" : "ToAPage");
    const char* leaving = c.leaving == hang_up::channels_first ? "ThenClosesItsChannels"
                          : c.leaving == hang_up::stays    ? "WhileItsClientWaits"
                                                           : "";
    return fmt::format("{}{}{}{}", object_text(c.object), what, moment_text(c.moment), leaving);
}

// Every object to zero at every moment; a segment also to its control page
// while an answer is to go into a block past it; and the semaphores the
// semaphore the service sleeps on, when the client's own close (which marks
// the channel closed) cannot wake it any more.
std::vector<shrink_case> shrink_cases()
{
    const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    std::vector<shrink_case> cases;
    for (const auto moment : {shrink_moment::before_announce, shrink_moment::connected, shrink_moment::during_call})
        for (const auto object :
             {shrunk_object::answer_segment, shrunk_object::answer_sent_sem, shrunk_object::answer_free_sem,
              shrunk_object::call_segment, shrunk_object::call_sent_sem, shrunk_object::call_free_sem})
            cases.push_back({object, 0, moment});
    cases.push_back({shrunk_object::answer_segment, page, shrink_moment::during_call});
    cases.push_back({shrunk_object::call_sent_sem, 0, shrink_moment::connected, hang_up::channels_first});
    // The answer channel broken under a client that waits for its answer and
    // never hangs up. Zeros over the free semaphore leave the service no
    // block to answer in. Zeros over the sent semaphore are left out: the
    // service cannot tell them, and the client's call then either gets its
    // answer or finds its own wait gone.
    for (const auto& [object, size] : {std::pair{shrunk_object::answer_segment, off_t{0}},
                                       std::pair{shrunk_object::answer_segment, page},
                                       std::pair{shrunk_object::answer_sent_sem, off_t{0}},
                                       std::pair{shrunk_object::answer_free_sem, off_t{0}}})
        cases.push_back({object, size, shrink_moment::during_call, hang_up::stays});
    cases.push_back({shrunk_object::answer_free_sem, 0, shrink_moment::during_call, hang_up::stays, damage::zero});
    return cases;
}

std::string shrinking_user_name()
{
    const passwd* entry = ::getpwuid(k_shrinking_uid);
    return entry != nullptr ? entry->pw_name : std::to_string(k_shrinking_uid);
}

bool become_shrinking_member()
{
    const gid_t group = gds_helper::shared_object_group();
    return ::setgroups(1, &group) == 0 && ::setgid(k_shrinking_uid) == 0 && ::setuid(k_shrinking_uid) == 0;
}

// The object's file in /dev/shm. A channel's semaphores are named after
// its segment.
std::string shrink_path(shrunk_object object, const std::string& answer_segment, const std::string& call_segment)
{
    const std::string& segment = on_answer_side(object) ? answer_segment : call_segment;
    switch (object) {
    case shrunk_object::answer_segment:
    case shrunk_object::call_segment:
        return "/dev/shm" + segment;
    case shrunk_object::answer_sent_sem:
    case shrunk_object::call_sent_sem:
        return "/dev/shm/sem." + segment.substr(1) + "sent_sem";
    case shrunk_object::answer_free_sem:
    case shrunk_object::call_free_sem:
        return "/dev/shm/sem." + segment.substr(1) + "free_sem";
    }
    return {};
}

bool shrink_file(const std::string& path, off_t size)
{
    const plain_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && st.st_size > size && ::ftruncate(fd.get(), size) == 0;
}

// A semaphore's file holds only the semaphore.
bool zero_file(const std::string& path)
{
    const plain_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0 || st.st_size > 4096)
        return false;
    const std::vector<char> zeros(static_cast<std::size_t>(st.st_size), 0);
    return ::pwrite(fd.get(), zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size());
}

bool damage_object(const shrink_case& c, const std::string& answer_segment, const std::string& call_segment)
{
    const std::string path = shrink_path(c.object, answer_segment, call_segment);
    return c.how == damage::zero ? zero_file(path) : shrink_file(path, c.size);
}

bool send_hold_call(const channel_ptr& calls)
{
    std::span<std::byte> block;
    if (!calls->wait_free_block() || calls->take_free_block(block) != ipc_rpc::impl::shared_memory_impl::take_result::taken)
        return false;
    return ipc_rpc::impl::build_call_start(block, ipc_rpc::rpc_flags::none, 1, 0, "hold", {}) != 0
           && calls->post_block(block.data());
}

// The pipes between the service's process and the shrinking client.
struct shrink_pipes {
    byte_pipe go;          // the service listens
    byte_pipe now;         // the moment has come: shrink
    byte_pipe shrunk;      // the client did
    byte_pipe leave;       // the service has done what the moment is about: hang up
};

// The hostile client: speaks the hand-shake by hand, shrinks at its moment
// and hangs up. Its exit code names the step that failed.
int shrinking_client(const shrink_case& c, const ipc_rpc::service_id& id, shrink_pipes& pipes)
{
    if (!pipes.go.get() || !become_shrinking_member())
        return 90;
    raw_peer socket;
    if (socket.connect_to(id.socket_path) != 0)
        return 91;
    const bytes announce = socket.read_bytes(ipc_rpc::impl::k_service_announce_size, test_support::k_process_wait);
    if (announce.size() != ipc_rpc::impl::k_service_announce_size)
        return 92;
    const auto name_at = [&](std::size_t offset) {
        return ipc_rpc::impl::read_name_field(
            std::span<const std::byte>(announce).subspan(offset, ipc_rpc::impl::k_announce_name_field));
    };
    const std::string answer_segment = name_at(ipc_rpc::impl::k_announce_name_offset);
    const std::string call_segment = name_at(ipc_rpc::impl::k_announce_second_name_offset);
    const channel_ptr answers = ipc_rpc::impl::shared_memory_impl::open(answer_segment);
    const channel_ptr calls = ipc_rpc::impl::shared_memory_impl::open(call_segment);
    const auto shrink = [&] { return damage_object(c, answer_segment, call_segment); };

    if (c.moment == shrink_moment::before_announce && !shrink())
        return 93;
    // Shrunk before its announce, the client may find itself dropped already.
    if (!socket.write_all(ipc_rpc::impl::build_client_announce(k_shrinking_name))
        && c.moment != shrink_moment::before_announce)
        return 94;
    if (c.moment == shrink_moment::during_call && !send_hold_call(calls))
        return 95;
    if (c.moment != shrink_moment::before_announce) {
        if (!pipes.now.get() || !shrink())
            return 96;
    }
    pipes.shrunk.put();
    if (!pipes.leave.get())
        return 97;
    if (c.leaving == hang_up::channels_first) {
        answers->close();
        calls->close();
    }
    socket.close();
    return 0;
}

// A consumer through the client library: it calls, breaks its answer channel
// while the call runs, and waits for the call to end without hanging up.
// Exit 0 only when the call ended with connection_closed.
int waiting_client(const shrink_case& c, const ipc_rpc::service_id& id, shrink_pipes& pipes)
{
    if (!pipes.go.get() || !become_shrinking_member())
        return 90;
    ipc_rpc::client::client_instance client;
    const auto connection = connect_within(client, k_shrinking_name, id);
    if (!connection)
        return 91;
    const auto* end = dynamic_cast<const ipc_rpc::impl::connection_end*>(connection->get());
    if (end == nullptr)
        return 92;
    const std::string answer_segment = end->receive_channel_name();
    const std::string call_segment = end->send_channel_name();
    auto call = std::async(std::launch::async, [&] {
        return ipc_rpc::client_object_handle::call_global(*connection, "hold", {}, ipc_rpc::rpc_flags::none);
    });
    if (!pipes.now.get() || !damage_object(c, answer_segment, call_segment))
        std::_Exit(96);   // the call's thread still waits: no destructor may wait for it
    pipes.shrunk.put();
    if (call.wait_for(test_support::k_process_wait) != std::future_status::ready)
        std::_Exit(98);
    const auto result = call.get();
    if (result || result.error() != ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed))
        return 99;
    return pipes.leave.get() ? 0 : 97;
}

class ServerShrunkChannel : public ::testing::TestWithParam<shrink_case> {};

TEST_P(ServerShrunkChannel, DropsOnlyThatClientWithOneWarningAndServesTheNext)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the shrinking client is another member of the group, which only root can become";
    const shrink_case c = GetParam();
    test_support::child_process service_process([&] {
        child_checks check;
        captured_logs logs;
        temp_dir dir;
        ::chmod(dir.path().c_str(), 0711);
        const auto id = make_test_id(dir);
        shrink_pipes pipes;
        // Forked before the service starts a thread.
        test_support::child_process client([&] {
            return c.leaving == hang_up::stays ? waiting_client(c, id, pipes) : shrinking_client(c, id, pipes);
        });
        service_state state;
        auto server = service_instance::create();
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        pipes.go.put();

        // The announce comes over the socket, the call over the channel: the
        // call may run before the name is known, and a drop then would name
        // nobody.
        if (c.moment != shrink_moment::before_announce)
            check.expect(test_support::eventually(
                             [&] { return logs.default_containing("Client 'shrinker' connected.") == 1; },
                             test_support::k_process_wait),
                         "the client announced itself");
        if (c.moment == shrink_moment::connected)
            pipes.now.put();
        if (c.moment == shrink_moment::during_call) {
            check.expect(test_support::eventually([&] { return state.holding.load(); }, test_support::k_process_wait),
                         "the client's call runs");
            pipes.now.put();
            check.expect(pipes.shrunk.get().has_value(), "the client shrank its object");
            const auto broken_before = gds_helper::mapping_guard::broken_count();
            const auto answered_at = std::chrono::steady_clock::now();
            state.release.open();   // the answer goes into the client's channel now
            // A hang-up before the answer is out would spare the answer's path.
            if (on_answer_side(c.object) && c.how == damage::shrink)
                check.expect(test_support::eventually(
                                 [&] { return gds_helper::mapping_guard::broken_count() > broken_before; },
                                 test_support::k_process_wait),
                             "the answer met the shrunk object");
            if (c.leaving == hang_up::stays) {
                check.expect(test_support::eventually(
                                 [&] { return logs.default_containing("Client 'shrinker' disconnected.") == 1; },
                                 test_support::k_process_wait),
                             "the service drops the client that stays");
                const auto took = std::chrono::steady_clock::now() - answered_at;
                fmt::print(stderr, "{}: dropped {} ms after the answer was due\n", case_name(c),
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
            }
        }
        pipes.leave.put();
        check.expect(client.wait() == 0, "the shrinking client did its part");

        // Shrunk before its announce, the client may be dropped before its name arrived.
        const bool named = c.moment != shrink_moment::before_announce;
        const std::string disconnected = named ? "Client 'shrinker' disconnected." : "' disconnected.";
        const auto warning =
            c.how == damage::zero
                ? std::string("Connection 'shrinker' does not read its answers (no block given back for")
                : fmt::format("{}of user '{}' (uid {}) shrank the shared memory of its connection; the connection is "
                              "dropped.",
                              named ? "Client 'shrinker' " : "' ", shrinking_user_name(), k_shrinking_uid);
        check.expect(test_support::eventually([&] { return logs.default_containing(disconnected) == 1; },
                                              test_support::k_process_wait),
                     "the connection is dropped");
        if (c.leaving != hang_up::channels_first) {
            check.expect(logs.default_containing(warning) == 1, "one warning naming the client");
            check.expect(logs.default_containing("shrank the shared memory") == (c.how == damage::shrink ? 1 : 0),
                         "no other such warning");
        } else {
            // The client's close marked the channel closed: its hang-up may
            // end the connection before the service's sleeping thread meets
            // the shrunk semaphore. That thread must still wake, or the
            // service could never stop.
            check.expect(logs.default_containing("shrank the shared memory") <= 1, "at most one warning");
        }

        ipc_rpc::client::client_instance next;
        const auto connection = connect_within(next, "next", id);
        check.expect(connection.has_value(), "the next client connects");
        if (connection) {
            const auto echoed = ipc_rpc::client_object_handle::call_global(*connection, "echo",
                                                                           text_bytes("served"), ipc_rpc::rpc_flags::none);
            check.expect(echoed.has_value() && *echoed == text_bytes("served"), "the next client is served");
        }
        state.release.open();
        return check.verdict();   // the service stops here: every connection of it must end
    });
    EXPECT_EQ(service_process.wait(std::chrono::seconds(120)), 0)
        << "the service's process died, hung or failed a check (see above)";
}

INSTANTIATE_TEST_SUITE_P(ObjectsAndMoments, ServerShrunkChannel, ::testing::ValuesIn(shrink_cases()),
                         [](const auto& info) { return case_name(info.param); });

} // namespace
