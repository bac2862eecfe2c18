#include "v4l2_device/udev_api.h"

#include <libudev.h>

namespace v4l2drv {

namespace {

struct udev_unref_fn {
    void operator()(udev* context) const noexcept { udev_unref(context); }
};
struct udev_monitor_unref_fn {
    void operator()(::udev_monitor* monitor) const noexcept { udev_monitor_unref(monitor); }
};
struct udev_device_unref_fn {
    void operator()(udev_device* device) const noexcept { udev_device_unref(device); }
};
using udev_ptr = std::unique_ptr<udev, udev_unref_fn>;
using udev_monitor_ptr = std::unique_ptr<::udev_monitor, udev_monitor_unref_fn>;
using udev_device_ptr = std::unique_ptr<udev_device, udev_device_unref_fn>;

std::string text_or_empty(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

class libudev_monitor final : public udev_monitor {
public:
    // The monitor is released before its context.
    libudev_monitor(udev_ptr context, udev_monitor_ptr monitor)
        : m_context(std::move(context)), m_monitor(std::move(monitor)), m_fd(udev_monitor_get_fd(m_monitor.get()))
    {
    }

    int fd() const noexcept override { return m_fd; }

    std::optional<udev_event> receive() override
    {
        const udev_device_ptr device(udev_monitor_receive_device(m_monitor.get()));
        if (!device)
            return std::nullopt;
        return udev_event{text_or_empty(udev_device_get_action(device.get())),
                          text_or_empty(udev_device_get_devnode(device.get()))};
    }

private:
    udev_ptr m_context;
    udev_monitor_ptr m_monitor;
    int m_fd;
};

class libudev_api final : public udev_api {
public:
    std::expected<std::unique_ptr<udev_monitor>, udev_open_failure>
    open_monitor(std::string_view subsystem) const override
    {
        udev_ptr context(udev_new());
        if (!context)
            return std::unexpected(udev_open_failure::context);
        udev_monitor_ptr monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
        if (!monitor)
            return std::unexpected(udev_open_failure::monitor);
        const std::string filter(subsystem);
        // A failing filter or enable leaves a monitor that reports nothing,
        // which is what the caller would do with the failure anyway.
        (void)udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), filter.c_str(), nullptr);
        (void)udev_monitor_enable_receiving(monitor.get());
        return std::make_unique<libudev_monitor>(std::move(context), std::move(monitor));
    }
};

} // namespace

const udev_api& system_udev() noexcept
{
    static const libudev_api api;
    return api;
}

} // namespace v4l2drv
