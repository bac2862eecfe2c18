// What the server's comm thread knows of the connections it has accepted
// and not yet set up: they are handed out one user at a time, so a user who
// adds many waits behind every other user's next one; and a peer that can
// send nothing more is seen without reading from its socket.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "gds_helper/unique_fd.h"
#include "ipc_rpc/linux/unix_domain_socket_connection.h"
#include "ipc_rpc/server/impl/user_turns.h"

namespace {

using ipc_rpc::server::impl::user_turns;

// Adds `item` for `user`, or takes the next and expects `item` (0: none).
struct turn_step {
    bool add;
    // Read only when adding; a take names no user, because the queue itself chooses whose turn it
    // is.
    uid_t user;
    int item;
};

turn_step add(uid_t user, int item)
{
    return {true, user, item};
}

turn_step next(int item)
{
    return {false, 0, item};
}

// The steps run in order on one queue that starts empty, so what a take expects depends on all the
// steps before it.
struct turns_case {
    const char* name;
    std::vector<turn_step> steps;
};

// In the third case, taking 11 moves user 1 behind user 2, and user 3 then joins behind user 1.
// The order is now 2, 1, 3, so the takes give 21, 12, 31, although 12 was added before 21.
const turns_case k_turns_cases[] = {
    {"one_user_in_order", {add(1, 11), add(1, 12), add(1, 13), next(11), next(12), next(13), next(0)}},
    {"many_of_one_user_wait_behind_each_other_users_first",
     {add(1, 11), add(1, 12), add(1, 13), add(1, 14), add(2, 21), add(3, 31), next(11), next(21), next(31),
      next(12), next(13), next(14), next(0)}},
    {"a_user_served_waits_behind_the_users_already_waiting",
     {add(1, 11), add(1, 12), add(2, 21), next(11), add(3, 31), next(21), next(12), next(31), next(0)}},
    {"a_user_back_after_its_last_was_taken_comes_last",
     {add(1, 11), add(2, 21), next(11), add(1, 12), add(3, 31), next(21), next(12), next(31), next(0)}},
    {"nothing_waiting", {next(0), add(7, 71), next(71), next(0)}},
};

class UserTurns : public ::testing::TestWithParam<turns_case> {};

TEST_P(UserTurns, HandsOutEachUsersOldestInTurn)
{
    user_turns<int> turns;
    // The test's own count of untaken items, compared with the queue's size after each step.
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto& step = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.add) {
            const auto of_user = turns.waiting(step.user);
            turns.push(step.user, step.item);
            ++waiting;
            EXPECT_EQ(turns.waiting(step.user), of_user + 1);
        } else {
            const auto taken = turns.pop();
            // An empty result becomes 0, so an item in the table must never be 0 itself.
            EXPECT_EQ(taken.value_or(0), step.item);
            // A take from an empty queue must not lower the count: it is unsigned and would wrap.
            waiting -= taken ? 1 : 0;
        }
        EXPECT_EQ(turns.size(), waiting);
        EXPECT_EQ(turns.empty(), waiting == 0);
    }
}

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, UserTurns, ::testing::ValuesIn(k_turns_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UserTurnsCounts, CountsPerUserAndDropsEverythingOnClear)
{
    user_turns<int> turns;
    turns.push(5, 51);
    turns.push(5, 52);
    turns.push(6, 61);
    EXPECT_EQ(turns.waiting(5), 2u);
    EXPECT_EQ(turns.waiting(6), 1u);
    EXPECT_EQ(turns.waiting(7), 0u);
    EXPECT_EQ(turns.pop(), 51);
    EXPECT_EQ(turns.waiting(5), 1u);
    turns.clear();
    EXPECT_TRUE(turns.empty());
    EXPECT_EQ(turns.waiting(5), 0u);
    EXPECT_EQ(turns.pop(), std::nullopt);
    // User 6 still had 61 waiting at the clear; getting 62 here shows that the old item does not
    // come back.
    turns.push(6, 62);
    EXPECT_EQ(turns.pop(), 62);
}

// What the peer did to its end of a connected pair.
enum class peer_end { open, closed, shut_down_sending, shut_down_receiving, sent_and_closed };

struct hang_up_case {
    const char* name;
    peer_end peer;
    bool hung_up;
};

// Only the peer's sending side counts: a peer that shut down just its receiving can still send, so
// it has not hung up.
const hang_up_case k_hang_up_cases[] = {
    {"open", peer_end::open, false},
    {"closed", peer_end::closed, true},
    {"shut_down_sending", peer_end::shut_down_sending, true},
    {"shut_down_receiving_only", peer_end::shut_down_receiving, false},
    {"sent_bytes_then_closed", peer_end::sent_and_closed, true},
};

class PeerHungUp : public ::testing::TestWithParam<hang_up_case> {};

TEST_P(PeerHungUp, IsSeenWithoutReading)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Owned from here on, so a failed assertion below still closes the peer's end.
    gds_helper::unique_fd peer(ends[1]);
    // Nothing runs this context, so the answer must come from the call itself and not from a
    // handler. Declared before the channel, it also outlives it.
    asio::io_context io;
    auto channel = std::make_shared<ipc_rpc::impl_linux::uds_channel>(io);
    ASSERT_FALSE(channel->adopt(gds_helper::unique_fd(ends[0])));
    switch (GetParam().peer) {
    case peer_end::open:
        break;
    case peer_end::closed:
        peer.reset();
        break;
    case peer_end::shut_down_sending:
        ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
        break;
    case peer_end::shut_down_receiving:
        ASSERT_EQ(::shutdown(peer.get(), SHUT_RD), 0);
        break;
    case peer_end::sent_and_closed:
        // The byte stays unread ahead of the end of the stream, so the hang-up must be seen even
        // with data still waiting.
        ASSERT_EQ(::write(peer.get(), "x", 1), 1);
        peer.reset();
        break;
    }
    EXPECT_EQ(channel->peer_hung_up(), GetParam().hung_up);
    EXPECT_EQ(channel->peer_hung_up(), GetParam().hung_up) << "looking again finds the same";
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerHungUp, ::testing::ValuesIn(k_hang_up_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
