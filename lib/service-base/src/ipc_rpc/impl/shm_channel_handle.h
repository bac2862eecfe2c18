#pragma once
// What one endpoint keeps for one direction of its connection. The handle's
// mutex serialises the operations of this process on the channel. A sender
// waiting for a free block holds it only to take the block, not while it
// waits: the blocks come back only after the other senders of this process
// have posted theirs, so holding it across the wait could stop them all.
// Thread-safe; close() may run on any thread to wake a waiting operation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "ipc_rpc/impl/shared_memory_impl.h"

namespace ipc_rpc::impl {

class shm_channel_handle {
public:
    shm_channel_handle() noexcept = default;
    explicit shm_channel_handle(std::shared_ptr<shared_memory_impl> channel) noexcept;
    shm_channel_handle(const shm_channel_handle&) = delete;
    shm_channel_handle& operator=(const shm_channel_handle&) = delete;

    // Without a channel these answer as a closed one does.
    // A free block of 4096 bytes; blocks until one is free, empty when the
    // channel is or becomes closed or the ring names no block of ours.
    std::span<std::byte> acquire_free_block();
    // The same without waiting. `busy`: no block is free right now.
    enum class try_result { taken, busy, closed };
    try_result try_acquire_free_block(std::span<std::byte>& block);
    // The same, waiting at most until `deadline` on the steady clock; `busy`:
    // no block came back by then.
    try_result acquire_free_block_until(std::chrono::steady_clock::time_point deadline, std::span<std::byte>& block);
    bool post_block(const std::byte* block);
    bool notify(std::uint64_t id);
    channel_item wait_item();
    channel_item wait_item_once(bool take_notifications, before_sleep* hook = nullptr);
    void wake_receiver() noexcept;
    void release_block(const std::byte* block, std::size_t size);

    void close() noexcept;
    // The peer shrank what the channel maps; see shared_memory_impl::broken.
    bool broken() const noexcept;
    // See shared_memory_impl::has_untaken_posts; false without a channel.
    bool has_untaken_posts() const noexcept;

    // Full segment name, empty without a channel.
    std::string name() const;

private:
    const std::shared_ptr<shared_memory_impl> m_channel;   // fixed for the handle's life
    std::mutex m_mutex;                                    // serialises the channel operations
};

} // namespace ipc_rpc::impl
