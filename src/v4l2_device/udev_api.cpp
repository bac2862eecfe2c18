/*
 * Implements the udev interfaces on top of libudev. system_udev hands out one shared object
 * without state; each open_monitor or enumerate call creates a libudev context of its own. A
 * monitor takes its context along and lives on independently, while an enumeration releases
 * everything before it returns. Strings are copied out of libudev at once, so no result text
 * depends on a libudev object.
 */
#include "v4l2_device/udev_api.h"

#include <libudev.h>

#include <memory>
#include <string>
#include <vector>

namespace v4l2drv {

namespace {

// These deleters tie each libudev reference to a unique_ptr, so every early return below releases
// what was acquired up to that point.
struct udev_unref_fn {
    void operator()(udev* context) const noexcept { udev_unref(context); }
};
struct udev_monitor_unref_fn {
    void operator()(::udev_monitor* monitor) const noexcept { udev_monitor_unref(monitor); }
};
struct udev_device_unref_fn {
    void operator()(udev_device* device) const noexcept { udev_device_unref(device); }
};
struct udev_enumerate_unref_fn {
    void operator()(udev_enumerate* enumerate) const noexcept { udev_enumerate_unref(enumerate); }
};
using udev_ptr = std::unique_ptr<udev, udev_unref_fn>;
using udev_monitor_ptr = std::unique_ptr<::udev_monitor, udev_monitor_unref_fn>;
using udev_device_ptr = std::unique_ptr<udev_device, udev_device_unref_fn>;
using udev_enumerate_ptr = std::unique_ptr<udev_enumerate, udev_enumerate_unref_fn>;

// libudev answers null for a property a device lacks, and constructing a std::string from null is
// undefined.
std::string text_or_empty(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

// Owns a monitor together with its context. m_fd is read from m_monitor, not from the moved-from
// parameter, which works because members are initialised in the order they are declared.
class libudev_monitor final : public udev_monitor {
public:
    // The monitor is released before its context.
    libudev_monitor(udev_ptr context, udev_monitor_ptr monitor)
        : m_context(std::move(context)), m_monitor(std::move(monitor)), m_fd(udev_monitor_get_fd(m_monitor.get()))
    {
    }

    int fd() const noexcept override { return m_fd; }

    // Takes one pending event from the monitor. The event holds copies of its strings, because the
    // device is released on return. Without a device the result is empty, so a caller has to allow
    // for a wake-up that brings no event.
    std::optional<udev_event> receive() override
    {
        const udev_device_ptr device(udev_monitor_receive_device(m_monitor.get()));
        if (!device)
            return std::nullopt;
        return udev_event{text_or_empty(udev_device_get_action(device.get())),
                          text_or_empty(udev_device_get_devnode(device.get()))};
    }

private:
    // Members are destroyed in reverse order of declaration, so m_context has to stay above
    // m_monitor.
    udev_ptr m_context;
    udev_monitor_ptr m_monitor;
    int m_fd;
};

// A view of a device that something else keeps alive: the enumeration's own
// device, or an ancestor, which libudev owns through its child.
class libudev_device_view final : public udev_device_view {
public:
    // Only borrows the pointer and never releases it; the view must not be used after its owner is
    // gone.
    explicit libudev_device_view(::udev_device* device) : m_device(device) {}

    std::string devnode() const override { return text_or_empty(udev_device_get_devnode(m_device)); }

    std::optional<std::string> sysattr(std::string_view name) const override
    {
        // A string_view need not end in NUL, so the name is copied into a string, which lives
        // until the call has returned.
        const char* value = udev_device_get_sysattr_value(m_device, std::string(name).c_str());
        if (value == nullptr)
            return std::nullopt;
        // An attribute that exists but is empty gives an empty string, distinct from the nullopt
        // of a missing one.
        return std::string(value);
    }

    const udev_device_view* ancestor(std::string_view subsystem, std::string_view devtype) const override
    {
        ::udev_device* parent = udev_device_get_parent_with_subsystem_devtype(
            m_device, std::string(subsystem).c_str(), std::string(devtype).c_str());
        if (parent == nullptr)
            return nullptr;
        // The views are held by pointer, so those handed out earlier stay valid when the vector
        // grows. Each successful call adds another view, and all of them end with this object. The
        // mutable list changes in a const method, so concurrent calls on one view need outside
        // locking.
        m_ancestors.push_back(std::make_unique<libudev_device_view>(parent));
        return m_ancestors.back().get();
    }

private:
    ::udev_device* m_device;
    mutable std::vector<std::unique_ptr<libudev_device_view>> m_ancestors;
};

class libudev_api final : public udev_api {
public:
    std::expected<std::unique_ptr<udev_monitor>, udev_open_failure>
    open_monitor(std::string_view subsystem) const override
    {
        // Declared before the monitor, so that on an early return the monitor is released first.
        udev_ptr context(udev_new());
        if (!context)
            return std::unexpected(udev_open_failure::context);
        // The name "udev" selects events sent after udev has processed its rules, rather than the
        // kernel's raw ones, so device nodes are already set up.
        udev_monitor_ptr monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
        if (!monitor)
            return std::unexpected(udev_open_failure::monitor);
        // Provides the NUL-terminated text libudev expects. The null devtype in the filter call
        // below matches every device type of the subsystem.
        const std::string filter(subsystem);
        // A failing filter or enable leaves a monitor that reports nothing,
        // which is what the caller would do with the failure anyway.
        (void)udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), filter.c_str(), nullptr);
        (void)udev_monitor_enable_receiving(monitor.get());
        return std::make_unique<libudev_monitor>(std::move(context), std::move(monitor));
    }

    std::expected<void, udev_open_failure> enumerate(std::string_view subsystem,
                                                     const udev_visitor& visit) const override
    {
        const udev_ptr context(udev_new());
        if (!context)
            return std::unexpected(udev_open_failure::context);
        const udev_enumerate_ptr enumeration(udev_enumerate_new(context.get()));
        if (!enumeration)
            return std::unexpected(udev_open_failure::enumeration);
        const std::string filter(subsystem);
        // The match has to be added before the scan, which collects the devices that pass it. Both
        // calls report failure as a negative value.
        if (udev_enumerate_add_match_subsystem(enumeration.get(), filter.c_str()) < 0 ||
            udev_enumerate_scan_devices(enumeration.get()) < 0)
            return std::unexpected(udev_open_failure::enumeration);
        for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumeration.get()); entry != nullptr;
             entry = udev_list_entry_get_next(entry)) {
            // The list holds only syspaths, so the device is looked up afresh. One unplugged since
            // the scan gives null and is skipped, and the others are still visited.
            const udev_device_ptr device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
            if (!device)
                continue;
            // The view and its device last just for this call; a visitor has to copy whatever it
            // wants to keep, ancestors included.
            visit(libudev_device_view(device.get()));
        }
        return {};
    }
};

} // namespace

const udev_api& system_udev() noexcept
{
    // Created on first use, with initialisation that the language guarantees to happen once even
    // when several threads arrive together.
    static const libudev_api api;
    return api;
}

} // namespace v4l2drv
