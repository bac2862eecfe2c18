/*
 * Forwards one process's operations on a shared-memory channel to shared_memory_impl, and answers
 * as a closed channel does when the pointer is null. Operations that move blocks, notifications or
 * items run under m_mutex. Getting a free block takes two steps: wait for a grant without the
 * mutex, then take the block under it. close(), wake_receiver() and the state queries skip the
 * mutex, so they get through while another thread holds it inside a wait for an item.
 */
#include "ipc_rpc/impl/shm_channel_handle.h"

#include <utility>

namespace ipc_rpc::impl {

shm_channel_handle::shm_channel_handle(std::shared_ptr<shared_memory_impl> channel) noexcept
    : m_channel(std::move(channel))
{
}

std::span<std::byte> shm_channel_handle::acquire_free_block()
{
    // Starts empty, and the result below is dropped, so an empty span is how the caller learns
    // that no block was had.
    std::span<std::byte> block;
    (void)acquire_free_block_until(std::chrono::steady_clock::time_point::max(), block);
    return block;
}

shm_channel_handle::try_result shm_channel_handle::acquire_free_block_until(
    std::chrono::steady_clock::time_point deadline, std::span<std::byte>& block)
{
    if (!m_channel)
        return try_result::closed;
    for (;;) {
        switch (m_channel->wait_free_block_until(deadline)) {
        case shared_memory_impl::grant::granted:
            break;
        case shared_memory_impl::grant::timed_out:
            return try_result::busy;
        case shared_memory_impl::grant::closed:
            return try_result::closed;
        }
        // Taken only after the grant and dropped at the end of each pass, so the next wait runs
        // without the mutex.
        std::lock_guard lock(m_mutex);
        switch (m_channel->take_free_block(block)) {
        case shared_memory_impl::take_result::taken:
            return try_result::taken;
        case shared_memory_impl::take_result::no_block:
            return try_result::closed;
        case shared_memory_impl::take_result::empty:
            break;   // a wake-up without a block: wait again
        }
    }
}

shm_channel_handle::try_result shm_channel_handle::try_acquire_free_block(std::span<std::byte>& block)
{
    if (!m_channel || m_channel->is_closed())
        return try_result::closed;
    for (;;) {
        // A failed try asks for the closed state again: close() may have run since the test above,
        // and busy would then invite a pointless retry.
        if (!m_channel->try_wait_free_block())
            return m_channel->is_closed() ? try_result::closed : try_result::busy;
        std::lock_guard lock(m_mutex);
        switch (m_channel->take_free_block(block)) {
        case shared_memory_impl::take_result::taken:
            return try_result::taken;
        case shared_memory_impl::take_result::no_block:
            return try_result::closed;
        case shared_memory_impl::take_result::empty:
            break;   // a wake-up without a block: look again
        }
    }
}

bool shm_channel_handle::post_block(const std::byte* block)
{
    std::lock_guard lock(m_mutex);
    return m_channel && m_channel->post_block(block);
}

bool shm_channel_handle::notify(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    return m_channel && m_channel->notify(id);
}

channel_item shm_channel_handle::wait_item()
{
    std::lock_guard lock(m_mutex);
    return m_channel ? m_channel->wait_item() : channel_item{};
}

channel_item shm_channel_handle::wait_item_once(bool take_notifications, before_sleep* hook)
{
    std::lock_guard lock(m_mutex);
    return m_channel ? m_channel->wait_item_once(take_notifications, hook) : channel_item{};
}

void shm_channel_handle::wake_receiver() noexcept
{
    // Taking the mutex here would queue the waker behind the very wait it is meant to end.
    if (m_channel)
        m_channel->wake_receiver();
}

void shm_channel_handle::release_block(const std::byte* block, std::size_t size)
{
    std::lock_guard lock(m_mutex);
    if (m_channel)
        m_channel->release_block(block, size);
}

void shm_channel_handle::close() noexcept
{
    if (m_channel)
        m_channel->close();
}

bool shm_channel_handle::broken() const noexcept
{
    return m_channel && m_channel->broken();
}

bool shm_channel_handle::has_untaken_posts() const noexcept
{
    return m_channel && m_channel->has_untaken_posts();
}

std::string shm_channel_handle::name() const
{
    return m_channel ? m_channel->name() : std::string();
}

} // namespace ipc_rpc::impl
