// Both ends of a connection in one process: two channels, and at each end a
// caller, a callee and a receive thread, as the server and the client pair
// them. Calls travel the whole way: packets, channel, reassembly, executor,
// object table and back.
#include <atomic>
#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_rpc/impl/executor_thread_pool.h"
#include "ipc_rpc/impl/connection_end.h"
#include "ipc_rpc/impl/recv_queue_thread.h"
#include "ipc_rpc/impl/rpc_callee.h"
#include "ipc_rpc/impl/rpc_caller.h"
#include "ipc_rpc/impl/shared_memory_impl.h"
#include "ipc_rpc/impl/shm_channel_handle.h"
#include "ipc_rpc/rpc_call_context.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "rpc_engine_fakes.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using ipc_rpc::rpc_call_context;
using ipc_rpc::rpc_flags;
using ipc_rpc::status;
using ipc_rpc::impl::k_max_result_size;
using namespace ipc_rpc::impl;

// Each test makes real calls between two ends, a and b, that share one table of functions; a sends
// on the channel b receives from, and the reverse. A call made on one end runs a lambda from
// make_functions at the other end, and its result or error code comes back to the waiting caller.
// The lambdas and the test meet in shared_state, whose gates let a test hold a method in mid-call.
// The fixture builds and starts both ends before the test body and, afterwards, opens the release
// gate before shutting them down.
constexpr const char* k_loopback_camera = "N4test6cameraE";

// Builds the error code from its raw number, so a test can pin the exact value that came back,
// such as 5 for an unknown function or 42 for an ended connection.
std::error_code rpc(int value)
{
    return ipc_rpc::make_error_code(value);
}

// One end of the connection, built from the same connection glue the
// endpoints use; only the notification ids are the test's own.
class loopback_end final : public connection_end {
public:
    loopback_end(std::shared_ptr<shared_memory_impl> send, std::shared_ptr<shared_memory_impl> receive,
                 const object_function_table_root& functions, ipc_rpc::executor_thread_pool_interface& executor,
                 std::size_t receive_threads)
        : connection_end(std::move(send), std::move(receive), functions, executor, {}, receive_threads)
    {
        set_name("loopback");
    }

    // Closing here, and not only in the base, means the overrides below and m_ids still exist
    // while the end winds down. After the fixture's own shut-down this is a repeated close, so
    // close() has to bear being called more than once.
    ~loopback_end() override { shut_down(); }

    void start(const std::shared_ptr<loopback_end>& self, std::string name, const notification_callback& callback)
    {
        connection_end::start(self, std::move(name), callback);
    }

    void shut_down() { close(); }

    // Hands out the lowest free id from 0 to 511, or nullopt when all are taken. With 0 and 1 in
    // use it gives 2; once 0 is released, the next call gives 0 again.
    std::optional<std::uint64_t> allocate_notification_id() override
    {
        std::lock_guard lock(m_ids_mutex);
        for (std::size_t id = 0; id < m_ids.size(); ++id) {
            if (!m_ids[id]) {
                m_ids[id] = true;
                return id;
            }
        }
        return std::nullopt;
    }
    void release_notification_id(std::uint64_t id) override
    {
        std::lock_guard lock(m_ids_mutex);
        // Indexing a bitset past its end is undefined, so an id of 512 or more is ignored.
        // Releasing an id that is already free changes nothing.
        if (id < m_ids.size())
            m_ids[id] = false;
    }
    bool send_notification(std::uint64_t id) override { return send_channel().notify(id); }

private:
    std::mutex m_ids_mutex;                // guards m_ids
    std::bitset<512> m_ids;
};

struct loopback_camera {
    std::string name;
};

bytes loopback_rest_of(rpc_call_context& c)
{
    std::span<const std::byte> rest;
    // Asks for exactly what is left, so parameters already read by the method are not included.
    // The span is only a view; the copy returned below can be kept after the call is over, as
    // "record" does.
    c.parameters.take(c.parameters.remaining(), rest);
    return bytes(rest.begin(), rest.end());
}

// Eight bytes, lowest first: 258 becomes 02 01 and six zeros. It carries the size to
// "sized_result" and the object id back from "open_camera".
bytes loopback_u64_bytes(std::uint64_t value)
{
    bytes out(8);
    store_le(out.data(), value);
    return out;
}

// A result of `size` bytes that repeat a tile whose length shares no factor
// with the bytes a packet carries, so a misplaced piece shows. Copied tile by
// tile, which keeps a block as large as the result limit cheap under the
// sanitizers.
const bytes& result_tile()
{
    // Built once and shared by the drawing and the checking side. Those run on different threads,
    // which is fine because a function-local static is initialised under the language's own guard
    // and only read afterwards.
    static const bytes tile = pattern(4093, 3);
    return tile;
}

bytes tiled_result(std::size_t size)
{
    const bytes& tile = result_tile();
    bytes out(size);
    // The last copy is cut to what remains: 5000 bytes are one tile of 4093 and a piece of 907.
    // For size 0 the loop body never runs.
    for (std::size_t at = 0; at < size; at += tile.size())
        std::memcpy(out.data() + at, tile.data(), std::min(tile.size(), size - at));
    return out;
}

// Whether a block holds what tiled_result drew, compared tile by tile.
bool is_tiled_result(const bytes& block)
{
    const bytes& tile = result_tile();
    // Checks content only, not length: an empty or shortened block also passes. A caller must
    // compare the size separately.
    for (std::size_t at = 0; at < block.size(); at += tile.size()) {
        const auto piece = std::min(tile.size(), block.size() - at);
        if (std::memcmp(block.data() + at, tile.data(), piece) != 0)
            return false;
    }
    return true;
}

// Closed until opened once; opening again changes nothing.
class gate {
public:
    // The flag stays set, so a wait that begins after the opening returns at once. Tests therefore
    // need not care which side reaches the gate first.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers both an earlier opening and a spurious wake-up; without it a
        // notification sent before the wait would be lost.
        m_opened.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;     // guards m_open
    std::condition_variable m_opened;
    bool m_open = false;
};

// What the methods of both ends share with the test.
struct shared_state {
    std::mutex mutex;                       // guards recorded
    std::vector<bytes> recorded;
    gate entered;                           // "hold" has started
    gate release;                           // lets "hold" return
    std::atomic<int> camera_count{0};
};

// Several lambdas keep a reference to state, so it must outlive the returned table and any method
// still running.
object_function_table_root make_functions(shared_state& state)
{
    object_function_table_root root;
    ipc_rpc::rpc_function_registrar registrar(root);
    registrar.add_global_function("echo", [](rpc_call_context& c) {
        c.result = loopback_rest_of(c);
        return status{};
    });
    registrar.add_global_function("sized_result", [](rpc_call_context& c) {
        std::uint64_t size = 0;
        if (!c.parameters.get_int(size))
            throw status{ipc_rpc::rpc_error::bad_parameter};
        // No limit is checked here, so a refusal of an oversized result comes from the connection
        // code and not from this method.
        c.result = tiled_result(size);
        return status{};
    });
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void. The result is filled before the throw so a test can see that it travels
    // with the error.
    registrar.add_global_function("throw_status", [](rpc_call_context& c) -> status {
        c.result = text_bytes("partial");
        throw status{ipc_rpc::rpc_error::bad_parameter};
    });
    registrar.add_global_function("record", [&state](rpc_call_context& c) {
        std::lock_guard lock(state.mutex);
        state.recorded.push_back(loopback_rest_of(c));
        return status{};
    });
    registrar.add_global_function("hold", [&state](rpc_call_context&) {
        // Announces itself before blocking, so a test that has passed the entered gate knows the
        // call is in progress at the other end.
        state.entered.open();
        state.release.wait();
        return status{};
    });
    registrar.add_global_function("open_camera", [&state](rpc_call_context& c) {
        auto cam = std::make_shared<loopback_camera>(
            loopback_camera{"cam-" + std::to_string(state.camera_count.fetch_add(1))});
        // The table takes the owning pointer, so the camera lives on after this method returns.
        // The type key must be the one "name" is registered under, or calls on the returned id
        // would not find that method.
        const auto id = c.connection->register_object(k_loopback_camera, std::move(cam), {});
        if (!id)
            throw status{id.error().value()};
        c.result = loopback_u64_bytes(*id);
        return status{};
    });
    registrar.add_method(k_loopback_camera, "name", [](rpc_call_context& c) {
        // The cast relies on the key: objects registered as k_loopback_camera here are
        // loopback_camera instances.
        c.result = text_bytes(static_cast<loopback_camera*>(c.object)->name);
        return status{};
    });
    return root;
}

// Notification ids one end received, in order.
class loopback_notification_log {
public:
    loopback_end::notification_callback callback()
    {
        return [this](std::uint64_t id) {
            std::lock_guard lock(m_mutex);
            m_ids.push_back(id);
        };
    }
    std::vector<std::uint64_t> ids() const
    {
        std::lock_guard lock(m_mutex);
        return m_ids;
    }

private:
    mutable std::mutex m_mutex;     // guards m_ids
    std::vector<std::uint64_t> m_ids;
};

class Loopback : public ::testing::Test {
protected:
    Loopback()
    {
        // Both ends get the same two channels in swapped order, which makes what one sends the
        // other's input.
        auto a_to_b = shared_memory_impl::create("rpccall_ab");
        auto b_to_a = shared_memory_impl::create("rpccall_ba");
        // One end as the client has it, one as the service has it: a leader
        // that runs a call while a follower reads on.
        a = std::make_shared<loopback_end>(a_to_b, b_to_a, functions, executor, 1);
        b = std::make_shared<loopback_end>(b_to_a, a_to_b, functions, executor, 2);
        a->start(a, "lb-recv-a", a_notifications.callback());
        b->start(b, "lb-recv-b", b_notifications.callback());
    }

    ~Loopback() override
    {
        // Must come before the shut-downs: b's waits for a running method, so a "hold" left
        // blocked by a test that stopped early would hang the teardown.
        state.release.open();     // no method stays blocked
        a->shut_down();
        b->shut_down();
    }

    shared_state state;
    loopback_notification_log a_notifications;
    loopback_notification_log b_notifications;
    // Initialised from state and used by both ends, so it is declared after the one and before the
    // others. Members are destroyed in reverse order, which keeps it alive until the ends are
    // gone.
    object_function_table_root functions = make_functions(state);
    executor_thread_pool executor{"lb-exec-", 3};   // outlives both ends' tasks
    std::shared_ptr<loopback_end> a;
    std::shared_ptr<loopback_end> b;
};

// ---- calls both ways ------------------------------------------------------------

class LoopbackEcho : public Loopback, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LoopbackEcho, ReturnsIdenticalBytesInBothDirections)
{
    const bytes parameters = pattern(GetParam(), 5);
    for (auto* caller : {a.get(), b.get()}) {
        // Starts with old content so that the call must replace it; with the empty echo, leftovers
        // would be the only sign of a missed reset.
        bytes result = text_bytes("stale");
        EXPECT_EQ(caller->call(0, "echo", parameters, rpc_flags::none, result), std::error_code());
        EXPECT_EQ(result, parameters);
    }
}

// Size 0 covers a call with no parameter bytes. At 100000 bytes, neither direction fits a
// 4096-byte block: at 4072 bytes a packet, the answer takes at least 25 packets.
INSTANTIATE_TEST_SUITE_P(Sizes, LoopbackEcho, ::testing::Values(0, 4000, 4001, 100000),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

TEST_F(Loopback, ResultAtTheLimitPassesAndOneByteMoreFails)
{
    bytes result;
    ASSERT_EQ(a->call(0, "sized_result", loopback_u64_bytes(k_max_result_size), rpc_flags::none, result), std::error_code());
    // Needed before the content check, which accepts a block of any length.
    ASSERT_EQ(result.size(), k_max_result_size);
    EXPECT_TRUE(is_tiled_result(result));

    EXPECT_EQ(a->call(0, "sized_result", loopback_u64_bytes(k_max_result_size + 1), rpc_flags::none, result),
              rpc(40));
    // The connection carries on.
    EXPECT_EQ(a->call(0, "echo", text_bytes("next"), rpc_flags::none, result), std::error_code());
    EXPECT_EQ(result, text_bytes("next"));
}

TEST_F(Loopback, ManyThreadsCallingBothWaysEachGetTheirOwnAnswers)
{
    constexpr int k_threads = 4;
    constexpr int k_calls = 30;
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> callers;
        // Eight threads make 30 calls each, the even ones from a and the odd ones from b, so both
        // ends call and serve at once.
        for (int t = 0; t < 2 * k_threads; ++t) {
            callers.emplace_back([&, t] {
                loopback_end& end = t % 2 == 0 ? *a : *b;
                for (int i = 0; i < k_calls; ++i) {
                    // Sizes range from 0 to 8999, mixing single-packet and split calls. Thread 1
                    // at call 2 sends (7919 + 1226) % 9000 = 145 bytes. An answer handed to the
                    // wrong caller shows up as a mismatch.
                    const bytes parameters = pattern(static_cast<std::size_t>((t * 7919 + i * 613) % 9000),
                                                     static_cast<unsigned>(t * 100 + i));
                    bytes result;
                    if (end.call(0, "echo", parameters, rpc_flags::none, result) || result != parameters)
                        wrong.fetch_add(1);
                }
            });
        }
    }
    // The inner scope has ended, so the jthreads have joined and the count is final.
    EXPECT_EQ(wrong.load(), 0);
}

// ---- failures travel back ----------------------------------------------------------

TEST_F(Loopback, FailuresReachTheCallerWithTheirCode)
{
    bytes result;
    EXPECT_EQ(a->call(0, "no_such_function", {}, rpc_flags::none, result), rpc(5));
    EXPECT_EQ(a->call(77, "name", {}, rpc_flags::none, result), rpc(6));

    auto watched = std::make_shared<loopback_camera>(loopback_camera{"short-lived"});
    // Registered at b, because calls from a are looked up there. With no owning pointer passed,
    // the test holds the only owner and decides when the object dies.
    const auto expiring = b->register_object(k_loopback_camera, nullptr, watched);
    ASSERT_TRUE(expiring.has_value());
    EXPECT_EQ(a->call(*expiring, "name", {}, rpc_flags::none, result), std::error_code());
    EXPECT_EQ(result, text_bytes("short-lived"));
    watched.reset();
    // The id is still known but its object is gone, which gives 41 and not the 6 of an id that was
    // never registered.
    EXPECT_EQ(a->call(*expiring, "name", {}, rpc_flags::none, result), rpc(41));

    EXPECT_EQ(a->call(0, "throw_status", {}, rpc_flags::none, result), rpc(20));
    EXPECT_EQ(result, text_bytes("partial"));
}

TEST_F(Loopback, ReturnedObjectsLiveUntilTheirHandleIsClosed)
{
    bytes result;
    ASSERT_EQ(a->call(0, "open_camera", {}, rpc_flags::none, result), std::error_code());
    ASSERT_EQ(result.size(), 8u);
    const auto id = load_le<std::uint64_t>(result.data());
    EXPECT_EQ(id, 2u);   // the first object of a connection

    EXPECT_EQ(a->call(id, "name", {}, rpc_flags::none, result), std::error_code());
    EXPECT_EQ(result, text_bytes("cam-0"));
    // A missing method on a live object reports the same code as a missing global function.
    EXPECT_EQ(a->call(id, "zoom", {}, rpc_flags::none, result), rpc(5));

    EXPECT_EQ(a->close_handle(id, rpc_flags::none), std::error_code());
    // The first close removed the id, so closing or calling it again is answered like an unknown
    // object.
    EXPECT_EQ(a->close_handle(id, rpc_flags::none), rpc(6));
    EXPECT_EQ(a->call(id, "name", {}, rpc_flags::none, result), rpc(6));
}

TEST_F(Loopback, OneWayCallsRunWithoutAnAnswer)
{
    bytes result = text_bytes("untouched");
    EXPECT_EQ(a->call(0, "record", text_bytes("first"), rpc_flags::one_way, result), std::error_code());
    // The caller hears nothing of the missing function: a one-way call reports only whether it was
    // sent.
    EXPECT_EQ(a->call(0, "no_such_function", {}, rpc_flags::one_way, result), std::error_code());
    EXPECT_EQ(a->call(0, "record", pattern(6000), rpc_flags::one_way, result), std::error_code());
    EXPECT_EQ(result, text_bytes("untouched"));
    // One-way calls return before their methods have run, so the test has to poll. The lambda's
    // lock is released on each try, which lets "record" get in.
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(state.mutex);
        return state.recorded.size() == 2;
    }));
    std::lock_guard lock(state.mutex);
    // These two checks also need the calls to have run in the order they were sent; the 6000-byte
    // one had to be split and put together again.
    EXPECT_EQ(state.recorded[0], text_bytes("first"));
    EXPECT_EQ(state.recorded[1], pattern(6000));
}

// ---- notifications and the end of a connection -----------------------------------------

TEST_F(Loopback, NotificationsReachThePeer)
{
    EXPECT_TRUE(a->send_notification(17));
    EXPECT_TRUE(b->send_notification(500));
    // Comparing the whole list also catches an id delivered twice or to the end that sent it.
    EXPECT_TRUE(test_support::eventually([&] { return b_notifications.ids() == std::vector<std::uint64_t>{17}; }));
    EXPECT_TRUE(test_support::eventually([&] { return a_notifications.ids() == std::vector<std::uint64_t>{500}; }));
}

TEST_F(Loopback, AbortEndsAWaitingCallAndRefusesLaterOnes)
{
    auto waiting = std::async(std::launch::async, [&] {
        bytes result;
        return a->call(0, "hold", {}, rpc_flags::none, result);
    });
    // Without this wait the abort could come before the call was made, and the test would no
    // longer cover a call in progress.
    state.entered.wait();   // the call is running at b
    a->abort_calls();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), rpc(42));

    bytes result;
    EXPECT_EQ(a->call(0, "echo", {}, rpc_flags::none, result), rpc(42));
    // The same failure also matches the portable condition, so callers can test for it without
    // knowing the number 42.
    EXPECT_EQ(a->call(0, "echo", {}, rpc_flags::none, result), std::errc::connection_aborted);
    // Lets the method at b finish; the call it answers has already ended at a.
    state.release.open();
}

TEST_F(Loopback, EndingTheConnectionEndsTheCallsOfBothEnds)
{
    auto waiting = std::async(std::launch::async, [&] {
        bytes result;
        return a->call(0, "hold", {}, rpc_flags::none, result);
    });
    state.entered.wait();   // the call runs at b
    // b's end goes away first; its shut-down waits for the running method.
    auto b_closing = std::async(std::launch::async, [&] { b->shut_down(); });
    a->shut_down();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), rpc(42));
    state.release.open();   // the method's answer now finds the channel closed
    ASSERT_EQ(b_closing.wait_for(10s), std::future_status::ready);

    bytes result;
    EXPECT_EQ(b->call(0, "echo", {}, rpc_flags::none, result), rpc(42));
    // Even a one-way call is refused here, since the packet can no longer be sent.
    EXPECT_EQ(a->call(0, "echo", {}, rpc_flags::one_way, result), rpc(42));
    EXPECT_FALSE(a->send_notification(1));
}

} // namespace
