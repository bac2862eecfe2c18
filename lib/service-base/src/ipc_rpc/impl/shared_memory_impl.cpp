/*
 * Moves packets between two processes by passing block numbers through two rings in a shared page,
 * while two semaphores count what can be taken. A sender waits for a grant, takes a number from
 * the free ring, fills that block and queues it on the sent ring; the receiver takes it there and
 * releases it back to the free ring. Ring entries and notification bits are written before their
 * semaphore is posted, so a woken thread finds them. A post is only a hint to look, since closing
 * and waking post too. The closed flag is checked around the waits, and a failed wait marks the
 * channel broken for good.
 */
#include "ipc_rpc/impl/shared_memory_impl.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <semaphore.h>

#include "gds_helper/semaphore_ops.h"
#include "gds_helper/uuid.h"

namespace ipc_rpc::impl {
namespace {

// A post releases one waiter, so closing has to post many times; this is the number put on each
// semaphore.
constexpr int k_close_wakeups = 100;
// Blocks given back before the sender is woken while more packets wait: half
// the blocks, so the sender always has the other half to fill meanwhile.
constexpr std::uint32_t k_release_batch = k_channel_block_count / 2;
// Masking equals modulo only for a power of two, which the assertion below enforces.
constexpr std::uint32_t k_ring_mask = k_channel_ring_slots - 1;
// "/" + name + "_" + uuid + "sent_sem" must leave room for the NUL.
constexpr std::size_t k_max_channel_name = k_channel_name_field - 1 - (1 + 1 + 36 + 8);

static_assert((k_channel_ring_slots & k_ring_mask) == 0, "ring indexes are masked");

// The page holds plain fields that both processes change at the same time, so every concurrent
// access to an index, slot, word or flag goes through this wrapper. It works across processes only
// where the atomic operations are lock-free.
template <class T>
std::atomic_ref<T> shared(T& field) noexcept
{
    return std::atomic_ref<T>(field);
}

// Pusher side of a ring. The slot is stored before the new write index is
// published, so a taker that sees the index also sees the slot.
void ring_push(shm_channel_ring& ring, std::uint32_t block_number) noexcept
{
    // There is no check for a full ring: equal indexes mean empty, so the ring must have more
    // slots than there are blocks in circulation.
    const std::uint32_t write = shared(ring.write_index).load(std::memory_order_relaxed) & k_ring_mask;
    shared(ring.slots[write]).store(block_number, std::memory_order_relaxed);
    shared(ring.write_index).exchange((write + 1) & k_ring_mask, std::memory_order_acq_rel);
}

// Taker side: false when the ring is empty or the read index moved meanwhile.
// Indexes written by the peer are used modulo the ring size.
bool ring_take(shm_channel_ring& ring, std::uint32_t& block_number) noexcept
{
    const std::uint32_t write = shared(ring.write_index).load(std::memory_order_acquire) & k_ring_mask;
    std::uint32_t read_raw = shared(ring.read_index).load(std::memory_order_relaxed);
    const std::uint32_t read = read_raw & k_ring_mask;
    if (read == write)
        return false;
    block_number = shared(ring.slots[read]).load(std::memory_order_relaxed);
    // The exchange compares with the raw index, not the masked one, so an out-of-range value left
    // by the peer is still matched and replaced by a value in range. When it fails, block_number
    // has already been written and must not be used.
    return shared(ring.read_index).compare_exchange_strong(read_raw, (read + 1) & k_ring_mask,
                                                           std::memory_order_acq_rel);
}

void post(const gds_helper::semaphore_handle& semaphore, int times = 1) noexcept
{
    for (int i = 0; i < times; ++i)
        (void)gds_helper::semaphore_ops::post(semaphore.sem);   // a broken object is found by broken()
}

void write_name(char (&field)[k_channel_name_field], const std::string& name) noexcept
{
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, name.data(), name.size());    // size checked by create()
}

// The semaphore name stored in the page, read to its first NUL and at most
// the whole field. The peer wrote it: only a plain "/name" is accepted.
std::string read_name(const char (&field)[k_channel_name_field])
{
    // The name is checked and used from a private copy, because the peer could change the page
    // between the check and the opening of the semaphore.
    char copy[k_channel_name_field];
    std::memcpy(copy, field, sizeof(copy));
    const std::string name(copy, ::strnlen(copy, sizeof(copy)));
    if (name.size() < 2 || name.front() != '/' || name.find('/', 1) != std::string::npos)
        throw std::system_error(EINVAL, std::system_category(), "Failed to open semaphore");
    return name;
}

} // namespace

// The address is read from m_segment, not from the parameter, which has been moved from by then.
// This needs m_segment to be declared before m_control and m_blocks. The blocks start one page
// after the control data.
shared_memory_impl::shared_memory_impl(private_tag, gds_helper::semaphore_handle sent,
                                       gds_helper::semaphore_handle free,
                                       gds_helper::shm_segment segment) noexcept
    : m_sent_semaphore(std::move(sent)), m_free_semaphore(std::move(free)), m_segment(std::move(segment)),
      m_control(static_cast<shm_channel_control*>(m_segment.addr)),
      m_blocks(static_cast<std::byte*>(m_segment.addr) + k_channel_page_size)
{
}

std::shared_ptr<shared_memory_impl> shared_memory_impl::create(std::string_view name, std::optional<uid_t> client)
{
    if (name.size() > k_max_channel_name)
        throw std::system_error(ENAMETOOLONG, std::system_category(), "Failed to create shm via shm_open");
    const std::string base = "/" + std::string(name) + "_" + gds_helper::make_uuid_string();

    // Each owner removes its object again should a later step throw.
    gds_helper::shm_segment segment = gds_helper::shm_create_new(base, k_channel_segment_size, client);
    gds_helper::semaphore_handle sent = gds_helper::semaphore_create_new(base + "sent_sem", client);
    gds_helper::semaphore_handle free = gds_helper::semaphore_create_new(base + "free_sem", client);

    auto& control = *static_cast<shm_channel_control*>(segment.addr);
    // Zeroing sets both rings empty, the channel open and the notification words clear; it must
    // come before the names and the first pushes.
    std::memset(&control, 0, offsetof(shm_channel_control, unused));
    write_name(control.sent_semaphore_name, sent.name);
    write_name(control.free_semaphore_name, free.name);
    // Each block gets one ring entry and one post, so a grant on the free semaphore stands for a
    // block in the free ring.
    for (std::uint32_t block = 0; block < k_channel_block_count; ++block) {
        ring_push(control.free, block);
        post(free);
    }
    return std::make_shared<shared_memory_impl>(private_tag{}, std::move(sent), std::move(free),
                                                std::move(segment));
}

std::shared_ptr<shared_memory_impl> shared_memory_impl::open(const std::string& segment_name)
{
    gds_helper::shm_segment segment = gds_helper::shm_open_existing(segment_name);
    // The size must be known before the control page is read, as the semaphore names come from it.
    if (segment.size < k_channel_segment_size)
        throw std::system_error(EINVAL, std::system_category(), "Shared memory too small for a call channel");
    const auto& control = *static_cast<const shm_channel_control*>(segment.addr);
    gds_helper::semaphore_handle sent = gds_helper::semaphore_open_existing(read_name(control.sent_semaphore_name));
    gds_helper::semaphore_handle free = gds_helper::semaphore_open_existing(read_name(control.free_semaphore_name));
    return std::make_shared<shared_memory_impl>(private_tag{}, std::move(sent), std::move(free),
                                                std::move(segment));
}

bool shared_memory_impl::wait_free_block()
{
    return wait_free_block_until(std::chrono::steady_clock::time_point::max()) == grant::granted;
}

shared_memory_impl::grant shared_memory_impl::wait_free_block_until(std::chrono::steady_clock::time_point deadline)
{
    // Checked before the wait so that a closed channel answers at once, and again after it because
    // close() posts this semaphore without freeing a block. A timeout on a channel that has closed
    // meanwhile is reported as closed.
    if (is_closed())
        return grant::closed;
    const auto result = take_post(m_free_spin, m_free_semaphore, deadline);
    if (result == gds_helper::semaphore_ops::wait_result::timed_out && !is_closed())
        return grant::timed_out;
    return result == gds_helper::semaphore_ops::wait_result::posted && !is_closed() ? grant::granted : grant::closed;
}

gds_helper::semaphore_ops::wait_result shared_memory_impl::take_post(adaptive_spin& spin,
                                                                     const gds_helper::semaphore_handle& semaphore,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     before_sleep* hook) noexcept
{
    const auto result = spin.wait_until(semaphore.sem, deadline, hook, &semaphore.guard);
    // A waiter's own registration gone, or the kernel refusing the word: the
    // peer wrote over the semaphore, and no post can be relied on any more.
    if (result == gds_helper::semaphore_ops::wait_result::fault)
        m_scribbled.store(true, std::memory_order_release);
    return result;
}

bool shared_memory_impl::try_wait_free_block()
{
    return gds_helper::semaphore_ops::try_take(m_free_semaphore.sem) && !is_closed();
}

shared_memory_impl::take_result shared_memory_impl::take_free_block(std::span<std::byte>& block)
{
    std::uint32_t number = 0;
    if (!ring_take(m_control->free, number))
        return take_result::empty;
    // The entry has already left the ring here, so a bad number is dropped, not retried. With
    // sixteen blocks, 15 is the last valid number; number 3 gives the block at byte 12288 of the
    // block area.
    if (number >= k_channel_block_count)
        return take_result::no_block;
    block = {m_blocks + std::size_t{number} * k_channel_block_size, k_channel_block_size};
    return take_result::taken;
}

bool shared_memory_impl::post_block(const std::byte* block)
{
    if (is_closed())
        return false;
    const auto number = block_number(block);
    if (number < 0)
        return false;
    // Queue first, then post: a receiver woken by the post must find the packet in the ring.
    ring_push(m_control->sent, static_cast<std::uint32_t>(number));
    post(m_sent_semaphore);
    return true;
}

bool shared_memory_impl::notify(std::uint64_t id)
{
    if (is_closed())
        return false;
    if (id > k_max_notification_id)
        return true;
    // Id 70 is bit 6 of word 1. Only the change from clear to set posts, so repeats before the
    // receiver takes the word cost no further wake-up and arrive as one.
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    const auto before = shared(m_control->notification_words[id / 64]).fetch_or(bit, std::memory_order_acq_rel);
    if ((before & bit) == 0)
        post(m_sent_semaphore);
    return true;
}

channel_item shared_memory_impl::look_for_item(bool take_notifications)
{
    // A default item has the kind `closed`.
    if (is_closed())
        return {};
    std::uint32_t number = 0;
    if (ring_take(m_control->sent, number)) {
        // A number outside the blocks still counts as a packet, but with a null block and size 0,
        // which release_block ignores.
        if (number >= k_channel_block_count)
            return {channel_item_kind::packet, nullptr, 0, {}};
        return {channel_item_kind::packet, m_blocks + std::size_t{number} * k_channel_block_size,
                k_channel_block_size, {}};
    }
    channel_item item{channel_item_kind::notifications, nullptr, 0, {}};
    bool any = false;
    for (std::size_t w = 0; w < k_notification_words; ++w) {
        auto word = shared(m_control->notification_words[w]);
        // Most words are empty: a plain load spares them the locked exchange.
        std::uint64_t bits = word.load(std::memory_order_acquire);
        // The exchange also collects bits set since the load, and clears the word in one step so
        // that none is lost between reading and clearing.
        if (bits != 0 && take_notifications)
            bits = word.exchange(0, std::memory_order_acq_rel);
        item.notification_words[w] = bits;
        any = any || bits != 0;
    }
    if (!any)
        return {channel_item_kind::nothing, nullptr, 0, {}};
    if (!take_notifications)
        return {channel_item_kind::notifications_pending, nullptr, 0, {}};
    return item;
}

channel_item shared_memory_impl::wait_item()
{
    // Looking comes before waiting, so an item may be taken while its post stays on the semaphore.
    // Such a leftover post later ends a wait with nothing to find, and the loop simply waits
    // again.
    for (;;) {
        auto item = look_for_item(true);
        if (item.kind != channel_item_kind::nothing)
            return item;
        post_released_blocks();   // never sleep on blocks the sender waits for
        if (take_post(m_sent_spin, m_sent_semaphore, std::chrono::steady_clock::time_point::max()) !=
            gds_helper::semaphore_ops::wait_result::posted)
            return {};
    }
}

channel_item shared_memory_impl::wait_item_once(bool take_notifications, before_sleep* hook)
{
    auto item = look_for_item(take_notifications);
    if (item.kind != channel_item_kind::nothing)
        return item;
    post_released_blocks();
    if (take_post(m_sent_spin, m_sent_semaphore, std::chrono::steady_clock::time_point::max(), hook) !=
        gds_helper::semaphore_ops::wait_result::posted)
        return {};
    // A leftover post or wake_receiver() can end the wait without an item, so this second look may
    // answer `nothing`; after close() it answers `closed`.
    return look_for_item(take_notifications);
}

void shared_memory_impl::wake_receiver() noexcept
{
    if (!is_closed())
        post(m_sent_semaphore);
}

void shared_memory_impl::release_block(const std::byte* block, std::size_t size)
{
    if (size == 0 || is_closed())
        return;
    const auto number = block_number(block);
    if (number < 0)
        return;
    ring_push(m_control->free, static_cast<std::uint32_t>(number));
    ++m_unposted_releases;
    // With sixteen blocks the batch is 8: the eighth unposted release posts all 8 at once. A
    // smaller number is posted early only when no packet is queued and the free semaphore stands
    // at zero, as the sender might then be asleep with nothing else due to wake it.
    if (m_unposted_releases >= k_release_batch || (!has_queued_packet() && sender_may_wait()))
        post_released_blocks();
}

bool shared_memory_impl::has_queued_packet() noexcept
{
    auto& ring = m_control->sent;
    // Only looks, moving no index; the answer can be out of date as soon as the sender queues
    // again.
    const std::uint32_t write = shared(ring.write_index).load(std::memory_order_acquire) & k_ring_mask;
    const std::uint32_t read = shared(ring.read_index).load(std::memory_order_relaxed) & k_ring_mask;
    return read != write;
}

bool shared_memory_impl::sender_may_wait() noexcept
{
    return gds_helper::semaphore_ops::value(m_free_semaphore.sem) == 0;
}

void shared_memory_impl::post_released_blocks() noexcept
{
    // The count is reset as it is read, so each released block is posted once; with nothing
    // pending no post is made.
    post(m_free_semaphore, static_cast<int>(std::exchange(m_unposted_releases, 0)));
}

void shared_memory_impl::close() noexcept
{
    // The exchange lets only the first closer, in either process, go on to post. The flag is set
    // before the posts so that woken waiters see it.
    if (shared(m_control->closed).exchange(1, std::memory_order_acq_rel) != 0)
        return;
    post(m_sent_semaphore, k_close_wakeups);
    post(m_free_semaphore, k_close_wakeups);
}

bool shared_memory_impl::is_closed() const noexcept
{
    // A broken channel reads zeros where "closed" was: it counts as closed.
    return broken() || shared(m_control->closed).load(std::memory_order_acquire) != 0;
}

bool shared_memory_impl::broken() const noexcept
{
    // The last flag belongs to this process alone and nothing here clears it, so a failed wait
    // stays decisive even if the semaphore later looks sound.
    return m_segment.broken() || m_sent_semaphore.broken() || m_free_semaphore.broken() ||
           m_scribbled.load(std::memory_order_acquire);
}

bool shared_memory_impl::has_untaken_posts() const noexcept
{
    // Counts posts, not packets: notifications, wake_receiver() and close() add to it as well.
    return gds_helper::semaphore_ops::value(m_sent_semaphore.sem) > 0;
}

std::int64_t shared_memory_impl::block_number(const std::byte* block) const noexcept
{
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const auto first = reinterpret_cast<std::uintptr_t>(m_blocks);
    // The lower bound is tested first because the unsigned subtraction would wrap below it. An
    // offset of 8192 gives block 2, while 8200 gives -1, as it points inside a block and not at
    // its start.
    if (address < first || address - first >= m_block_area_size || (address - first) % k_channel_block_size != 0)
        return -1;
    return static_cast<std::int64_t>((address - first) / k_channel_block_size);
}

std::shared_ptr<shared_memory_impl> make_recv_channel(std::string_view base_name, std::optional<uid_t> client)
{
    // The suffix counts towards the name limit in create(), so a base name can be at most 76
    // characters long.
    return shared_memory_impl::create(std::string(base_name) + "_recv", client);
}

std::shared_ptr<shared_memory_impl> make_send_channel(std::string_view base_name, std::optional<uid_t> client)
{
    return shared_memory_impl::create(std::string(base_name) + "_send", client);
}

} // namespace ipc_rpc::impl
