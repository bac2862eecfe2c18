/*
 * Holds a device list that discovery swaps as a whole while clients query it under the same mutex.
 * Queries answer with copies or shared references, so a result outlives a later swap. Replacing
 * the list calls no subscriber; the caller does that afterwards with notify_device_list_changed.
 */
#include "v4l2_device/adapter.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace v4l2drv {

namespace {

// The address is only an identity and is not dereferenced; unsubscribe needs the same pointer that
// subscribe got.
std::uint64_t subscriber_key(const void* key) noexcept
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
}

} // namespace

adapter::adapter(std::string name, std::string display_name)
    : m_name(std::move(name)), m_display_name(std::move(display_name))
{
}

adapter::~adapter() = default;

std::vector<gds_ipc_interface::device_info> adapter::enum_devices() const
{
    std::lock_guard lock(m_entries_mutex);
    std::vector<gds_ipc_interface::device_info> infos;
    infos.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        infos.push_back(to_device_info(entry));
    return infos;
}

std::shared_ptr<v4l2_device_ref> adapter::find_device(std::string_view id) const
{
    std::lock_guard lock(m_entries_mutex);
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [id](const device_entry& e) { return e.id == id; });
    return it == m_entries.end() ? nullptr : it->device;
}

std::expected<gds_ipc_interface::device_dyn_info, std::error_code>
adapter::get_device_dyn_info(std::string_view id) const
{
    // Being listed decides alone; the device itself is not asked.
    if (!find_device(id))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return gds_ipc_interface::device_dyn_info{
        static_cast<std::uint32_t>(gds_ipc_interface::device_reachability::reachable)};
}

std::error_code adapter::execute_device_function(std::string_view, std::string_view function_name)
{
    if (function_name == "device-reset")
        return std::make_error_code(std::errc::owner_dead);
    return std::make_error_code(std::errc::invalid_argument);
}

void adapter::set_discover_enable(bool enable)
{
    // Makes the write wait for a running list access, while discover_enable() reads the atomic
    // without locking.
    std::lock_guard lock(m_entries_mutex);
    m_discover_enable.store(enable);
}

void adapter::clear_devices()
{
    (void)replace_entries({});
}

std::vector<device_entry> adapter::entries() const
{
    std::lock_guard lock(m_entries_mutex);
    return m_entries;
}

std::vector<device_entry> adapter::replace_entries(std::vector<device_entry> entries)
{
    std::lock_guard lock(m_entries_mutex);
    // The parameter now holds the old list and is moved out, so its references end with the
    // caller, after the unlock.
    std::swap(m_entries, entries);
    return entries;
}

void adapter::subscribe(const void* key, subscriber callback)
{
    m_subscribers.add(subscriber_key(key), std::move(callback));
}

void adapter::unsubscribe(const void* key)
{
    m_subscribers.remove(subscriber_key(key));
}

void adapter::notify_device_list_changed()
{
    // The entries mutex is not taken here, so a callback can call enum_devices() or find_device()
    // without deadlocking on it.
    m_subscribers.call_all();
}

} // namespace v4l2drv
