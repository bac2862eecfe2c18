/*
 * Drives the receive thread over a real shared-memory channel into which the test writes as the
 * other process would. The thread passes answers to the caller, calls to the callee and
 * notifications to a callback, and drops what it cannot accept. Outgoing packets land in a
 * recording channel and the callee's tasks wait in a manual executor, so that each step can be
 * observed on its own. Delivery happens on another thread, which is why the tests poll for its
 * effects before checking them.
 */
#include "ipc_rpc/impl/recv_queue_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "ipc_rpc/impl/shared_memory_impl.h"
#include "ipc_rpc/rpc_call_context.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "rpc_engine_fakes.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using ipc_rpc::status;
using ipc_rpc::impl::object_function_table_root;
using ipc_rpc::impl::recv_queue_thread;
using ipc_rpc::impl::rpc_callee_instance;
using ipc_rpc::impl::rpc_caller_instance;
using ipc_rpc::impl::shared_memory_impl;
using ipc_rpc::impl::shm_channel_handle;

// The returned root owns the handler; the registrar is just a temporary used to add it. "echo"
// copies all its parameter bytes into the result, so an answer can be compared directly with what
// was sent.
object_function_table_root echo_functions()
{
    object_function_table_root root;
    ipc_rpc::rpc_function_registrar(root).add_global_function("echo", [](ipc_rpc::rpc_call_context& c) {
        std::span<const std::byte> rest;
        c.parameters.take(c.parameters.remaining(), rest);
        c.result.assign(rest.begin(), rest.end());
        return status{};
    });
    return root;
}

// Writes one packet into a free block of the channel, as the peer's sender does.
bool post(shm_channel_handle& peer, const bytes& packet)
{
    auto block = peer.acquire_free_block();
    // No block is available, as after the channel was closed; the false result ends the sender
    // loop in the rejection test.
    if (block.empty())
        return false;
    std::copy(packet.begin(), packet.end(), block.begin());
    // Only the block's address is handed over, not the packet's length, so the receiver has to
    // take the size from the packet header.
    return peer.post_block(block.data());
}

// Notification ids in the order the callback saw them, and the name of the
// thread it ran on.
class notification_log {
public:
    recv_queue_thread::notification_callback callback()
    {
        return [this](std::uint64_t id) {
            // Exactly the Linux limit: 15 characters and the terminator.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof(name));
            // The callback writes on the receive thread while the test polls, so both sides lock
            // and the getters return copies.
            std::lock_guard lock(m_mutex);
            m_ids.push_back(id);
            m_thread_name = name;
        };
    }
    std::vector<std::uint64_t> ids() const
    {
        std::lock_guard lock(m_mutex);
        return m_ids;
    }
    std::string thread_name() const
    {
        std::lock_guard lock(m_mutex);
        return m_thread_name;
    }

private:
    mutable std::mutex m_mutex;       // guards both members
    std::vector<std::uint64_t> m_ids;
    std::string m_thread_name;
};

// One connection end's receiving side over a real channel that the test
// writes into as the peer would. The caller and callee answer through a
// recording channel; the callee's tasks run when the test says.
struct receiving_end {
    // The body runs before any member is destroyed, so the channel is already closed when the
    // thread member goes.
    ~receiving_end()
    {
        caller.abort_all();
        peer.close();
    }

    // Both handles below use this one channel, so what is posted through `peer` arrives at
    // `reader`.
    std::shared_ptr<shared_memory_impl> channel = shared_memory_impl::create("rpccall_rq");
    shm_channel_handle peer{channel};       // the sending process's handle
    shm_channel_handle reader{channel};     // this end's handle
    recording_channel send_side;
    manual_executor executor;
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection = std::make_shared<idle_connection>();
    object_function_table_root functions = echo_functions();
    rpc_caller_instance caller{send_side};
    // Refers to the members above it, and its lambda reads `connection`; they must stay declared
    // first so that they exist before the callee and outlive it.
    rpc_callee_instance callee{send_side, functions, executor, [this] { return connection; }};
    recv_queue_thread thread{reader, caller, callee};   // last: ends first
};

class ReceiveThread : public ::testing::Test {
protected:
    receiving_end end;
};

TEST_F(ReceiveThread, HandsAnswersToTheCallerAndCallsToTheCallee)
{
    end.thread.start("rq-test", {});
    bytes result;
    // call() blocks until its answer arrives, so it needs a thread of its own.
    auto call = std::async(std::launch::async, [&] {
        return end.caller.call(0, "remote", {}, ipc_rpc::rpc_flags::none, result).value;
    });
    // The answer may be posted only once the request is out; before that there might be no call
    // waiting for it.
    ASSERT_TRUE(test_support::eventually([&] { return end.send_side.packet_count() == 1; }));
    // The leading 1 is the sequence number of this end's first call, which the answer must carry
    // to be matched.
    ASSERT_TRUE(post(end.peer, ret_start(1, 3, text_bytes("abc"))));
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(result, text_bytes("abc"));

    // Discards the recorded request, so that the last check sees nothing but the answer to call 7.
    end.send_side.take();
    ASSERT_TRUE(post(end.peer, call_start(7, 0, "echo", text_bytes("hi"))));
    // The receive thread only queues the call; the handler runs in run_all(), on the test's own
    // thread.
    ASSERT_TRUE(test_support::eventually([&] { return end.executor.pending() == 1; }));
    end.executor.run_all();
    EXPECT_EQ(answers_of(end.send_side.take()), std::vector<answer>{start_answer(7, text_bytes("hi"))});
}

TEST_F(ReceiveThread, ANotificationRaisedAfterACallArrivesWithoutAnotherCall)
{
    notification_log seen;
    end.thread.start("rq-test", seen.callback());
    bytes result;
    auto call = std::async(std::launch::async, [&] {
        return end.caller.call(0, "remote", {}, ipc_rpc::rpc_flags::none, result).value;
    });
    ASSERT_TRUE(test_support::eventually([&] { return end.send_side.packet_count() == 1; }));
    ASSERT_TRUE(post(end.peer, ret_start(1, 3, text_bytes("abc"))));
    ASSERT_EQ(call.wait_for(test_support::k_process_wait), std::future_status::ready);
    ASSERT_EQ(call.get(), 0);
    // No call follows: a receive thread must be the one that sees it.
    ASSERT_TRUE(end.peer.notify(12));
    ASSERT_TRUE(test_support::eventually([&] { return seen.ids().size() == 1; }, test_support::k_process_wait));
    EXPECT_EQ(seen.ids().front(), 12u);
    // Shows that the callback ran on the receive thread and not on the thread that made the call.
    EXPECT_EQ(seen.thread_name(), "rq-test");
}

struct rejected_case {
    const char* name;
    bytes packet;
};

// Found by GoogleTest through argument-dependent lookup; without it a failure would print the
// struct's raw bytes.
void PrintTo(const rejected_case& row, std::ostream* out)
{
    *out << row.name;
}

// packet_writer takes the packet type, the sequence number and the size. 4097 is one byte over the
// 4096 limit, and 16 bytes are too few for an answer of type 8. The last row is a well-formed
// answer to a call that nobody made.
const rejected_case k_rejected_cases[] = {
    {"packet_size_beyond_the_block", packet_writer(8, 7, 24, {}).packet_size(4097)},
    {"service_announce", packet_writer(1, 7, 24, {})},
    {"client_announce", packet_writer(2, 7, 144, {})},
    {"invalid_type", packet_writer(0, 7, 24, {})},
    {"unknown_type", packet_writer(9, 7, 24, {})},
    {"answer_shorter_than_its_fixed_part", packet_writer(8, 7, 16, {})},
    {"unmatched_answer", ret_err(7, 5)},
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class ReceiveThreadRejects : public ReceiveThread, public ::testing::WithParamInterface<rejected_case> {};

// More packets than the channel has blocks get through only if every block
// comes back, answered or not.
TEST_P(ReceiveThreadRejects, DropsThePacketAndGivesItsBlockBack)
{
    constexpr int k_packets = 40;
    end.thread.start("rq-test", {});
    std::atomic<int> sent{0};
    // Posting can block when no block comes back, so it runs apart from the test thread, which
    // stays free to time out and close the channel.
    std::jthread sender([&] {
        while (sent.load() < k_packets && post(end.peer, GetParam().packet))
            sent.fetch_add(1);
    });
    EXPECT_TRUE(test_support::eventually([&] { return sent.load() == k_packets; }));
    end.peer.close();   // frees a sender stuck on a lost block
    sender.join();
    // Nothing is answered, and the thread is still serving.
    EXPECT_EQ(end.send_side.packet_count(), 0u);
    // No packet was mistaken for a call either.
    EXPECT_EQ(end.executor.pending(), 0u);
}

// The row names become part of the test names, so they may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, ReceiveThreadRejects, ::testing::ValuesIn(k_rejected_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveThread, NotificationsRaisedTogetherArriveInAscendingOrderOnceEach)
{
    // Raised before the thread starts, so all are pending when it first looks. Seven raises lead
    // to five callbacks: the two raises of 5 merge into one, and 512 is accepted by notify() but
    // never reaches the callback.
    for (std::uint64_t id : {511u, 64u, 3u, 5u, 5u, 63u, 512u})
        ASSERT_TRUE(end.peer.notify(id));
    notification_log seen;
    end.thread.start("rq-test", seen.callback());
    ASSERT_TRUE(test_support::eventually([&] { return seen.ids().size() >= 5; }));
    EXPECT_EQ(seen.ids(), (std::vector<std::uint64_t>{3, 5, 63, 64, 511}));
    EXPECT_EQ(seen.thread_name(), "rq-test");

    // Delivery clears the id, so 5 can be raised again and arrives a second time.
    ASSERT_TRUE(end.peer.notify(5));
    ASSERT_TRUE(test_support::eventually([&] { return seen.ids().size() == 6; }));
    EXPECT_EQ(seen.ids().back(), 5u);
}

TEST_F(ReceiveThread, WithoutACallbackNotificationsAreDroppedAndPacketsStillFlow)
{
    end.thread.start("rq-test", {});
    ASSERT_TRUE(end.peer.notify(9));
    // The call serves as a probe: once it reaches the executor, the thread is known to be still
    // reading.
    ASSERT_TRUE(post(end.peer, call_start(1, 0, "echo", {})));
    EXPECT_TRUE(test_support::eventually([&] { return end.executor.pending() == 1; }));
}

TEST_F(ReceiveThread, ThrowingCallbackDoesNotEndTheThread)
{
    std::atomic<int> calls{0};
    end.thread.start("rq-test", [&](std::uint64_t) {
        calls.fetch_add(1);
        // An exception that left a thread's function would call std::terminate, so the receive
        // thread has to catch it.
        throw std::runtime_error("callback failed");
    });
    ASSERT_TRUE(end.peer.notify(1));
    // Waits for the first callback before raising the next id, so the second one proves that the
    // loop survived the exception.
    ASSERT_TRUE(test_support::eventually([&] { return calls.load() == 1; }));
    ASSERT_TRUE(end.peer.notify(2));
    EXPECT_TRUE(test_support::eventually([&] { return calls.load() == 2; }));
}

TEST_F(ReceiveThread, ClosingTheChannelEndsTheThread)
{
    end.thread.start("rq-test", {});
    // Makes the later check meaningful: the thread did run before the close.
    ASSERT_TRUE(end.thread.running());
    end.peer.close();   // the peer's close ends it as well as our own
    end.thread.join();
    EXPECT_FALSE(end.thread.running());
}

TEST(ReceiveThreadLifetime, DestroyingARunningThreadClosesItsChannel)
{
    auto end = std::make_unique<receiving_end>();
    end->thread.start("rq-test", {});
    // A reference of its own keeps the channel alive after the receiving end is gone, both for the
    // final check and for the way out below.
    auto channel = end->channel;
    auto destroyed = std::async(std::launch::async, [&] { end.reset(); });
    const bool ended = destroyed.wait_for(10s) == std::future_status::ready;
    // The future returned by std::async waits in its destructor, so a stuck destruction would
    // otherwise hang the test instead of failing it.
    if (!ended)
        channel->close();   // let the test end instead of hanging
    EXPECT_TRUE(ended);
    EXPECT_TRUE(channel->is_closed());
}

// ---- log lines --------------------------------------------------------------------

TEST(ReceiveThreadLog, NamesEachRejectedPacket)
{
    // Failures recorded in another process would not reach this one, so child_checks collects them
    // and the verdict is what wait() compares with 0.
    test_support::child_process child([] {
        captured_logs logs;
        child_checks check;
        // Declared after the log capture and the checks, so its thread ends before they are
        // destroyed.
        receiving_end end;
        end.thread.start("rq-test", {});

        // The receive thread logs some time after post() returns, so each line is polled for
        // before the next packet is sent.
        const auto logged = [&](auto&& has) { return test_support::eventually(has); };
        post(end.peer, packet_writer(8, 7, 24, {}).packet_size(5000));
        check.expect(logged([&] {
                         return logs.has_ipc(
                             "error receive_span failed with: rpc_packet_header::packet_size too large (4096 bytes)");
                     }),
                     "oversized header");
        post(end.peer, packet_writer(1, 7, 24, {}));
        check.expect(logged([&] {
                         return logs.has_ipc(
                             "error Announce packets should be sent via tcp channel. Id: 1, seq_id=7, pckt-size=24");
                     }),
                     "announce");
        post(end.peer, packet_writer(9, 8, 30, {}));
        check.expect(logged([&] {
                         return logs.has_ipc(
                             "error Unknown rpc_packet_type received. Id: 9, seq_id=8, pckt-size=30");
                     }),
                     "unknown type");
        post(end.peer, packet_writer(8, 9, 16, {}));
        check.expect(logged([&] { return logs.has_default("error Packet too small: 16"); }), "short answer");
        // Checked without polling: the trace line must already be there when the error for the
        // same packet appears.
        check.expect(logs.has_ipc("trace rq-test, Packet recv type=ret_err   , id=   9, len=   16"), "trace line");
        return check.verdict();
    });
    EXPECT_EQ(child.wait(30s), 0);
}

} // namespace
