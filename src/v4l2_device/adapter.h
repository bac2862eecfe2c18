#pragma once
// A named group of V4L2 devices, which clients see as one interface: the
// device entries that discovery keeps current, the device queries of the
// interface objects, the interface-wide DiscoverEnable flag, and the
// subscribers told when discovery changed the device list.
// Thread-safe. The entries mutex is never held while a device reference is
// made or destroyed (entries leave the list first and go after unlocking),
// and never together with the subscriber list's mutex.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_ipc_interface/device_dyn_info.h"
#include "gds_ipc_interface/device_info.h"
#include "gds_shared/callback_list.h"
#include "v4l2_device/v4l2_device_ref.h"
#include "v4l2_device/device_entry.h"

namespace v4l2drv {

class adapter {
public:
    using subscriber = std::function<void()>;

    adapter(std::string name, std::string display_name);
    ~adapter();
    adapter(const adapter&) = delete;
    adapter& operator=(const adapter&) = delete;

    const std::string& name() const noexcept { return m_name; }
    const std::string& display_name() const noexcept { return m_display_name; }

    // One record per entry, in entry order.
    std::vector<gds_ipc_interface::device_info> enum_devices() const;
    // The reference of the first entry with that id; empty when none has it.
    std::shared_ptr<v4l2_device_ref> find_device(std::string_view id) const;
    // Reachable for a listed id; std::errc::invalid_argument otherwise.
    std::expected<gds_ipc_interface::device_dyn_info, std::error_code> get_device_dyn_info(std::string_view id) const;
    // No device function is offered: "device-reset" answers std::errc::owner_dead,
    // any other name std::errc::invalid_argument. Touches no device.
    static std::error_code execute_device_function(std::string_view device_id, std::string_view function_name);

    void set_discover_enable(bool enable);
    bool discover_enable() const noexcept { return m_discover_enable.load(); }

    // Empties the list without notifying; the references go after unlocking.
    void clear_devices();

    // Discovery's side: a copy of the entries, and the exchange of the whole
    // list, which answers the old one for the caller to release.
    std::vector<device_entry> entries() const;
    std::vector<device_entry> replace_entries(std::vector<device_entry> entries);

    // Keyed by the subscribing object's address. An unsubscription from
    // inside a callback takes effect when the walk ends.
    void subscribe(const void* key, subscriber callback);
    void unsubscribe(const void* key);
    // Calls every subscriber in order.
    void notify_device_list_changed();

private:
    const std::string m_name;
    const std::string m_display_name;
    mutable std::mutex m_entries_mutex;     // guards m_entries and orders writes of m_discover_enable
    std::vector<device_entry> m_entries;    // ids distinct; newest devices first
    std::atomic<bool> m_discover_enable{true};
    gds_shared::callback_list<subscriber> m_subscribers;
};

} // namespace v4l2drv
