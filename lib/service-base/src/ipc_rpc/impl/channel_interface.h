#pragma once
// The sending side of one connection end, as its caller, callee and receive
// thread use it: one packet per block, written in place and then posted.
// Implementations are thread-safe; a sender may block in acquire_free_block
// until the peer gives a block back or the channel closes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "gds_helper/throttled_lines.h"

namespace ipc_rpc::impl {

class channel_interface {
public:
    virtual ~channel_interface() = default;

    // A free block of the send channel (4096 bytes), or an empty span when
    // none can be had because the channel is closed or failed.
    virtual std::span<std::byte> acquire_free_block() = 0;

    // The same without waiting: an empty span, with `busy` set when the
    // channel is open but has no free block right now. Channels that never
    // make a sender wait keep this default.
    virtual std::span<std::byte> try_acquire_free_block(bool& busy)
    {
        busy = false;
        return acquire_free_block();
    }

    // The same, waiting at most until `deadline` on the steady clock: an
    // empty span, with `busy` set when the channel is open but no block came
    // back by then. Channels that never make a sender wait keep this default.
    virtual std::span<std::byte> acquire_free_block_until(std::chrono::steady_clock::time_point /*deadline*/,
                                                          bool& busy)
    {
        busy = false;
        return acquire_free_block();
    }

    // True while the peer has packets or notifications posted to it that it
    // has not taken yet: a sender kept waiting for a block then waits on a
    // slow reader, not on a channel that lost its blocks.
    virtual bool peer_has_untaken() const noexcept { return false; }

    // Queues a block from acquire_free_block holding one packet of
    // packet_size bytes; false when the channel is closed.
    virtual bool post_block(std::byte* block, std::size_t packet_size) = 0;

    // The connection's name for log lines (the client's announced name).
    virtual std::string_view name() const = 0;

    // Whom the lines about the peer's faults are counted for (see
    // gds_helper::log::throttled_lines): the user it runs as, where this
    // end knows it.
    virtual std::uint64_t log_subject() const noexcept { return gds_helper::log::throttled_lines::k_no_subject; }
};

} // namespace ipc_rpc::impl
