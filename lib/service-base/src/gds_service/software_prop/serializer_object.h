#pragma once
// The registry of a device's software settings that user sets carry, and
// the reader and writer of the compact blob that stores them in a camera
// file. Every entry is keyed by the djb2 hash of its name (the blob never
// holds names), gets and sets its own variable and restores its default on
// a preset. Restored values are range-checked by each entry, so a damaged or
// foreign blob at worst leaves settings unchanged.
//
// Blob (little-endian, packed):
//   u32 magic 0xEF445BA7, u8 version 1, u8 range-section flag, u16 count n,
//   n x {u64 id, 8-byte value};
//   then, when the serializer has range entries:
//   u32 magic 0xEF445BA8, u32 area size, items {u64 id, u16 length, bytes}.
//
// Entries are added while the device document is built and used later by
// the thread that loads or saves a user set; the registry itself takes no
// lock. Variables behind the entries must outlive the registry.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gds_service/software_prop/image_setting_ranges.h"
#include "gds_shared/shm_software_properties.h"

namespace gds_service::soft_prop_serialization {

// 64-bit djb2 of the name's bytes: the id under which a setting is stored.
constexpr std::uint64_t djb2(std::string_view name) noexcept
{
    std::uint64_t hash = 5381;
    for (const char c : name)
        hash = hash * 33 + static_cast<unsigned char>(c);
    return hash;
}

// The 8 bytes stored for a scalar setting: an unsigned 0 or 1 for switches,
// a signed 64-bit integer for integer settings, an IEEE double otherwise.
struct ser_entry_value {
    std::uint64_t bits = 0;

    static constexpr ser_entry_value from_bool(bool value) noexcept { return {value ? 1u : 0u}; }
    static constexpr ser_entry_value from_int(std::int64_t value) noexcept
    {
        return {static_cast<std::uint64_t>(value)};
    }
    static constexpr ser_entry_value from_double(double value) noexcept
    {
        return {std::bit_cast<std::uint64_t>(value)};
    }
    constexpr std::uint64_t as_uint() const noexcept { return bits; }
    constexpr std::int64_t as_int() const noexcept { return static_cast<std::int64_t>(bits); }
    constexpr double as_double() const noexcept { return std::bit_cast<double>(bits); }

    bool operator==(const ser_entry_value&) const = default;
};

inline constexpr std::uint32_t ser_header_magic = 0xEF445BA7;
inline constexpr std::uint8_t ser_header_version = 1;
inline constexpr std::size_t ser_header_size = 8;
inline constexpr std::size_t ser_scalar_item_size = 16;

// Header of the range section.
struct ser_header_range_entries {
    static constexpr std::uint32_t magic = 0xEF445BA8;
    static constexpr std::size_t header_size = 8;
    static constexpr std::size_t item_header_size = 10; // u64 id, u16 length
};

// Range items longer than this are never written.
inline constexpr std::size_t max_range_item_bytes = 10000;

struct scalar_entry {
    std::uint64_t id = 0;
    std::string name; // for log lines only
    std::function<void(ser_entry_value)> set;
    std::function<std::optional<ser_entry_value>()> get;
    std::function<void(std::string_view)> preset;
};

struct range_entry {
    std::uint64_t id = 0;
    std::string name;
    std::function<void(std::span<const std::byte>)> set;
    std::function<std::vector<std::byte>()> get;
    std::function<void(std::string_view)> preset;
};

// A setter that stores a restored value only inside T's bounds (inclusive):
// a float is converted from the double and never NaN; a 32-bit integer is
// checked as the full 64-bit value, so no wrapped value slips in. A refused
// value is logged once, with the entry's name.
template <img_lib::setting_range T>
std::function<void(ser_entry_value)> make_assign_if_in_range_func(std::string name,
                                                                  typename T::value_type* variable);

class serializer_object {
public:
    serializer_object() = default;
    serializer_object(const serializer_object&) = delete;
    serializer_object& operator=(const serializer_object&) = delete;

    // No check for duplicates: a second entry of one id never receives values.
    void add_entry(std::string_view name, std::function<void(ser_entry_value)> set,
                   std::function<std::optional<ser_entry_value>()> get,
                   std::function<void(std::string_view)> preset);
    void add_range_entry(std::string_view name, std::function<void(std::span<const std::byte>)> set,
                         std::function<std::vector<std::byte>()> get,
                         std::function<void(std::string_view)> preset);

    // A switch over a 32-bit field: stored as 1 when non-zero.
    template <bool Default>
    void add_bool(std::string_view name, std::uint32_t* variable);
    // A range-checked setting over a float or signed 32-bit field.
    template <img_lib::setting_range T>
    void add_checked(std::string_view name, typename T::value_type* variable);

    // Every scalar, then every range entry restores its default.
    void apply_preset(std::string_view preset_name);

    // Applies a blob; false, changing nothing, for a blob that is not ours
    // or whose counts or sizes do not fit its bytes.
    bool deserialize_from_span(std::span<const std::byte> blob);
    // Applies a range section; false, changing nothing, when it is
    // inconsistent. Bytes that are not a range section are passed over.
    bool deserialize_range_entries_blob_from_span(std::span<const std::byte> section);

    const std::vector<scalar_entry>& scalar_entries() const noexcept { return m_scalar_entries; }
    const std::vector<range_entry>& range_entries() const noexcept { return m_range_entries; }

private:
    std::vector<scalar_entry> m_scalar_entries;
    std::vector<range_entry> m_range_entries;
};

std::vector<std::byte> serialize_to_blob(const serializer_object& serializer);

namespace detail {
void log_out_of_range(std::string_view name, double value, double lo, double hi);
}

template <img_lib::setting_range T>
std::function<void(ser_entry_value)> make_assign_if_in_range_func(std::string name,
                                                                  typename T::value_type* variable)
{
    using value_type = typename T::value_type;
    static_assert(std::is_same_v<value_type, float> || std::is_same_v<value_type, std::int32_t>);
    return [name = std::move(name), variable](ser_entry_value stored) {
        if constexpr (std::is_same_v<value_type, float>) {
            const double value = stored.as_double();
            // Checked before the conversion: a double beyond float's range
            // has no float value at all.
            if (std::isnan(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
                detail::log_out_of_range(name, value, T::lo, T::hi);
                return;
            }
            const auto converted = static_cast<float>(value);
            if (converted < T::lo || converted > T::hi) {
                detail::log_out_of_range(name, value, T::lo, T::hi);
                return;
            }
            gds_shared::store_field(*variable, converted);
        } else {
            const std::int64_t value = stored.as_int();
            if (value < T::lo || value > T::hi) {
                detail::log_out_of_range(name, static_cast<double>(value), T::lo, T::hi);
                return;
            }
            gds_shared::store_field(*variable, static_cast<std::int32_t>(value));
        }
    };
}

template <bool Default>
void serializer_object::add_bool(std::string_view name, std::uint32_t* variable)
{
    add_entry(
        name,
        [variable](ser_entry_value value) { gds_shared::store_field(*variable, value.as_uint() != 0 ? 1u : 0u); },
        [variable]() -> std::optional<ser_entry_value> {
            return ser_entry_value::from_bool(gds_shared::load_field(*variable) != 0);
        },
        [variable](std::string_view) { gds_shared::store_field(*variable, Default ? 1u : 0u); });
}

template <img_lib::setting_range T>
void serializer_object::add_checked(std::string_view name, typename T::value_type* variable)
{
    using value_type = typename T::value_type;
    add_entry(
        name, make_assign_if_in_range_func<T>(std::string(name), variable),
        [variable]() -> std::optional<ser_entry_value> {
            const value_type value = gds_shared::load_field(*variable);
            if constexpr (std::is_same_v<value_type, float>)
                return ser_entry_value::from_double(static_cast<double>(value));
            else
                return ser_entry_value::from_int(value);
        },
        [variable](std::string_view) { gds_shared::store_field(*variable, value_type{T::default_value}); });
}

} // namespace gds_service::soft_prop_serialization
