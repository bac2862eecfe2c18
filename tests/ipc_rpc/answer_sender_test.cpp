// The answer sender's wait for a block of a peer that has taken every packet:
// a peer that gives none back for a whole wait is given up, one whose blocks
// went to other answers of its connection meanwhile reads and is kept.
#include "ipc_rpc/impl/answer_sender.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_engine_fakes.h"
#include "support/eventually.h"

namespace {

using ipc_rpc::impl::answer_sender;

// A send channel whose peer takes every packet the moment it is posted and
// gives blocks back when the test says. The kernel hands a block given back
// to whichever sender takes it first; here the test decides: blocks can go
// to the senders that only try (the pool threads' answers), so the thread
// waiting for one loses every race. That wait ends in vain only when the
// test lets its deadline pass, so no outcome depends on how fast a thread is.
class contested_channel final : public ipc_rpc::impl::channel_interface {
public:
    std::span<std::byte> acquire_free_block() override
    {
        bool busy = false;
        return acquire_free_block_until(std::chrono::steady_clock::time_point::max(), busy);
    }

    std::span<std::byte> try_acquire_free_block(bool& busy) override
    {
        std::lock_guard lock(m_mutex);
        busy = false;
        if (m_closed)
            return {};
        if (m_for_trying > 0) {
            --m_for_trying;
            return new_block();
        }
        if (m_free > 0) {
            --m_free;
            return new_block();
        }
        busy = true;
        return {};
    }

    std::span<std::byte> acquire_free_block_until(std::chrono::steady_clock::time_point /*deadline*/,
                                                  bool& busy) override
    {
        std::unique_lock lock(m_mutex);
        ++m_waits;
        m_waiting = true;
        m_changed.notify_all();
        const auto passed = m_deadlines_passed;
        m_changed.wait(lock, [&] { return m_closed || m_free > 0 || m_deadlines_passed != passed; });
        m_waiting = false;
        busy = false;
        if (m_closed)
            return {};
        if (m_free > 0) {
            --m_free;
            return new_block();
        }
        busy = true;
        return {};
    }

    bool peer_has_untaken() const noexcept override { return m_untaken.load(); }

    bool post_block(std::byte* block, std::size_t packet_size) override
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_blocks.find(block);
        if (m_closed || it == m_blocks.end() || packet_size > ipc_rpc::impl::k_block_size)
            return false;
        m_packets.emplace_back(block, block + packet_size);
        m_blocks.erase(it);
        return true;
    }

    std::string_view name() const override { return "contested"; }

    // Blocks the peer gives back, to whoever asks first: the waiting thread.
    void give_back(std::size_t count)
    {
        std::lock_guard lock(m_mutex);
        m_free += count;
        m_changed.notify_all();
    }
    // Blocks the peer gives back that the senders which only try win.
    void give_back_to_trying_senders(std::size_t count)
    {
        std::lock_guard lock(m_mutex);
        m_for_trying += count;
    }
    void leave_a_packet_untaken(bool untaken) { m_untaken = untaken; }

    // True once a thread waits for a block in the `nth` wait since the start.
    bool waiting_in(std::size_t nth)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_waiting && m_waits == nth; });
    }
    std::size_t waits() const
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }
    // Ends the wait under way with no block: its deadline passed.
    void pass_deadline()
    {
        std::lock_guard lock(m_mutex);
        ++m_deadlines_passed;
        m_changed.notify_all();
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    std::vector<bytes> packets() const
    {
        std::lock_guard lock(m_mutex);
        return m_packets;
    }
    std::size_t packet_count() const
    {
        std::lock_guard lock(m_mutex);
        return m_packets.size();
    }

private:
    // Under the mutex.
    std::span<std::byte> new_block()
    {
        auto block = std::make_unique<std::byte[]>(ipc_rpc::impl::k_block_size);
        std::byte* data = block.get();
        m_blocks.emplace(data, std::move(block));
        return {data, ipc_rpc::impl::k_block_size};
    }

    mutable std::mutex m_mutex;     // guards everything below but m_untaken
    std::condition_variable m_changed;
    std::map<std::byte*, std::unique_ptr<std::byte[]>> m_blocks;   // taken, not yet posted
    std::vector<bytes> m_packets;
    std::size_t m_free = 0;         // every block starts with the peer
    std::size_t m_for_trying = 0;
    std::size_t m_waits = 0;
    std::uint64_t m_deadlines_passed = 0;
    bool m_waiting = false;
    bool m_closed = false;
    std::atomic<bool> m_untaken{false};
};

// What happens during one wait for a block that ends with its deadline.
struct vain_wait {
    std::size_t answers_beside = 0;   // small answers that take the blocks the peer gives back
    bool untaken = false;             // the peer leaves a packet untaken
};

struct wait_case {
    const char* name;
    std::vector<vain_wait> waits;     // each ends without a block
    bool dropped;                     // else it waits again, and the answer goes out once blocks come
};

void PrintTo(const wait_case& c, std::ostream* out)
{
    *out << c.name;
}

const wait_case k_wait_cases[] = {
    {"BlocksTakenByOtherAnswers", {{24, false}}, false},
    {"BlocksTakenByOtherAnswersOnlyInTheFirstWait", {{24, false}, {0, false}}, true},
    {"NoBlockGivenBack", {{0, false}}, true},
    {"APacketLeftUntaken", {{0, true}}, false},
    {"APacketLeftUntakenThenNoBlockGivenBack", {{0, true}, {0, false}}, true},
};

constexpr std::size_t k_pool_threads = 4;
constexpr std::uint64_t k_large_seq = 1;

class AnswerSenderBlockWait : public ::testing::TestWithParam<wait_case> {
protected:
    AnswerSenderBlockWait()
    {
        sender.on_overflow([this] { ++drops; });
    }
    ~AnswerSenderBlockWait() override
    {
        channel.close();   // ends a wait that is still under way
        sender.stop();
    }

    // As the executor's threads answer calls that finished meanwhile.
    void answer_from_pool(std::size_t count)
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < k_pool_threads; ++t)
            pool.emplace_back([this, t, count] {
                for (std::size_t i = t; i < count; i += k_pool_threads)
                    sender.send(next_seq + i, 0, text_bytes("small"));
            });
        pool.clear();
        next_seq += count;
    }

    contested_channel channel;
    answer_sender sender{channel};
    std::atomic<int> drops{0};
    std::uint64_t next_seq = 100;
};

// The large answer's pieces, joined in the order posted.
bytes joined_answer(const std::vector<bytes>& packets)
{
    bytes joined;
    for (const auto& a : answers_of(packets)) {
        if (a.seq_id != k_large_seq)
            continue;
        EXPECT_EQ(a.type, joined.empty() ? 6u : 7u);
        if (a.type == 7) {
            EXPECT_EQ(a.value, static_cast<std::int64_t>(joined.size()));
        }
        joined.insert(joined.end(), a.data.begin(), a.data.end());
    }
    return joined;
}

TEST_P(AnswerSenderBlockWait, GivesUpOnlyAPeerThatGaveNoBlockBackForAWholeWait)
{
    const auto& row = GetParam();
    const bytes large = tiled(3 * 4072 + 100);
    sender.send(k_large_seq, 0, large);   // no block free: the answer thread takes it over
    std::size_t beside = 0;
    for (std::size_t w = 0; w < row.waits.size(); ++w) {
        ASSERT_TRUE(channel.waiting_in(w + 1)) << "wait " << w + 1 << " did not begin";
        channel.give_back_to_trying_senders(row.waits[w].answers_beside);
        answer_from_pool(row.waits[w].answers_beside);
        beside += row.waits[w].answers_beside;
        ASSERT_EQ(channel.packet_count(), beside) << "every small answer goes out beside the waiting one";
        channel.leave_a_packet_untaken(row.waits[w].untaken);
        channel.pass_deadline();
    }
    if (row.dropped) {
        EXPECT_TRUE(test_support::eventually([&] { return drops.load() > 0; }))
            << "the peer was not given up";
        EXPECT_EQ(channel.waits(), row.waits.size()) << "a given-up peer is waited for no more";
        EXPECT_EQ(drops.load(), 1);
        return;
    }
    ASSERT_TRUE(channel.waiting_in(row.waits.size() + 1))
        << "the peer was given up, " << drops.load() << " times";
    channel.leave_a_packet_untaken(false);
    channel.give_back(4);
    ASSERT_TRUE(test_support::eventually([&] { return channel.packet_count() == beside + 4; }))
        << channel.packet_count() << " packets posted";
    EXPECT_EQ(drops.load(), 0);
    EXPECT_EQ(joined_answer(channel.packets()), large);
}

INSTANTIATE_TEST_SUITE_P(Waits, AnswerSenderBlockWait, ::testing::ValuesIn(k_wait_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
