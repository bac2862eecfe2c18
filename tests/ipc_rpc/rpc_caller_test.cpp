/*
 * Exercises rpc_caller_instance from both sides: what a call or close request puts on a recording
 * channel, and how answer packets fed back complete the waiting caller. Blocking calls run on
 * threads of their own, while the test waits for their packets with posted(), plays the peer with
 * feed() and collects the status with outcome(). One-way requests return without an answer and run
 * on the test's thread. Sequence ids start at 1 for each caller, so a test can address its answers
 * in advance. Tables cover packet cutting, answer sequences and channel failures; log lines are
 * checked in a child process.
 */
#include "ipc_rpc/impl/rpc_caller.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc_rpc/impl/rpc_packet.h"
#include "rpc_engine_fakes.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using ipc_rpc::rpc_flags;
using ipc_rpc::status;
using ipc_rpc::impl::k_max_result_size;
using ipc_rpc::impl::rpc_caller_instance;

// Address space for a block over the limit that faults on any access: the
// caller must refuse it by its size alone, and no page of it is ever filled.
class untouchable_bytes {
public:
    explicit untouchable_bytes(std::size_t size) : m_size(size)
    {
        // PROT_NONE makes any access fault, and MAP_NORESERVE keeps the large range from reserving
        // swap. mmap reports failure as MAP_FAILED, not null, hence the explicit test before
        // m_data is set.
        void* at = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at != MAP_FAILED)
            m_data = static_cast<std::byte*>(at);
    }
    // A copy would unmap the same range a second time.
    untouchable_bytes(const untouchable_bytes&) = delete;
    untouchable_bytes& operator=(const untouchable_bytes&) = delete;
    ~untouchable_bytes()
    {
        if (m_data)
            ::munmap(m_data, m_size);
    }
    // Empty when the mapping failed.
    std::span<const std::byte> view() const
    {
        return m_data ? std::span<const std::byte>(m_data, m_size) : std::span<const std::byte>();
    }

private:
    std::byte* m_data = nullptr;
    std::size_t m_size;
};

// Passed by hand where a test calls receive_packet directly, for instance with an empty packet
// that has no type of its own to read.
constexpr std::uint32_t k_ret_start = 6;
constexpr std::uint32_t k_ret_step = 7;
constexpr std::uint32_t k_ret_err = 8;

// The caller over a recording channel. Calls run on threads of their own;
// the test plays the receive thread. Whatever happens, no call stays blocked
// when the test ends.
class CallerTest : public ::testing::Test {
protected:
    // Shared by the test and the thread that makes the call. The thread writes result and then
    // fulfils promise, so the test may read result only after outcome reports the call as ended.
    // promise stands ahead of outcome because the latter's initialiser takes the future from it.
    struct pending_call {
        bytes result;
        std::promise<status> promise;
        std::future<status> outcome = promise.get_future();
    };

    // Runs before any member is destroyed. Without it a call still waiting for an answer would
    // keep its thread from ending, and the join in m_threads would block for good.
    ~CallerTest() override { caller.abort_all(); }

    // Returns at once; the call gets its id and sends its packets later, on the new thread. Tests
    // therefore wait for posted() before they feed an answer. initial_result is what the result
    // block holds when the call begins.
    std::shared_ptr<pending_call> start_call(ipc_rpc::object_handle object_id, std::string method, bytes parameters,
                                             bytes initial_result = {})
    {
        auto call = std::make_shared<pending_call>();
        call->result = std::move(initial_result);
        // The thread owns its copies of method and parameters, since start_call may return before
        // the call has used them.
        m_threads.emplace_back([this, call, object_id, method = std::move(method),
                                parameters = std::move(parameters)] {
            call->promise.set_value(caller.call(object_id, method, parameters, rpc_flags::none, call->result));
        });
        return call;
    }

    std::shared_ptr<pending_call> start_close(ipc_rpc::object_handle object_id)
    {
        auto call = std::make_shared<pending_call>();
        m_threads.emplace_back(
            [this, call, object_id] { call->promise.set_value(caller.close_handle(object_id, rpc_flags::none)); });
        return call;
    }

    // Counts what the channel holds, including packets of earlier calls in the same test. A false
    // result means the packets did not come in time.
    bool posted(std::size_t count)
    {
        return test_support::eventually([&] { return channel.packet_count() >= count; });
    }

    void feed(const bytes& packet) { feed_span(packet); }
    void feed_span(std::span<const std::byte> packet)
    {
        // The type is the low byte of the first little-endian word, and the sequence id is the
        // eight bytes at offset 8. The packet therefore has to hold at least 16 bytes; shorter
        // ones go straight to receive_packet.
        caller.receive_packet(ipc_rpc::impl::load_le<std::uint32_t>(packet.data()) & 0xFF,
                              ipc_rpc::impl::load_le<std::uint64_t>(packet.data() + 8), packet);
    }

    // The call's status; -1 when it did not end (a failed test, not a hang).
    static std::int32_t outcome(pending_call& call)
    {
        // get() below empties the future, so the outcome of a call can be asked for only once.
        if (call.outcome.wait_for(10s) != std::future_status::ready)
            return -1;
        return call.outcome.get().value;
    }

    // A zero wait looks at this moment only: true does not rule out that the call ends a little
    // later.
    static bool still_waiting(pending_call& call) { return call.outcome.wait_for(0s) == std::future_status::timeout; }

    recording_channel channel;
    rpc_caller_instance caller{channel};

private:
    // Declared last so that it is destroyed first, while the caller and the channel that the
    // threads use still exist.
    std::vector<std::jthread> m_threads;   // joined after the destructor's abort_all
};

// ---- cutting a call into packets -------------------------------------------

struct cutting_case {
    const char* name;
    std::size_t parameter_size;
    std::vector<std::size_t> packet_sizes;
};

// Shows the row's name in failure messages instead of a byte dump of the struct.
void PrintTo(const cutting_case& row, std::ostream* out)
{
    *out << row.name;
}

// A start packet carries up to 4096 - 96 = 4000 bytes of parameters and a step up to 4096 - 24 =
// 4072. So 8072 bytes fill two packets exactly, and 8073 need a third one of 24 + 1 = 25 bytes.
const cutting_case k_cutting_cases[] = {
    {"no_parameters", 0, {96}},
    {"fills_the_start_packet", 4000, {4096}},
    {"one_byte_more", 4001, {4096, 25}},
    {"fills_one_step", 8072, {4096, 4096}},
    {"three_packets", 8073, {4096, 4096, 25}},
};

class CallerCutting : public CallerTest, public ::testing::WithParamInterface<cutting_case> {};

TEST_P(CallerCutting, SendsTheParametersInOrderedPieces)
{
    const auto& row = GetParam();
    const bytes parameters = pattern(row.parameter_size);
    bytes unused;
    // Being one-way, the call returns once its packets are out, so it can run on the test's thread
    // with nobody answering.
    ASSERT_EQ(caller.call(7, "method", parameters, rpc_flags::one_way, unused).value, 0);

    const auto packets = channel.packets();
    ASSERT_EQ(packets.size(), row.packet_sizes.size());
    bytes reassembled;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].size(), row.packet_sizes[i]);
        // The packets of one call share its id, which is 1 for the first call of a fresh caller.
        EXPECT_EQ(seq_of(packets[i]), 1u);
        if (i == 0) {
            const auto start = ipc_rpc::impl::parse_call_start(packets[i]);
            ASSERT_TRUE(start.has_value());
            EXPECT_EQ(start->total, row.parameter_size);
            EXPECT_EQ(start->object_id, 7u);
            EXPECT_EQ(start->method, "method");
            EXPECT_EQ(start->flags, rpc_flags::one_way);
            reassembled.insert(reassembled.end(), start->data.begin(), start->data.end());
        } else {
            const auto step = ipc_rpc::impl::parse_call_step(packets[i]);
            ASSERT_TRUE(step.has_value());
            // A step has to begin where the bytes gathered so far end, so this also fixes the
            // order of the packets. With 8073 bytes the steps begin at 4000 and 8072.
            EXPECT_EQ(step->offset, reassembled.size());
            reassembled.insert(reassembled.end(), step->data.begin(), step->data.end());
        }
    }
    EXPECT_EQ(reassembled, parameters);
    EXPECT_TRUE(unused.empty());   // a one-way call leaves the result block alone
}

INSTANTIATE_TEST_SUITE_P(All, CallerCutting, ::testing::ValuesIn(k_cutting_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- answers ----------------------------------------------------------------

struct answer_case {
    const char* name;
    // Builds the peer's packets for the call's sequence id, in the order they are to be fed.
    std::function<std::vector<bytes>(std::uint64_t seq_id)> answers;
    std::int32_t status;
    std::optional<bytes> result;   // unchecked when the call fails without answer data
};

void PrintTo(const answer_case& row, std::ostream* out)
{
    *out << row.name;
}

// These stand above the table because some rows copy them into result while the table is
// initialised; placed below it, they would not have been constructed yet.
const bytes k_abc = text_bytes("abc");
const bytes k_caller_ten = pattern(10);
const bytes k_5000 = pattern(5000);

// A view into b, which has to outlive it; offset + size may not pass the end of b.
std::span<const std::byte> part(const bytes& b, std::size_t offset, std::size_t size)
{
    return std::span<const std::byte>(b).subspan(offset, size);
}

// A result is complete when its pieces reach the announced size, each beginning where the last one
// ended, as in 4072 + 928 = 5000. A step past the end, an overlap, a hole or a second start fails
// the call with 30, and so does an error packet carrying status 0. A real error ends the call with
// its own code, even between pieces, and its data replaces the result. An announced size over the
// limit fails with 40 at the start packet.
const answer_case k_answer_cases[] = {
    {"empty_result", [](auto s) { return std::vector<bytes>{ret_start(s, 0, {})}; }, 0, bytes{}},
    {"one_packet", [](auto s) { return std::vector<bytes>{ret_start(s, 3, k_abc)}; }, 0, k_abc},
    {"data_longer_than_announced", [](auto s) { return std::vector<bytes>{ret_start(s, 2, k_abc)}; }, 0, k_abc},
    {"two_pieces",
     [](auto s) { return std::vector<bytes>{ret_start(s, 5000, part(k_5000, 0, 4072)), ret_step(s, 4072, part(k_5000, 4072, 928))}; },
     0, k_5000},
    {"step_ending_exactly_at_the_end",
     [](auto s) { return std::vector<bytes>{ret_start(s, 10, part(k_caller_ten, 0, 4)), ret_step(s, 4, part(k_caller_ten, 4, 6))}; },
     0, k_caller_ten},
    {"step_one_byte_past_the_end",
     [](auto s) { return std::vector<bytes>{ret_start(s, 10, part(k_caller_ten, 0, 4)), ret_step(s, 4, pattern(7))}; },
     30, std::nullopt},
    {"overlapping_step",
     [](auto s) { return std::vector<bytes>{ret_start(s, 10, part(k_caller_ten, 0, 4)), ret_step(s, 2, part(k_caller_ten, 2, 8))}; },
     30, std::nullopt},
    {"repeated_step_leaving_a_hole",
     [](auto s) {
         // 4 + 3 + 3 makes the announced 10, so a byte count alone would call this complete
         // although bytes 7 to 9 never came. The second step is refused because offset 7 was due.
         return std::vector<bytes>{ret_start(s, 10, part(k_caller_ten, 0, 4)),
                                   ret_step(s, 4, part(k_caller_ten, 4, 3)),
                                   ret_step(s, 4, part(k_caller_ten, 4, 3))};
     },
     30, std::nullopt},
    {"step_after_a_hole",
     [](auto s) { return std::vector<bytes>{ret_start(s, 10, part(k_caller_ten, 0, 4)), ret_step(s, 7, part(k_caller_ten, 7, 3))}; },
     30, std::nullopt},
    {"step_without_start", [](auto s) { return std::vector<bytes>{ret_step(s, 0, k_abc)}; }, 30, std::nullopt},
    {"repeated_start",
     [](auto s) { return std::vector<bytes>{ret_start(s, 10, part(k_caller_ten, 0, 4)), ret_start(s, 10, part(k_caller_ten, 0, 4))}; },
     30, std::nullopt},
    {"error_with_data", [](auto s) { return std::vector<bytes>{ret_err(s, 20, k_abc)}; }, 20, k_abc},
    {"error_without_data", [](auto s) { return std::vector<bytes>{ret_err(s, 6)}; }, 6, bytes{}},
    {"error_carrying_success", [](auto s) { return std::vector<bytes>{ret_err(s, 0, k_abc)}; }, 30, std::nullopt},
    {"error_during_pieces",
     [](auto s) { return std::vector<bytes>{ret_start(s, 10, part(k_caller_ten, 0, 4)), ret_err(s, 41)}; }, 41, bytes{}},
    {"result_one_byte_over_the_limit",
     [](auto s) { return std::vector<bytes>{ret_start(s, k_max_result_size + 1, k_abc)}; }, 40, std::nullopt},
};

class CallerAnswers : public CallerTest, public ::testing::WithParamInterface<answer_case> {};

TEST_P(CallerAnswers, CompleteTheWaitingCall)
{
    const auto& row = GetParam();
    // The block starts out filled, so the rows that expect an empty result show that old content
    // is cleared.
    const bytes leftover = text_bytes("leftover");
    auto call = start_call(0, "f", {}, leftover);
    ASSERT_TRUE(posted(1));
    // This is the first call of a fresh caller, so the answers are addressed to id 1.
    for (const auto& packet : row.answers(1))
        feed(packet);

    EXPECT_EQ(outcome(*call), row.status);
    if (row.result) {
        EXPECT_EQ(call->result, *row.result);
    }
}

INSTANTIATE_TEST_SUITE_P(All, CallerAnswers, ::testing::ValuesIn(k_answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallerTest, ResultOfExactlyTheLimitIsAccepted)
{
    auto call = start_call(0, "f", {});
    ASSERT_TRUE(posted(1));
    // Data bytes in a full answer packet: 4096 less the 24-byte header.
    constexpr std::size_t k_piece = 4072;
    const bytes piece = pattern(k_piece);
    // The start packet already brings the first piece, which is why the count below begins at 1
    // and the first step lands at offset 4072.
    feed(ret_start(1, k_max_result_size, piece));
    // One step packet rewritten in place for every piece: building 25 000
    // fresh packets would cost far more than the transfer itself.
    bytes step = ret_step(1, 0, piece);
    std::uint64_t pieces = 1;
    for (std::uint64_t offset = k_piece; offset < k_max_result_size; offset += k_piece, ++pieces) {
        // The last piece is cut to what is left, since a step past the announced size would fail
        // the call.
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(k_piece, k_max_result_size - offset));
        // The header holds the packet length at byte 4 and the data offset at byte 16, and both
        // change from piece to piece. The data begins at byte 24.
        ipc_rpc::impl::store_le(step.data() + 4, static_cast<std::uint32_t>(24 + size));
        ipc_rpc::impl::store_le(step.data() + 16, offset);
        step[24] = static_cast<std::byte>(pieces & 0xFF);   // marks where each piece lands
        feed_span(std::span<const std::byte>(step).first(24 + size));
    }
    ASSERT_EQ(outcome(*call), 0);
    // An ASSERT because the checks below index into the result and need its full size.
    ASSERT_EQ(call->result.size(), k_max_result_size);
    EXPECT_EQ(call->result[0], piece[0]);
    // Piece 0 has no mark and was checked above. The marks repeat every 256 pieces, so a piece
    // that landed in a near neighbour's place shows up.
    for (std::uint64_t i = 1; i < pieces; ++i) {
        ASSERT_EQ(call->result[i * k_piece], static_cast<std::byte>(i & 0xFF)) << "piece " << i;
    }
    // The last piece is the front part of the same pattern, so the result's final byte is found in
    // it at the remainder.
    EXPECT_EQ(call->result[k_max_result_size - 1], piece[(k_max_result_size - 1) % k_piece]);
}

TEST_F(CallerTest, AnswersGoToTheCallWithTheirSequenceId)
{
    constexpr int k_calls = 8;
    std::vector<std::shared_ptr<pending_call>> calls;
    for (int i = 0; i < k_calls; ++i)
        calls.push_back(start_call(0, "f", {}));
    ASSERT_TRUE(posted(k_calls));

    // Answer newest first; each answer names its call.
    for (std::uint64_t seq = k_calls; seq >= 1; --seq)
        feed(ret_start(seq, 8, text_bytes(fmt::format("seq {:4}", seq))));

    std::vector<std::string> results;
    for (auto& call : calls) {
        ASSERT_EQ(outcome(*call), 0);
        // Each text is four characters followed by the number padded to four places, which makes
        // the 8 bytes announced in its start packet.
        results.emplace_back(reinterpret_cast<const char*>(call->result.data()), call->result.size());
    }
    // Calls were numbered in the order their threads got to send.
    std::vector<std::string> expected;
    for (const auto& packet : channel.packets())
        expected.push_back(fmt::format("seq {:4}", seq_of(packet)));
    // Which call got which id is not known here, so both lists are sorted before they are
    // compared. A lost answer, or one delivered twice, would still make them differ.
    std::sort(results.begin(), results.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(results, expected);
}

TEST_F(CallerTest, UnmatchedAndUnknownPacketsChangeNothing)
{
    auto call = start_call(0, "f", {});
    ASSERT_TRUE(posted(1));
    feed(ret_start(2, 3, k_abc));                          // no such call
    feed(ret_err(99, 5));
    // The packet is a well-formed error for the waiting call, so it would end that call if the
    // type argument were ignored.
    caller.receive_packet(9, 1, ret_err(1, 5));            // unknown type
    caller.receive_packet(4, 1, ret_err(1, 5));            // a call packet is not an answer
    // These three name the id of the waiting call but are shorter than the 24-byte answer header.
    caller.receive_packet(k_ret_err, 1, bytes(16));        // shorter than an answer
    caller.receive_packet(k_ret_start, 1, bytes(23));
    caller.receive_packet(k_ret_step, 1, bytes(0));
    EXPECT_TRUE(still_waiting(*call));

    // The right answer still completes the call with its own data, which shows that none of the
    // packets above had ended it or spoiled its state.
    feed(ret_start(1, 3, k_abc));
    EXPECT_EQ(outcome(*call), 0);
    EXPECT_EQ(call->result, k_abc);
}

// ---- close-handle requests ----------------------------------------------------

TEST_F(CallerTest, CloseHandleSendsOneRequestAndReturnsThePeersAnswer)
{
    auto removed = start_close(42);
    ASSERT_TRUE(posted(1));
    const auto request = channel.packets().at(0);
    const auto close = ipc_rpc::impl::parse_call_close(request);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(request.size(), 24u);
    EXPECT_EQ(close->object_id, 42u);
    EXPECT_EQ(close->flags, rpc_flags::none);
    // An empty result is how the peer reports that the handle was closed.
    feed(ret_start(close->seq_id, 0, {}));
    EXPECT_EQ(outcome(*removed), 0);

    auto unknown = start_close(43);
    ASSERT_TRUE(posted(2));
    // The peer's error code is handed through unchanged to whoever closed the handle.
    feed(ret_err(seq_of(channel.packets().at(1)), 6));
    EXPECT_EQ(outcome(*unknown), 6);

    // Here 0 means only that the request was sent; it does not tell whether the peer knew the
    // handle.
    EXPECT_EQ(caller.close_handle(44, rpc_flags::one_way).value, 0);
    const auto packets = channel.packets();
    const auto one_way = ipc_rpc::impl::parse_call_close(packets.at(2));
    ASSERT_TRUE(one_way.has_value());
    EXPECT_EQ(one_way->flags, rpc_flags::one_way);
}

// ---- closing and failing channels ---------------------------------------------

TEST_F(CallerTest, SequenceIdsCountFromOneAcrossCallsAndCloseRequests)
{
    bytes result;
    ASSERT_EQ(caller.call(0, "a", {}, rpc_flags::one_way, result).value, 0);
    ASSERT_EQ(caller.close_handle(2, rpc_flags::one_way).value, 0);
    // The waiting call takes its id from the same counter as the two one-way requests before it,
    // so its answer is addressed to 3.
    auto answered = start_call(0, "b", {});
    ASSERT_TRUE(posted(3));
    feed(ret_start(3, 0, {}));
    ASSERT_EQ(outcome(*answered), 0);
    // 5000 bytes need a start with 4000 and a step with 1000, and both carry id 4.
    ASSERT_EQ(caller.call(0, "c", pattern(5000), rpc_flags::one_way, result).value, 0);

    std::vector<std::uint64_t> ids;
    for (const auto& packet : channel.packets())
        ids.push_back(seq_of(packet));
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 4}));   // the last call took two packets
}

TEST_F(CallerTest, AbortAllEndsWaitingCallsAndRefusesLaterOnes)
{
    auto first = start_call(0, "f", {});
    // The two threads may send in either order. That does not matter, since abort_all ends both
    // requests with the same status.
    auto second = start_close(5);
    ASSERT_TRUE(posted(2));
    caller.abort_all();
    EXPECT_EQ(outcome(*first), 42);
    EXPECT_EQ(outcome(*second), 42);

    // Read before the refused calls, so the comparison shows that they fail without asking the
    // channel for a block.
    const std::size_t acquired = channel.acquired();
    bytes result = text_bytes("kept");
    EXPECT_EQ(caller.call(0, "f", {}, rpc_flags::none, result).value, 42);
    EXPECT_EQ(caller.close_handle(5, rpc_flags::none).value, 42);
    EXPECT_EQ(channel.acquired(), acquired);   // nothing sent, no block taken
    EXPECT_EQ(result, text_bytes("kept"));

    // One-way requests still go out while the channel is open...
    EXPECT_EQ(caller.call(0, "f", {}, rpc_flags::one_way, result).value, 0);
    EXPECT_EQ(caller.close_handle(5, rpc_flags::one_way).value, 0);
    // Two packets from the aborted requests and two from the one-way ones.
    EXPECT_EQ(channel.packet_count(), 4u);
    // ...and fail once it is closed.
    channel.close();
    EXPECT_EQ(caller.call(0, "f", {}, rpc_flags::one_way, result).value, 42);
    EXPECT_EQ(caller.close_handle(5, rpc_flags::one_way).value, 42);

    // Late answers for the aborted calls find nothing.
    feed(ret_start(1, 3, k_abc));
}

struct channel_failure_case {
    const char* name;
    int acquires;              // blocks handed out before acquiring fails; -1 no limit
    int posts;                 // packets accepted before posting fails
    std::size_t parameter_size;
};

void PrintTo(const channel_failure_case& row, std::ostream* out)
{
    *out << row.name;
}

// -1 lifts a limit. The last two rows use 5000 bytes so that the call needs a second packet: its
// start goes out, and the failure comes at the step, with the call half sent.
const channel_failure_case k_channel_failures[] = {
    {"no_block_for_the_start", 0, -1, 10},
    {"start_not_posted", -1, 0, 10},
    {"no_block_for_a_step", 1, -1, 5000},
    {"step_not_posted", -1, 1, 5000},
};

class CallerChannelFailure : public CallerTest, public ::testing::WithParamInterface<channel_failure_case> {};

TEST_P(CallerChannelFailure, EndsTheCallWithConnectionClosed)
{
    const auto& row = GetParam();
    channel.limit(row.acquires, row.posts);
    bytes result = text_bytes("kept");
    EXPECT_EQ(caller.call(0, "f", pattern(row.parameter_size), rpc_flags::none, result).value, 42);
    // A call that fails on the sending side leaves the result block as it was, whereas an error
    // answer from the peer replaces it.
    EXPECT_EQ(result, text_bytes("kept"));
    EXPECT_EQ(caller.call(0, "f", pattern(row.parameter_size), rpc_flags::one_way, result).value, 42);
    // The failed call left no transaction behind: a late answer finds none,
    // and a new call gets the next id and its own answer.
    feed(ret_start(1, 3, k_abc));
    channel.limit(-1, -1);
    // Removes any start packet that got through before the failure, so that packet 0 below belongs
    // to the new call.
    channel.take();
    auto next = start_call(0, "f", {});
    ASSERT_TRUE(posted(1));
    // The two failed calls used up ids 1 and 2; an id is not given back when sending fails.
    EXPECT_EQ(seq_of(channel.packets().at(0)), 3u);
    feed(ret_start(3, 0, {}));
    EXPECT_EQ(outcome(*next), 0);
    EXPECT_TRUE(next->result.empty());
}

INSTANTIATE_TEST_SUITE_P(All, CallerChannelFailure, ::testing::ValuesIn(k_channel_failures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallerTest, RefusesWhatNoPeerCouldServeBeforeTakingABlock)
{
    bytes result;
    const std::string longest(64, 'm');
    // 65 characters do not fit the name field, so the call ends with 5, the same code a callee
    // sends for a function it does not know.
    EXPECT_EQ(caller.call(0, longest + "x", {}, rpc_flags::none, result).value, 5);
    const untouchable_bytes too_many(k_max_result_size + 1);
    // A failed mapping gives an empty view, which would pass as a call without parameters and test
    // nothing about the limit.
    ASSERT_FALSE(too_many.view().empty());
    EXPECT_EQ(caller.call(0, "f", too_many.view(), rpc_flags::one_way, result).value, 40);
    EXPECT_EQ(channel.acquired(), 0u);

    // The longest name that fits the field travels whole.
    EXPECT_EQ(caller.call(0, longest, {}, rpc_flags::one_way, result).value, 0);
    const auto packets = channel.packets();
    const auto start = ipc_rpc::impl::parse_call_start(packets.at(0));
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->method, longest);
}

// ---- log lines ----------------------------------------------------------------

TEST(CallerLog, ReportsShortAndUnmatchedAnswers)
{
    // The checks run in a child process, and their verdict comes back as the value awaited at the
    // end.
    test_support::child_process child([] {
        captured_logs logs;
        child_checks check;
        recording_channel channel;
        rpc_caller_instance caller(channel);
        caller.receive_packet(k_ret_err, 1, bytes(16));
        check.expect(logs.has_default("error Packet too small: 16"), "short ret_err");
        // No call was made on this caller, so even a well-formed answer finds nothing to complete.
        caller.receive_packet(k_ret_start, 5, ret_start(5, 0, {}));
        check.expect(logs.has_default("warning Failed to find transaction for 'ret' packet with seq-id=5"), "ret");
        caller.receive_packet(k_ret_step, 6, ret_step(6, 0, {}));
        check.expect(logs.has_default("warning Failed to find transaction for 'ret_step' packet with seq-id=6"),
                     "ret_step");
        caller.receive_packet(k_ret_err, 7, ret_err(7, 5));
        check.expect(logs.has_default("warning Failed to find transaction for 'ret_err' packet with seq-id=7"),
                     "ret_err");
        // Two kinds of wrong type are logged apart: 9 as unknown and 3 as invalid. The same packet
        // body serves for both, since the type argument decides.
        caller.receive_packet(9, 8, ret_err(8, 5));
        check.expect(logs.has_default("warning Packet with unknown rpc_packet_type == 9 received."), "unknown");
        caller.receive_packet(3, 8, ret_err(8, 5));
        check.expect(logs.has_default("warning Packet with invalid rpc_packet_type == 3 received."), "invalid");
        return check.verdict();
    });
    EXPECT_EQ(child.wait(30s), 0);
}

} // namespace
