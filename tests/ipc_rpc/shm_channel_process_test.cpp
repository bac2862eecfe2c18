// The call channel between two real processes: the parent creates both
// directions as the service does, a forked child opens them by name as the
// producer does, with mappings of its own.
#include "ipc_rpc/impl/shm_channel_handle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ipc_rpc/impl/little_endian.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace {

using namespace ipc_rpc::impl;
using namespace std::chrono_literals;

constexpr std::uint64_t k_packets = 10000;

void write_counter(std::span<std::byte> block, std::uint64_t counter)
{
    store_le(block.data(), counter);
    store_le(block.data() + block.size() - 8, ~counter);   // both ends of the block travel
}

bool holds_counter(const channel_item& item, std::uint64_t counter)
{
    return item.kind == channel_item_kind::packet && item.size == 4096
           && load_le<std::uint64_t>(item.block) == counter
           && load_le<std::uint64_t>(item.block + item.size - 8) == ~counter;
}

bool send_counter(shm_channel_handle& channel, std::uint64_t counter)
{
    const auto block = channel.acquire_free_block();
    if (block.size() != 4096)
        return false;
    write_counter(block, counter);
    return channel.post_block(block.data());
}

// Parent to child on `down`, child to parent on `up`.
struct channel_pair {
    std::shared_ptr<shared_memory_impl> down = make_send_channel("brumo_test_proc");
    std::shared_ptr<shared_memory_impl> up = make_recv_channel("brumo_test_proc");
};

TEST(ShmChannelProcesses, TenThousandPacketsInOrderInBothDirections)
{
    channel_pair channels;
    const std::string down_name = channels.down->name();
    const std::string up_name = channels.up->name();

    // Fork first: the child runs single-threaded and echoes every packet it
    // takes, so both directions are full at times and senders must wait.
    test_support::child_process child([&] {
        shm_channel_handle down(shared_memory_impl::open(down_name));
        shm_channel_handle up(shared_memory_impl::open(up_name));
        for (std::uint64_t i = 0; i < k_packets; ++i) {
            const auto item = down.wait_item();
            if (!holds_counter(item, i))
                return 1;
            down.release_block(item.block, item.size);
            if (!send_counter(up, i))
                return 2;
        }
        return 0;
    });

    shm_channel_handle down(channels.down);
    shm_channel_handle up(channels.up);
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> out_of_order{false};
    std::jthread sender([&] {
        for (std::uint64_t i = 0; i < k_packets && send_counter(down, i); ++i)
            sent.store(i + 1);
    });
    std::jthread receiver([&] {
        for (std::uint64_t i = 0; i < k_packets; ++i) {
            const auto item = up.wait_item();
            if (item.kind == channel_item_kind::closed)
                return;
            if (!holds_counter(item, i))
                out_of_order = true;
            up.release_block(item.block, item.size);
            received.store(i + 1);
        }
    });

    EXPECT_EQ(child.wait(60s), 0);
    EXPECT_TRUE(test_support::eventually([&] { return received.load() == k_packets; }, test_support::k_process_wait));
    // Whatever happened, no thread may stay blocked on a channel.
    down.close();
    up.close();
    sender.join();
    receiver.join();
    EXPECT_EQ(sent.load(), k_packets);
    EXPECT_EQ(received.load(), k_packets);
    EXPECT_FALSE(out_of_order.load());
}

// One side waits for a packet; the other closes the channel it waits on.
// A "ready" packet first makes sure the waiter got that far.
TEST(ShmChannelProcesses, ParentClosingWakesTheChildsWait)
{
    channel_pair channels;
    const std::string down_name = channels.down->name();
    const std::string up_name = channels.up->name();

    test_support::child_process child([&] {
        shm_channel_handle down(shared_memory_impl::open(down_name));
        shm_channel_handle up(shared_memory_impl::open(up_name));
        if (!send_counter(up, 1))
            return 1;
        return down.wait_item().kind == channel_item_kind::closed ? 0 : 2;
    });

    shm_channel_handle down(channels.down);
    shm_channel_handle up(channels.up);
    const auto ready = up.wait_item();
    EXPECT_TRUE(holds_counter(ready, 1));
    down.close();
    EXPECT_EQ(child.wait(30s), 0);
}

TEST(ShmChannelProcesses, ChildClosingWakesTheParentsWait)
{
    channel_pair channels;
    const std::string down_name = channels.down->name();
    const std::string up_name = channels.up->name();

    test_support::child_process child([&] {
        shm_channel_handle down(shared_memory_impl::open(down_name));
        shm_channel_handle up(shared_memory_impl::open(up_name));
        const auto ready = down.wait_item();
        if (!holds_counter(ready, 1))
            return 1;
        up.close();
        return 0;
    });

    shm_channel_handle down(channels.down);
    shm_channel_handle up(channels.up);
    ASSERT_TRUE(send_counter(down, 1));
    auto waiting = std::async(std::launch::async, [&] { return up.wait_item(); });
    EXPECT_EQ(child.wait(30s), 0);
    // A child that failed before closing must not leave the wait blocked.
    if (waiting.wait_for(10s) != std::future_status::ready)
        up.close();
    EXPECT_EQ(waiting.get().kind, channel_item_kind::closed);
    EXPECT_TRUE(channels.up->is_closed());
}

} // namespace
