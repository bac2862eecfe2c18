// A client that sends thousands of malformed or unknown calls through its
// call channel adds a few dozen log lines: each kind of fault in full once,
// then summaries whose counts add up to every packet it sent.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/impl/little_endian.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/impl/shm_channel_handle.h"
#include "ipc_rpc/server/rpc_server.h"
#include "support/child_process.h"
#include "support/eventually.h"

#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::rpc_flags;
using ipc_rpc::impl::store_le;
using ipc_rpc::server::service::service_instance;

// Speaks the greeting by hand, then writes whatever blocks it is given into
// its call channel; a thread of its own takes every answer out of the other
// channel and counts it, so the service never holds answers back.
class call_storm_client {
public:
    explicit call_storm_client(const std::string& path)
    {
        if (m_socket.connect_to(path) != 0)
            return;
        const bytes announce = m_socket.read_bytes(ipc_rpc::impl::k_service_announce_size);
        if (announce.size() != ipc_rpc::impl::k_service_announce_size)
            return;
        const auto name_at = [&](std::size_t offset) {
            return ipc_rpc::impl::read_name_field(
                std::span<const std::byte>(announce).subspan(offset, ipc_rpc::impl::k_announce_name_field));
        };
        m_socket.write_all(ipc_rpc::impl::build_client_announce("storm"));
        m_answers.emplace(ipc_rpc::impl::shared_memory_impl::open(name_at(ipc_rpc::impl::k_announce_name_offset)));
        m_calls.emplace(ipc_rpc::impl::shared_memory_impl::open(name_at(ipc_rpc::impl::k_announce_second_name_offset)));
        m_drainer = std::jthread([this] { drain(); });
    }
    call_storm_client(const call_storm_client&) = delete;
    call_storm_client& operator=(const call_storm_client&) = delete;
    ~call_storm_client()
    {
        if (m_answers)
            m_answers->close();
    }

    bool connected() const { return m_calls.has_value(); }

    // Writes one packet; `build` fills the block and returns the packet size.
    bool send(const std::function<std::size_t(std::span<std::byte>)>& build)
    {
        const auto block = m_calls->acquire_free_block();
        return !block.empty() && build(block) != 0 && m_calls->post_block(block.data());
    }

    std::uint64_t answers() const { return m_answer_count.load(); }

private:
    void drain()
    {
        for (;;) {
            const auto item = m_answers->wait_item();
            if (item.kind == ipc_rpc::impl::channel_item_kind::closed)
                return;
            if (item.kind != ipc_rpc::impl::channel_item_kind::packet || item.block == nullptr)
                continue;
            m_answers->release_block(item.block, item.size);
            ++m_answer_count;
        }
    }

    raw_peer m_socket;
    std::optional<ipc_rpc::impl::shm_channel_handle> m_answers;
    std::optional<ipc_rpc::impl::shm_channel_handle> m_calls;
    std::atomic<std::uint64_t> m_answer_count{0};
    std::jthread m_drainer;   // last: stopped by closing m_answers
};

// Overwrites the packet_size of a header that a builder wrote.
std::size_t with_size(std::span<std::byte> block, std::size_t built, std::uint32_t packet_size)
{
    if (built == 0)
        return 0;
    store_le(block.data() + 4, packet_size);
    return built;
}

// A bare header of any type.
std::size_t header_only(std::span<std::byte> block, std::uint32_t type, std::uint64_t seq_id, std::uint32_t size)
{
    store_le(block.data(), type);
    store_le(block.data() + 4, size);
    store_le(block.data() + 8, seq_id);
    store_le(block.data() + 16, std::uint64_t{0});
    return ipc_rpc::impl::k_packet_fixed_size;
}

const bytes k_ten_bytes = pattern(10);
const bytes k_twenty_bytes = pattern(20);

// A call of "echo" that announces 20 parameter bytes and brings 10.
std::size_t half_call(std::span<std::byte> block, std::uint64_t seq_id)
{
    const auto built = ipc_rpc::impl::build_call_start(block, rpc_flags::none, seq_id, 0, "echo", k_ten_bytes);
    store_le(block.data() + 16, std::uint32_t{20});
    return built;
}

struct call_storm_kind {
    const char* name;
    // Each occurrence: the packets, in order, for one sequence id.
    std::vector<std::function<std::size_t(std::span<std::byte>, std::uint64_t)>> packets;
    bool ipc_category;       // logged by the receive thread into the "IPC" logger
    const char* full;        // what the line in full starts with, level first
    const char* counted;     // what its summaries count
    std::uint64_t answers;   // per occurrence
};

const call_storm_kind k_call_storm_kinds[] = {
    {"unknown global function",
     {[](auto b, auto s) { return ipc_rpc::impl::build_call_start(b, rpc_flags::none, s, 0, "no_such_function", {}); }},
     false, "warning Failed to find global function 'no_such_function'.", "calls of unknown global functions", 1},
    {"unknown object",
     {[](auto b, auto s) { return ipc_rpc::impl::build_call_start(b, rpc_flags::none, s, 0xABCDEF, "add", {}); }},
     false, "warning Failed to find object instance (id=11259375)", "calls of unknown objects", 1},
    {"call too short",
     {[](auto b, auto s) {
         return with_size(b, ipc_rpc::impl::build_call_start(b, rpc_flags::none, s, 0, "echo", {}), 95);
     }},
     false, "error Failed to find call header in packet with seq_id=", "calls too short for their header", 1},
    {"too many parameter bytes",
     {[](auto b, auto s) {
         const auto built = ipc_rpc::impl::build_call_start(b, rpc_flags::none, s, 0, "echo", {});
         store_le(b.data() + 16, static_cast<std::uint32_t>(ipc_rpc::impl::k_max_parameter_size + 1));
         return built;
     }},
     false, "warning Call with seq_id=", "calls announcing too many parameter bytes", 1},
    {"step of an unknown call",
     {[](auto b, auto s) { return ipc_rpc::impl::build_call_step(b, s, k_ten_bytes, 0); }}, false,
     "error Failed to find transaction based on the sequence-id ", "call steps of unknown calls", 1},
    {"step too short",
     {[](auto b, auto s) { return with_size(b, ipc_rpc::impl::build_call_step(b, s, k_ten_bytes, 0), 20); }}, false,
     "error Failed to fetch call header from receive_call_step packet.", "call steps with a broken header", 1},
    {"step out of order",
     {half_call, [](auto b, auto s) { return ipc_rpc::impl::build_call_step(b, s, k_twenty_bytes, 15); }}, false,
     "warning Call step for seq_id=", "call steps out of order", 1},
    {"close of an unknown handle",
     {[](auto b, auto s) { return ipc_rpc::impl::build_call_close(b, rpc_flags::none, s, 777); }}, false,
     "warning Close-handle: Object not found for handle : 777", "closes of unknown handles", 1},
    {"close too short",
     {[](auto b, auto s) { return with_size(b, ipc_rpc::impl::build_call_close(b, rpc_flags::none, s, 777), 20); }},
     false, "error Failed to fetch call header from close_handle packet.", "handle closes with a broken header", 1},
    {"unknown type", {[](auto b, auto s) { return header_only(b, 9, s, 24); }}, true,
     "error Unknown rpc_packet_type received. Id: 9,", "packets of an unknown type", 0},
    {"larger than its block", {[](auto b, auto s) { return header_only(b, 4, s, 5000); }}, true,
     "error receive_span failed with: rpc_packet_header::packet_size too large (4096 bytes)",
     "packets larger than their block", 0},
    {"announce in the call channel", {[](auto b, auto s) { return header_only(b, 2, s, 24); }}, true,
     "error Announce packets should be sent via tcp channel. Id: 2,", "announce packets in the call channel", 0},
    {"answer to no call", {[](auto b, auto s) { return ipc_rpc::impl::build_ret_err(b, s, 5, {}); }}, false,
     "warning Failed to find transaction for 'ret_err' packet with seq-id=", "'ret_err' answers to no call", 0},
    {"answer too short", {[](auto b, auto s) { return header_only(b, 8, s, 16); }}, false,
     "error Packet too small: 16", "answers too small", 0},
};

constexpr std::uint64_t k_call_storm_repeats = 250;
// Calls left open until the oldest 64 are given up: the first time at the
// 130th, then every 64 more.
constexpr std::uint64_t k_call_storm_overflows = 5;
constexpr std::uint64_t k_call_storm_open_calls = 130 + 64 * (k_call_storm_overflows - 1);

std::string call_storm_escaped(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A summary of the kind's lines, of this process's user.
std::regex call_storm_summary_of(const std::string& level, const std::string& counted)
{
    return std::regex(fmt::format(R"({} (\d+) more {} of uid {} in the last [0-9.]+ s were not logged one by one\.)",
                                  level, call_storm_escaped(counted), ::geteuid()));
}

// The count a summary carries; nothing for any other line.
std::optional<std::uint64_t> call_storm_summary(const std::string& line, const std::regex& summary)
{
    std::smatch match;
    if (!std::regex_match(line, match, summary))
        return std::nullopt;
    return std::stoull(match[1].str());
}

std::vector<std::string> call_storm_lines(const captured_logs& logs, bool ipc)
{
    return ipc ? logs.ipc_lines() : logs.default_lines();
}

TEST(CallStorm, ThousandsOfMalformedAndUnknownCallsAddAFewLinesWithTheirCounts)
{
    test_support::child_process child([] {
        child_checks check;
        captured_logs logs;
        logs.set_ipc_level(spdlog::level::debug);   // not every packet's trace line
        temp_dir dir;
        const auto id = make_test_id(dir);
        service_state state;
        auto server = service_instance::create();
        if (!check.expect(!server->start(id, make_service_functions(state), false), "start"))
            return check.verdict();
        call_storm_client client(id.socket_path);
        if (!check.expect(client.connected(), "connect"))
            return check.verdict();

        const auto begun = std::chrono::steady_clock::now();
        std::uint64_t seq = 1;
        std::uint64_t answers = 0;
        for (const auto& kind : k_call_storm_kinds) {
            for (std::uint64_t i = 0; i < k_call_storm_repeats; ++i, ++seq) {
                for (const auto& packet : kind.packets)
                    check.expect(client.send([&](auto b) { return packet(b, seq); }), kind.name);
            }
            answers += kind.answers * k_call_storm_repeats;
        }
        for (std::uint64_t i = 0; i < k_call_storm_open_calls; ++i, ++seq)
            check.expect(client.send([&](auto b) { return half_call(b, seq); }), "open call");
        answers += 64 * k_call_storm_overflows;   // the calls given up are refused
        // Read after every packet before it: once answered, all were handled.
        check.expect(client.send([&](auto b) {
            return ipc_rpc::impl::build_call_start(b, rpc_flags::none, seq, 0, "echo", k_ten_bytes);
        }),
                     "last call");
        ++answers;
        check.expect(test_support::eventually([&] { return client.answers() == answers; }, std::chrono::seconds(120)),
                     fmt::format("every answer came ({} of {})", client.answers(), answers));
        server.reset();   // writes the counts still open

        const auto check_kind = [&](const char* name, bool ipc, const std::string& full, const std::string& counted,
                                    std::uint64_t occurrences) {
            const auto all = call_storm_lines(logs, ipc);
            const auto summary = call_storm_summary_of(full.substr(0, full.find(' ')), counted);
            std::uint64_t in_full = 0;
            std::uint64_t summed = 0;
            std::size_t summaries = 0;
            for (const auto& line : all) {
                if (line.starts_with(full))
                    ++in_full;
                if (const auto count = call_storm_summary(line, summary)) {
                    summed += *count;
                    ++summaries;
                }
            }
            check.expect(in_full == 1, fmt::format("{}: logged in full {} times", name, in_full));
            check.expect(summaries >= 1 && in_full + summed == occurrences,
                         fmt::format("{}: {} in full and {} in {} summaries, of {}", name, in_full, summed, summaries,
                                     occurrences));
        };
        for (const auto& kind : k_call_storm_kinds)
            check_kind(kind.name, kind.ipc_category, kind.full, kind.counted, k_call_storm_repeats);
        check_kind("open calls given up", false, "error Call transaction list size == 129, erasing oldest 64 elements.",
                   "overflows of the open calls", k_call_storm_overflows);
        // Per kind one line in full, one summary for each interval begun
        // (10 s: one, unless the storm ran long), one written at the stop;
        // the client's coming and going besides.
        const auto intervals = static_cast<std::size_t>((std::chrono::steady_clock::now() - begun) /
                                                        service_instance::k_log_interval);
        const std::size_t kinds = std::size(k_call_storm_kinds) + 1;
        const auto lines = call_storm_lines(logs, false).size() + call_storm_lines(logs, true).size();
        check.expect(lines <= kinds * (3 + intervals) + 2, fmt::format("a few lines per kind ({})", lines));
        return check.verdict();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(300)), 0);
}

} // namespace
