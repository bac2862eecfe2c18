// Which receive thread holds the receiving channel: one that read work keeps
// the channel while it works, and another takes it over only from work that
// runs long; a call made alone leaves the channel to the thread that reads
// it, so a notification raised after the call still finds a reader.
#include "ipc_rpc/impl/rpc_caller.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "rpc_engine_fakes.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using ipc_rpc::impl::channel_item_kind;
using ipc_rpc::impl::channel_reader;
using ipc_rpc::impl::rpc_caller_instance;

// Stands for the receive thread's side of the channel: counts how often a
// caller asked the reading thread to step aside. A caller that reads for
// itself finds nothing.
class counting_reader final : public channel_reader {
public:
    channel_item_kind read_for_caller() override { return channel_item_kind::nothing; }
    void wake_reader() noexcept override { m_wakes.fetch_add(1); }
    int wakes() const noexcept { return m_wakes.load(); }

private:
    std::atomic<int> m_wakes{0};
};

class ReceiveTurns : public ::testing::Test {
protected:
    ~ReceiveTurns() override { caller.channel_closed(); }

    recording_channel channel;
    rpc_caller_instance caller{channel};
};

TEST_F(ReceiveTurns, AThreadBackFromWorkReadsOnInTheSameTurn)
{
    rpc_caller_instance::receive_turn turn;
    ASSERT_TRUE(caller.begin_receive_turn(turn));
    const auto first = turn.number;
    caller.end_receive_turn(turn, channel_item_kind::packet, true);
    EXPECT_TRUE(turn.working);
    ASSERT_TRUE(caller.begin_receive_turn(turn));
    EXPECT_EQ(turn.number, first) << "the channel was handed on although nobody else wanted it";
    EXPECT_FALSE(turn.working);
    // A read that leads to no work ends the turn; the next read is a new one.
    caller.end_receive_turn(turn, channel_item_kind::nothing);
    ASSERT_TRUE(caller.begin_receive_turn(turn));
    EXPECT_GT(turn.number, first);
}

TEST_F(ReceiveTurns, AnIdleThreadTakesTheChannelOverFromWorkThatRunsLong)
{
    rpc_caller_instance::receive_turn worker;
    ASSERT_TRUE(caller.begin_receive_turn(worker));
    caller.end_receive_turn(worker, channel_item_kind::packet, true);
    // The follower waits for the worker's bound, then reads in a turn of its own.
    auto follower = std::async(std::launch::async, [this] {
        rpc_caller_instance::receive_turn turn;
        return caller.begin_receive_turn(turn) ? turn.number : 0;
    });
    ASSERT_EQ(follower.wait_for(test_support::k_process_wait), std::future_status::ready);
    EXPECT_GT(follower.get(), worker.number);
    // The worker, back, no longer holds the channel: it waits until it ends.
    auto back = std::async(std::launch::async, [&] { return caller.begin_receive_turn(worker); });
    ASSERT_TRUE(test_support::eventually([&] { return caller.has_idle_receiver(); }));
    caller.channel_closed();
    ASSERT_EQ(back.wait_for(test_support::k_process_wait), std::future_status::ready);
    EXPECT_FALSE(back.get());
}

TEST_F(ReceiveTurns, ACallMadeAloneLeavesTheChannelToTheThreadThatReadsIt)
{
    counting_reader reader;
    caller.set_channel_reader(&reader);
    // This thread plays the receive thread, asleep in the channel.
    rpc_caller_instance::receive_turn turn;
    ASSERT_TRUE(caller.begin_receive_turn(turn));
    bytes result;
    auto call = std::async(std::launch::async,
                           [&] { return caller.call(0, "remote", {}, ipc_rpc::rpc_flags::none, result).value; });
    ASSERT_TRUE(test_support::eventually([&] { return channel.packet_count() == 1; }));
    // The answer wakes the reading thread, which hands it on.
    const bytes answer = ret_start(1, 3, text_bytes("abc"));
    caller.receive_packet(type_of(answer), seq_of(answer), answer);
    ASSERT_EQ(call.wait_for(test_support::k_process_wait), std::future_status::ready);
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(result, text_bytes("abc"));
    EXPECT_EQ(reader.wakes(), 0) << "the call took the channel from its reader, which then no longer watched it";
    // Nobody else wants the channel: the thread reads on in a turn of its own.
    caller.end_receive_turn(turn, channel_item_kind::packet);
    const auto first = turn.number;
    ASSERT_TRUE(caller.begin_receive_turn(turn));
    EXPECT_GT(turn.number, first);
}

TEST_F(ReceiveTurns, AClosedChannelEndsEveryIdleThread)
{
    rpc_caller_instance::receive_turn reader;
    ASSERT_TRUE(caller.begin_receive_turn(reader));
    std::future<bool> idle[2];
    for (auto& f : idle) {
        f = std::async(std::launch::async, [this] {
            rpc_caller_instance::receive_turn turn;
            return caller.begin_receive_turn(turn);
        });
    }
    caller.channel_closed();
    for (auto& f : idle) {
        ASSERT_EQ(f.wait_for(test_support::k_process_wait), std::future_status::ready);
        EXPECT_FALSE(f.get());
    }
    EXPECT_FALSE(caller.begin_receive_turn(reader));
}

} // namespace
