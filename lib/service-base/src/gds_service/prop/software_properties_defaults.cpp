/*
 * Writes a fixed default image over the record in two passes: zero everywhere, then a compile-time
 * table of the fields that differ. The stores are relaxed atomics, so a concurrent reader sees no
 * half-written field, but may see zero before a default and gets no ordering between fields.
 */
#include "gds_service/prop/software_properties_defaults.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace gds_shared {
namespace {

// The offset must be a multiple of the width and the field must end inside the record, since the
// values are stored through aligned atomics.
struct default_field {
    std::size_t offset;
    std::size_t width; // 4 or 8
    std::uint64_t bits;
};

constexpr std::uint64_t f32(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// Casting to 32 unsigned bits first prevents sign extension: -1 becomes 0xFFFFFFFF with the upper
// half zero.
constexpr std::uint64_t i32(std::int32_t value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// Every field whose default is not zero.
constexpr std::array k_defaults{
    default_field{8, 4, i32(1)},    default_field{12, 4, i32(1)},      // software transform enable
    default_field{20, 4, f32(1.0f)},                                    // gamma
    default_field{24, 4, f32(100.0f)},                                  // saturation, percent
    default_field{44, 4, f32(1.0f)},    default_field{60, 4, f32(1.0f)},
    default_field{76, 4, f32(1.0f)},    default_field{88, 4, f32(1.0f)}, // tone-mapping intensity
    default_field{112, 8, std::bit_cast<std::uint64_t>(33333.0)},       // frame interval, microseconds
    default_field{124, 4, i32(1)},      default_field{128, 4, i32(128)},
    default_field{148, 4, i32(1)},
    default_field{216, 4, f32(1.0f)},   default_field{220, 4, f32(1.0f)},
    default_field{224, 4, f32(1.0f)},
    default_field{256, 8, 4},
    // Requests of the producer's auto functions: negative means "none".
    default_field{312, 4, f32(-1.0f)},  default_field{316, 4, f32(-1.0f)},
    default_field{320, 4, i32(-1)},     default_field{324, 4, i32(-1)},
    default_field{328, 4, f32(-1.0f)},  default_field{332, 4, f32(-1.0f)},
    default_field{336, 4, f32(-1.0f)},  default_field{344, 4, i32(-1)},
    default_field{348, 4, i32(-1)},
};

// The clearing loop steps by 8 bytes: 616 / 8 = 77 stores, the last covering bytes 608 to 615.
// Another remainder would make it write past the record.
static_assert(k_software_properties_size % 8 == 0);

template <class T>
void store(std::byte* base, std::size_t offset, T value) noexcept
{
    std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset)).store(value, std::memory_order_relaxed);
}

} // namespace

bool write_default_software_properties(std::span<std::byte> block) noexcept
{
    // Both tests precede the first store. An 8-byte aligned base makes the table's offsets aligned
    // as well.
    if (block.size() < k_software_properties_size ||
        reinterpret_cast<std::uintptr_t>(block.data()) % alignof(std::uint64_t) != 0)
        return false;
    std::byte* base = block.data();
    for (std::size_t offset = 0; offset < k_software_properties_size; offset += 8)
        store<std::uint64_t>(base, offset, 0);
    for (const auto& field : k_defaults) {
        if (field.width == 8)
            store<std::uint64_t>(base, field.offset, field.bits);
        else
            store<std::uint32_t>(base, field.offset, static_cast<std::uint32_t>(field.bits));
    }
    return true;
}

} // namespace gds_shared
