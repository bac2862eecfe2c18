#pragma once
// A stand-in for udev, for tests only: monitors opened through it receive the
// events a test emits. Each monitor's descriptor is a real eventfd, readable
// while an event waits. Opening can be made to fail at either step, and a
// receive can be made to come back empty. Thread-safe.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "v4l2_device/udev_api.h"

namespace v4l2_sim {

class sim_udev final : public v4l2drv::udev_api {
public:
    sim_udev();
    ~sim_udev() override;
    sim_udev(const sim_udev&) = delete;
    sim_udev& operator=(const sim_udev&) = delete;

    std::expected<std::unique_ptr<v4l2drv::udev_monitor>, v4l2drv::udev_open_failure>
    open_monitor(std::string_view subsystem) const override;

    // Queues the event on every open monitor of the subsystem.
    void emit(std::string action, std::string devnode, std::string subsystem = "video4linux");
    // Queues, on every open monitor, one wake-up whose receive finds nothing.
    void emit_empty_receive();
    // The next opens fail at this step (nothing: they succeed).
    void fail_open(std::optional<v4l2drv::udev_open_failure> failure);

    std::size_t open_monitors() const;
    // Monitors opened since construction, closed ones included.
    std::size_t monitors_opened() const;

    struct state;

private:
    std::shared_ptr<state> m_state;
};

} // namespace v4l2_sim
