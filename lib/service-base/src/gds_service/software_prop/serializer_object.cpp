/*
 * Turns a registry of named settings into a compact blob and back. Writing collects the values the
 * getters offer, puts a counted table of scalars first and variable-length range items after it.
 * Reading checks the header, the table size and the range section before it runs a setter, so a
 * refused blob changes no setting. Ids tie stored items to entries, not positions, so a blob may
 * hold ids the registry lacks and the other way round.
 */
#include "gds_service/software_prop/serializer_object.h"

#include <algorithm>
#include <utility>

#include "gds_helper/log.h"
#include "gds_service/log_category.h"
#include "ipc_rpc/value_reader.h"
#include "ipc_rpc/value_writer.h"

namespace gds_service::soft_prop_serialization {
namespace {

// An item as found in the blob. The bytes are a view into the caller's blob, not a copy, so the
// list must not outlive that blob.
struct range_item {
    std::uint64_t id;
    std::span<const std::byte> bytes;
};

// The first entry of that id: a later duplicate never receives values.
template <class Entry>
const Entry* first_with_id(const std::vector<Entry>& entries, std::uint64_t id)
{
    const auto found = std::ranges::find(entries, id, &Entry::id);
    return found == entries.end() ? nullptr : &*found;
}

void apply_range_items(const std::vector<range_entry>& entries, const std::vector<range_item>& items)
{
    // Items run in blob order: an id without an entry is skipped, and of two items with one id the
    // later is set last.
    for (const auto& item : items) {
        const auto* entry = first_with_id(entries, item.id);
        if (entry && entry->set)
            entry->set(item.bytes);
    }
}

// The items of a range section, checked as a whole before anything is
// applied; empty for bytes that are no range section, none when the
// section's sizes do not fit its bytes.
std::optional<std::vector<range_item>> parse_range_section(std::span<const std::byte> section)
{
    std::vector<range_item> items;
    ipc_rpc::value_reader reader(section);
    std::uint32_t magic = 0;
    std::uint32_t size = 0;
    // Too few bytes for the magic and the size count as no section, as does an empty span, which
    // is what a blob written without range entries leaves here.
    if (!reader.get_int(magic) || magic != ser_header_range_entries::magic || !reader.get_int(size))
        return items;
    std::span<const std::byte> area;
    if (!reader.take(size, area)) {
        BRUMO_LOG(spdlog::level::warn, k_log_category,
                  "Serialized span to small for specified ser_header_range_entries::size={} > span={}.", size,
                  section.size());
        return std::nullopt;
    }
    // A reader of its own keeps the items inside the declared area. An item of 3 bytes takes 8 + 2
    // + 3 = 13; with a declared size of 12 the section is refused, even if more bytes follow the
    // area.
    ipc_rpc::value_reader area_reader(area);
    std::uint64_t id = 0;
    std::uint16_t length = 0;
    // Fewer bytes than an item header at the end are passed over.
    while (area_reader.get_int(id) && area_reader.get_int(length)) {
        std::span<const std::byte> bytes;
        if (!area_reader.take(length, bytes)) {
            BRUMO_LOG(spdlog::level::warn, k_log_category,
                      "Serialized range item id={} claims {} bytes, {} remain; blob refused.", id, length,
                      area_reader.remaining());
            return std::nullopt;
        }
        items.push_back({id, bytes});
    }
    return items;
}

} // namespace

namespace detail {

void log_out_of_range(std::string_view name, double value, double lo, double hi)
{
    BRUMO_LOG(spdlog::level::warn, k_log_category,
              "Restored value {} of '{}' lies outside {} to {}; ignored.", value, name, lo, hi);
}

} // namespace detail

void serializer_object::add_entry(std::string_view name, std::function<void(ser_entry_value)> set,
                                  std::function<std::optional<ser_entry_value>()> get,
                                  std::function<void(std::string_view)> preset)
{
    // The blob stores only this hash: for the name "a" it is 5381 * 33 + 97 = 177670. Renaming a
    // setting changes its id, so values stored under the old name no longer find it. Each of the
    // three functions may be empty; callers here test before they call.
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
    for (auto& entry : m_scalar_entries)
        if (entry.preset)
            entry.preset(preset_name);
    for (auto& entry : m_range_entries)
        if (entry.preset)
            entry.preset(preset_name);
}

bool serializer_object::deserialize_from_span(std::span<const std::byte> blob)
{
    ipc_rpc::value_reader reader(blob);
    std::uint32_t magic = 0;
    std::uint8_t version = 0;
    std::uint8_t range_flag = 0;
    std::uint16_t count = 0;
    if (!reader.get_int(magic) || magic != ser_header_magic || !reader.get_int(version) ||
        version != ser_header_version || !reader.get_int(range_flag) || !reader.get_int(count))
        return false;
    if (count == 0)
        return true;
    std::span<const std::byte> scalar_items;
    if (!reader.take(count * ser_scalar_item_size, scalar_items)) {
        BRUMO_LOG(spdlog::level::warn, k_log_category,
                  "Serialized blob of {} bytes too small for {} items; blob refused.", blob.size(), count);
        return false;
    }
    std::vector<range_item> range_items;
    if (range_flag != 0) {
        // The section starts right after the table, for 3 scalars at 8 + 3 * 16 = 56. It is parsed
        // before any scalar is set, as a refusal after that would leave the settings half
        // restored.
        auto parsed = parse_range_section(blob.subspan(reader.position()));
        if (!parsed)
            return false;
        range_items = std::move(*parsed);
    }

    ipc_rpc::value_reader items(scalar_items);
    std::uint64_t id = 0;
    std::uint64_t bits = 0;
    // Setters return nothing, so a value that its entry refuses does not stop the others and the
    // result is still true.
    while (items.get_int(id) && items.get_int(bits)) {
        const auto* entry = first_with_id(m_scalar_entries, id);
        if (entry && entry->set)
            entry->set(ser_entry_value{bits});
    }
    apply_range_items(m_range_entries, range_items);
    return true;
}

bool serializer_object::deserialize_range_entries_blob_from_span(std::span<const std::byte> section)
{
    auto items = parse_range_section(section);
    if (!items)
        return false;
    apply_range_items(m_range_entries, *items);
    return true;
}

std::vector<std::byte> serialize_to_blob(const serializer_object& serializer)
{
    std::vector<std::pair<std::uint64_t, ser_entry_value>> items;
    for (const auto& entry : serializer.scalar_entries()) {
        if (!entry.get)
            continue;
        if (auto value = entry.get())
            items.emplace_back(entry.id, *value);
    }
    // The header's count is 16 bits wide; without the cut 65537 items would be counted as 1.
    if (items.size() > std::numeric_limits<std::uint16_t>::max()) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "Too many serialized items ({}); the rest is not stored.", items.size());
        items.resize(std::numeric_limits<std::uint16_t>::max());
    }

    std::vector<std::byte> blob;
    blob.reserve(ser_header_size + items.size() * ser_scalar_item_size);
    ipc_rpc::value_writer writer(blob);
    writer.put_int(ser_header_magic);
    writer.put_int(ser_header_version);
    // The flag is set even when no section follows; the reader then finds no magic and goes on
    // with the scalars alone.
    writer.put_int(std::uint8_t{1});
    writer.put_int(static_cast<std::uint16_t>(items.size()));
    for (const auto& [id, value] : items) {
        writer.put_int(id);
        writer.put_int(value.bits);
    }
    if (serializer.range_entries().empty())
        return blob;

    // The items are gathered apart first because their total size precedes them in the blob.
    std::vector<std::byte> area;
    ipc_rpc::value_writer area_writer(area);
    for (const auto& entry : serializer.range_entries()) {
        if (!entry.get)
            continue;
        const auto bytes = entry.get();
        if (bytes.empty())
            continue;
        // The limit also keeps the length within its 16-bit field, so the cast below loses
        // nothing. An oversized item is left out alone and the rest are still written.
        if (bytes.size() > max_range_item_bytes) {
            BRUMO_LOG(spdlog::level::err, k_log_category, "Invalid size of serialized item id={}, size={}.", entry.id,
                      bytes.size());
            continue;
        }
        area_writer.put_int(entry.id);
        area_writer.put_int(static_cast<std::uint16_t>(bytes.size()));
        area_writer.put_raw(bytes);
    }
    writer.put_int(ser_header_range_entries::magic);
    writer.put_int(static_cast<std::uint32_t>(area.size()));
    writer.put_raw(area);
    return blob;
}

} // namespace gds_service::soft_prop_serialization
