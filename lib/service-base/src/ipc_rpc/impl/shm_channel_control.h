#pragma once
// The control page at the start of a call-channel segment: a format shared by
// two processes, so every offset is fixed. Integers are little-endian; block
// numbers and ring indexes are u32.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ipc_rpc::impl {

inline constexpr std::size_t k_channel_page_size = 4096;
inline constexpr std::uint32_t k_channel_block_count = 16;
inline constexpr std::size_t k_channel_block_size = 4096;
inline constexpr std::size_t k_channel_block_area = k_channel_block_count * k_channel_block_size;   // 0x10000
inline constexpr std::size_t k_channel_segment_size = k_channel_page_size + k_channel_block_area;  // 0x11000
inline constexpr std::uint32_t k_channel_ring_slots = 32;   // twice the blocks: a ring never fills
inline constexpr std::size_t k_channel_name_field = 128;
inline constexpr std::size_t k_notification_words = 8;
inline constexpr std::uint64_t k_max_notification_id = k_notification_words * 64 - 1;   // 511

struct shm_channel_ring {
    std::uint32_t read_index;      // next slot the taker takes
    std::uint32_t write_index;     // next slot the pusher fills
    std::uint32_t slots[k_channel_ring_slots];   // block numbers
};

struct shm_channel_control {
    std::uint8_t closed;                              // 0 open, 1 closed; never cleared
    char sent_semaphore_name[k_channel_name_field];   // posted per queued packet and new notification bit
    std::uint8_t padding_1[3];
    shm_channel_ring sent;                            // sender pushes, receiver takes
    char free_semaphore_name[k_channel_name_field];   // posted per block given back
    shm_channel_ring free;                            // receiver pushes, sender takes
    std::uint8_t padding_2[44];
    std::uint64_t notification_words[k_notification_words];   // bit b of word w: id 64 w + b
    std::uint8_t unused[3456];
};

// Both processes read these fields in place; the layout must not depend on
// the compiler, and atomics cannot swap bytes.
static_assert(std::endian::native == std::endian::little);
static_assert(std::is_trivially_copyable_v<shm_channel_control> && std::is_standard_layout_v<shm_channel_control>);
static_assert(sizeof(shm_channel_control) == k_channel_page_size);
static_assert(offsetof(shm_channel_control, closed) == 0);
static_assert(offsetof(shm_channel_control, sent_semaphore_name) == 1);
static_assert(offsetof(shm_channel_control, sent) + offsetof(shm_channel_ring, read_index) == 132);
static_assert(offsetof(shm_channel_control, sent) + offsetof(shm_channel_ring, write_index) == 136);
static_assert(offsetof(shm_channel_control, sent) + offsetof(shm_channel_ring, slots) == 140);
static_assert(offsetof(shm_channel_control, free_semaphore_name) == 268);
static_assert(offsetof(shm_channel_control, free) + offsetof(shm_channel_ring, read_index) == 396);
static_assert(offsetof(shm_channel_control, free) + offsetof(shm_channel_ring, write_index) == 400);
static_assert(offsetof(shm_channel_control, free) + offsetof(shm_channel_ring, slots) == 404);
static_assert(offsetof(shm_channel_control, notification_words) == 576);
static_assert(offsetof(shm_channel_control, unused) == 640);

} // namespace ipc_rpc::impl
