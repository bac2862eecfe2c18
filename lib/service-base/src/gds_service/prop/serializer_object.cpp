/*
 * Turns registered properties into a byte blob and back. Entries are registered under a name and
 * found in the blob by its hash. A blob holds a header, fixed-size scalar items and an optional
 * section of variable-length range items. Restoring checks the sizes of the whole blob before the
 * first setter runs, so a refused blob changes nothing. Register entries before restoring, because
 * items without a matching entry are skipped.
 */
#include "gds_service/prop/serializer_object.h"

#include <cstring>
#include <utility>

#include "gds_helper/log.h"

namespace gds_service::soft_prop_serialization {
namespace {

constexpr int k_log_category = gds_helper::log::k_category_default;
constexpr int k_warning = 3;
constexpr int k_error = 4;

// Copies instead of casting because offsets in a blob need not be aligned for T. Callers must have
// checked that offset plus the size of T lies inside bytes.
template <class T>
T read_le(std::span<const std::byte> bytes, std::size_t offset) noexcept
{
    static_assert(std::endian::native == std::endian::little);
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T>
void append_le(std::vector<std::byte>& out, T value)
{
    static_assert(std::endian::native == std::endian::little);
    const auto* bytes = reinterpret_cast<const std::byte*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// The bytes are a view into the caller's blob, so an item must not outlive it.
struct range_item {
    std::uint64_t id;
    std::span<const std::byte> bytes;
};

// The items of a range section, checked as a whole before anything is
// applied; empty for bytes that are no range section, none when the
// section's sizes do not fit its bytes.
std::optional<std::vector<range_item>> parse_range_section(std::span<const std::byte> section)
{
    constexpr auto header_size = ser_header_range_entries::header_size;
    constexpr auto item_header_size = ser_header_range_entries::item_header_size;
    std::vector<range_item> items;
    if (section.size() < header_size || read_le<std::uint32_t>(section, 0) != ser_header_range_entries::magic)
        return items;
    const std::uint64_t size = read_le<std::uint32_t>(section, 4);
    // The header is subtracted from the section, which is known to be large enough, rather than
    // added to the claimed size. Surplus bytes behind the claimed size are ignored.
    if (section.size() - header_size < size) {
        BRUMO_LOG(k_warning, k_log_category,
                  "Serialized span to small for specified ser_header_range_entries::size={} > span={}.", size,
                  section.size());
        return std::nullopt;
    }
    auto area = section.subspan(header_size, size);
    while (area.size() >= item_header_size) {
        const auto id = read_le<std::uint64_t>(area, 0);
        const std::size_t length = read_le<std::uint16_t>(area, 8);
        // Without this test the subspans below would run past the area. If 4 bytes follow the item
        // header and the length says 5, the whole section is refused.
        if (length > area.size() - item_header_size) {
            BRUMO_LOG(k_warning, k_log_category,
                      "Serialized range item id={} claims {} bytes, {} remain; blob refused.", id, length,
                      area.size() - item_header_size);
            return std::nullopt;
        }
        items.push_back({id, area.subspan(item_header_size, length)});
        area = area.subspan(item_header_size + length);
    }
    return items;
}

} // namespace

namespace detail {

void log_out_of_range(std::string_view name, double value, double lo, double hi)
{
    BRUMO_LOG(k_warning, k_log_category, "Restored value {} of '{}' lies outside {} to {}; ignored.", value, name,
              lo, hi);
}

} // namespace detail

void serializer_object::add_entry(std::string_view name, std::function<void(ser_entry_value)> set,
                                  std::function<std::optional<ser_entry_value>()> get,
                                  std::function<void(std::string_view)> preset)
{
    // The hash of the name is the stored key, so renaming a property cuts it off from values saved
    // earlier. Registration does not look for duplicates; a lookup returns the first entry with
    // the id.
    m_scalar_entries.push_back({djb2(name), std::string(name), std::move(set), std::move(get), std::move(preset)});
}

void serializer_object::add_range_entry(std::string_view name, std::function<void(std::span<const std::byte>)> set,
                                        std::function<std::vector<std::byte>()> get,
                                        std::function<void(std::string_view)> preset)
{
    m_range_entries.push_back({djb2(name), std::string(name), std::move(set), std::move(get), std::move(preset)});
}

void serializer_object::apply_preset(std::string_view preset_name)
{
    // Scalars take the preset before ranges, both in registration order. An entry without a preset
    // function keeps its value.
    for (auto& entry : m_scalar_entries)
        if (entry.preset)
            entry.preset(preset_name);
    for (auto& entry : m_range_entries)
        if (entry.preset)
            entry.preset(preset_name);
}

scalar_entry* serializer_object::find_scalar(std::uint64_t id)
{
    for (auto& entry : m_scalar_entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

range_entry* serializer_object::find_range(std::uint64_t id)
{
    for (auto& entry : m_range_entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

bool serializer_object::deserialize_from_span(std::span<const std::byte> blob)
{
    // The size test stands first so that the header reads stay in bounds. A foreign or differently
    // versioned blob is turned down without a log message.
    if (blob.size() < ser_header_size || read_le<std::uint32_t>(blob, 0) != ser_header_magic ||
        read_le<std::uint8_t>(blob, 4) != ser_header_version)
        return false;
    const bool has_range_section = read_le<std::uint8_t>(blob, 5) != 0;
    const std::size_t count = read_le<std::uint16_t>(blob, 6);
    if (count == 0)
        return true;
    // Checks that the counted items fit. With the 8-byte header and 16-byte items written below, a
    // blob of 50 bytes has room for (50 - 8) / 16 = 2 items, so a count of 3 is refused.
    if ((blob.size() - ser_header_size) / ser_scalar_item_size < count) {
        BRUMO_LOG(k_warning, k_log_category, "Serialized blob of {} bytes too small for {} items; blob refused.",
                  blob.size(), count);
        return false;
    }
    const auto items_end = ser_header_size + count * ser_scalar_item_size;
    std::vector<range_item> range_items;
    if (has_range_section) {
        // Parsed ahead of the scalar loop: a malformed range section must fail the restore while
        // all properties are still untouched.
        auto parsed = parse_range_section(blob.subspan(items_end));
        if (!parsed)
            return false;
        range_items = std::move(*parsed);
    }

    for (std::size_t i = 0; i < count; ++i) {
        const auto offset = ser_header_size + i * ser_scalar_item_size;
        // An unknown id is passed over, so a blob that mentions a removed property still loads.
        // Registered properties missing from the blob keep their current value.
        auto* entry = find_scalar(read_le<std::uint64_t>(blob, offset));
        if (entry && entry->set)
            entry->set(ser_entry_value{read_le<std::uint64_t>(blob, offset + 8)});
    }
    // Ranges are applied after all scalars, so a range setter runs with the scalars already
    // restored.
    for (const auto& item : range_items) {
        auto* entry = find_range(item.id);
        if (entry && entry->set)
            entry->set(item.bytes);
    }
    return true;
}

bool serializer_object::deserialize_range_entries_blob_from_span(std::span<const std::byte> section)
{
    // Takes a bare range section without the blob header. Bytes that are no such section give an
    // empty list, hence true with nothing applied; only sizes that do not fit give false.
    auto items = parse_range_section(section);
    if (!items)
        return false;
    for (const auto& item : *items) {
        auto* entry = find_range(item.id);
        if (entry && entry->set)
            entry->set(item.bytes);
    }
    return true;
}

std::vector<std::byte> serialize_to_blob(const serializer_object& serializer)
{
    // Collected before writing because the header carries the item count, and a getter may decline
    // by returning no value.
    std::vector<std::pair<std::uint64_t, ser_entry_value>> items;
    for (const auto& entry : serializer.scalar_entries()) {
        if (!entry.get)
            continue;
        if (auto value = entry.get())
            items.emplace_back(entry.id, *value);
    }
    // The count field has 16 bits, so at most 65535 items can be recorded; cutting the list keeps
    // count and content in step.
    if (items.size() > std::numeric_limits<std::uint16_t>::max()) {
        BRUMO_LOG(k_error, k_log_category, "Too many serialized items ({}); the rest is not stored.", items.size());
        items.resize(std::numeric_limits<std::uint16_t>::max());
    }

    std::vector<std::byte> blob;
    blob.reserve(ser_header_size + items.size() * ser_scalar_item_size);
    append_le(blob, ser_header_magic);
    append_le(blob, ser_header_version);
    // The range flag is set even if no section follows; the reader then parses an empty rest as no
    // items.
    append_le(blob, std::uint8_t{1});
    append_le(blob, static_cast<std::uint16_t>(items.size()));
    for (const auto& [id, value] : items) {
        append_le(blob, id);
        append_le(blob, value.bits);
    }
    if (serializer.range_entries().empty())
        return blob;

    std::vector<std::byte> area;
    for (const auto& entry : serializer.range_entries()) {
        if (!entry.get)
            continue;
        const auto bytes = entry.get();
        // An empty range is left out, so restoring the blob does not call that entry's setter.
        if (bytes.empty())
            continue;
        // The length field is 16 bits wide and a larger size would be truncated by the cast below.
        // Only the oversized item is dropped.
        if (bytes.size() > max_range_item_bytes) {
            BRUMO_LOG(k_error, k_log_category, "Invalid size of serialized item id={}, size={}.", entry.id,
                      bytes.size());
            continue;
        }
        append_le(area, entry.id);
        append_le(area, static_cast<std::uint16_t>(bytes.size()));
        area.insert(area.end(), bytes.begin(), bytes.end());
    }
    // The area was built separately because its byte count precedes it. One item of 3 bytes gives
    // 8 + 2 + 3 = 13.
    append_le(blob, ser_header_range_entries::magic);
    append_le(blob, static_cast<std::uint32_t>(area.size()));
    blob.insert(blob.end(), area.begin(), area.end());
    return blob;
}

} // namespace gds_service::soft_prop_serialization
