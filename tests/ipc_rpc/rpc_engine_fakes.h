#pragma once
// Test doubles shared by the caller, callee and receive-thread tests: a send
// channel that records every posted packet, an executor run by hand, packet
// builders for hand-crafted input, and a log capture for forked children.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gds_helper/logger_table.h"
#include "ipc_rpc/executor_thread_pool_interface.h"
#include "ipc_rpc/impl/channel_interface.h"
#include "ipc_rpc/impl/little_endian.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_error.h"
#include "support/category_log_capture.h"

namespace {

using bytes = std::vector<std::byte>;

inline bytes text_bytes(std::string_view text)
{
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return bytes(data, data + text.size());
}

// Distinct bytes, so a piece copied to the wrong place shows.
inline bytes pattern(std::size_t size, unsigned seed = 1)
{
    bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::byte>((i * 31 + seed * 7 + i / 251) & 0xFF);
    return out;
}

// A large block built from a 4093-byte tile: the tile's length shares no
// factor with the 4072 bytes a packet carries, so a misplaced piece shows.
// Copied tile by tile, which keeps 100 MiB cheap under the sanitizers.
inline bytes tiled(std::size_t size)
{
    const bytes tile = pattern(4093, 3);
    bytes out(size);
    for (std::size_t at = 0; at < size; at += tile.size())
        std::memcpy(out.data() + at, tile.data(), std::min(tile.size(), size - at));
    return out;
}

// The send side of a connection end: hands out fresh 4096-byte blocks and
// keeps a copy of every posted packet. Acquiring and posting can be made to
// fail from a given count on, as a closed channel does.
class recording_channel final : public ipc_rpc::impl::channel_interface {
public:
    std::span<std::byte> acquire_free_block() override
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_acquires_left == 0)
            return {};
        if (m_acquires_left > 0)
            --m_acquires_left;
        ++m_acquired;
        auto block = std::make_unique<std::byte[]>(ipc_rpc::impl::k_block_size);
        std::byte* data = block.get();
        m_blocks.emplace(data, std::move(block));
        return {data, ipc_rpc::impl::k_block_size};
    }

    bool post_block(std::byte* block, std::size_t packet_size) override
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_posts_left == 0)
            return false;
        if (m_posts_left > 0)
            --m_posts_left;
        const auto it = m_blocks.find(block);
        if (it == m_blocks.end() || packet_size > ipc_rpc::impl::k_block_size)
            return false;
        m_packets.emplace_back(block, block + packet_size);
        m_blocks.erase(it);
        return true;
    }

    std::string_view name() const override { return "recording"; }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // Negative: no limit.
    void limit(int acquires, int posts)
    {
        std::lock_guard lock(m_mutex);
        m_acquires_left = acquires;
        m_posts_left = posts;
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
    std::size_t acquired() const
    {
        std::lock_guard lock(m_mutex);
        return m_acquired;
    }
    std::vector<bytes> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_packets, {});
    }

private:
    mutable std::mutex m_mutex;     // guards everything below
    std::map<std::byte*, std::unique_ptr<std::byte[]>> m_blocks;   // acquired, not yet posted
    std::vector<bytes> m_packets;
    std::size_t m_acquired = 0;
    int m_acquires_left = -1;
    int m_posts_left = -1;
    bool m_closed = false;
};

// A connection that is merely there: the callee runs calls only while one
// exists, and these tests' methods ask nothing else of it.
class idle_connection final : public ipc_rpc::rpc_connection_client {
public:
    std::expected<std::uint64_t, std::error_code> register_object(std::string_view, std::shared_ptr<void>,
                                                                  std::weak_ptr<void>) override
    {
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::null_registration));
    }
    std::error_code close_handle(ipc_rpc::object_handle, ipc_rpc::rpc_flags) override
    {
        return ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed);
    }
    std::error_code call(ipc_rpc::object_handle, std::string_view, std::span<const std::byte>, ipc_rpc::rpc_flags,
                         std::vector<std::byte>&) override
    {
        return ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed);
    }
    std::optional<std::uint64_t> allocate_notification_id() override { return std::nullopt; }
    void release_notification_id(std::uint64_t) override {}
    bool send_notification(std::uint64_t) override { return false; }
};

// Runs posted tasks only when the test says so, on the test's thread.
class manual_executor final : public ipc_rpc::executor_thread_pool_interface {
public:
    bool post(std::function<void()> task) override
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        return true;
    }

    std::size_t pending() const
    {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }

    // Runs tasks until none is queued; returns how many ran.
    std::size_t run_all()
    {
        std::size_t count = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty())
                    return count;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
            ++count;
        }
    }

private:
    mutable std::mutex m_mutex;     // guards m_tasks
    std::deque<std::function<void()>> m_tasks;
};

// Packets written field by field, so a test can say exactly what arrives.
struct packet_writer {
    bytes data;

    packet_writer(std::uint32_t type, std::uint64_t seq_id, std::size_t fixed_size, std::span<const std::byte> body,
                  std::uint32_t flags = 0)
        : data(fixed_size + body.size())
    {
        u32(0, (flags << 8) | type);
        u32(4, static_cast<std::uint32_t>(data.size()));
        u64(8, seq_id);
        std::copy(body.begin(), body.end(), data.begin() + static_cast<std::ptrdiff_t>(fixed_size));
    }
    packet_writer& u32(std::size_t at, std::uint32_t value)
    {
        ipc_rpc::impl::store_le(data.data() + at, value);
        return *this;
    }
    packet_writer& u64(std::size_t at, std::uint64_t value)
    {
        ipc_rpc::impl::store_le(data.data() + at, value);
        return *this;
    }
    packet_writer& i32(std::size_t at, std::int32_t value)
    {
        ipc_rpc::impl::store_le(data.data() + at, value);
        return *this;
    }
    packet_writer& packet_size(std::uint32_t size) { return u32(4, size); }
    operator bytes() const { return data; }
};

constexpr std::uint32_t k_one_way = 1;

// A call_start announcing `total` parameter bytes and carrying `head`.
inline bytes call_start_head(std::uint64_t seq_id, std::uint64_t object_id, std::string_view method,
                             std::span<const std::byte> head, std::uint32_t total, std::uint32_t flags = 0)
{
    packet_writer p(4, seq_id, ipc_rpc::impl::k_call_start_size, head, flags);
    p.u32(16, total).u64(24, object_id);
    std::copy(method.begin(), method.end(), reinterpret_cast<char*>(p.data.data() + 32));
    return p;
}

inline bytes call_start(std::uint64_t seq_id, std::uint64_t object_id, std::string_view method,
                 std::span<const std::byte> parameters, std::uint32_t flags = 0)
{
    return call_start_head(seq_id, object_id, method, parameters, static_cast<std::uint32_t>(parameters.size()),
                           flags);
}

inline bytes call_step(std::uint64_t seq_id, std::uint32_t offset, std::span<const std::byte> piece)
{
    return packet_writer(5, seq_id, 24, piece).u32(16, offset);
}

inline bytes call_close(std::uint64_t seq_id, std::uint64_t object_id, std::uint32_t flags = 0)
{
    return packet_writer(3, seq_id, 24, {}, flags).u64(16, object_id);
}

inline bytes ret_start(std::uint64_t seq_id, std::uint64_t total, std::span<const std::byte> head)
{
    return packet_writer(6, seq_id, 24, head).u64(16, total);
}

inline bytes ret_step(std::uint64_t seq_id, std::uint64_t offset, std::span<const std::byte> piece)
{
    return packet_writer(7, seq_id, 24, piece).u64(16, offset);
}

inline bytes ret_err(std::uint64_t seq_id, std::int32_t error, std::span<const std::byte> data = {})
{
    return packet_writer(8, seq_id, 24, data).i32(16, error);
}

inline std::uint32_t type_of(const bytes& packet)
{
    return ipc_rpc::impl::load_le<std::uint32_t>(packet.data()) & 0xFF;
}

inline std::uint64_t seq_of(const bytes& packet)
{
    return ipc_rpc::impl::load_le<std::uint64_t>(packet.data() + 8);
}

// What a posted answer says, in one comparable record.
struct answer {
    std::uint32_t type = 0;
    std::uint64_t seq_id = 0;
    std::int64_t value = 0;      // ret_err: the error; ret_start: the total; ret_step: the offset
    bytes data;

    friend bool operator==(const answer&, const answer&) = default;
    friend std::ostream& operator<<(std::ostream& out, const answer& a)
    {
        return out << "{type " << a.type << ", seq " << a.seq_id << ", value " << a.value << ", " << a.data.size()
                   << " bytes}";
    }
};

inline answer read_answer(const bytes& packet)
{
    answer a{type_of(packet), seq_of(packet), 0, bytes(packet.begin() + 24, packet.end())};
    if (a.type == 8)
        a.value = ipc_rpc::impl::load_le<std::int32_t>(packet.data() + 16);
    else
        a.value = static_cast<std::int64_t>(ipc_rpc::impl::load_le<std::uint64_t>(packet.data() + 16));
    return a;
}

inline answer err_answer(std::uint64_t seq_id, std::int32_t error, bytes data = {})
{
    return {8, seq_id, error, std::move(data)};
}

inline answer start_answer(std::uint64_t seq_id, bytes data)
{
    const auto total = static_cast<std::int64_t>(data.size());
    return {6, seq_id, total, std::move(data)};
}

inline std::vector<answer> answers_of(const std::vector<bytes>& packets)
{
    std::vector<answer> out;
    for (const auto& p : packets)
        out.push_back(read_answer(p));
    return out;
}

using captured_logs = test_support::category_log_capture;

// A forked child's verdict: every failed check is printed and counted.
class child_checks {
public:
    void expect(bool ok, std::string_view what)
    {
        if (ok)
            return;
        ++m_failures;
        std::fprintf(stderr, "child check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    }
    int verdict() const { return m_failures == 0 ? 0 : 1; }

private:
    int m_failures = 0;
};

} // namespace
