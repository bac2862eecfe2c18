#pragma once
// A stand-in for udev, for tests only: monitors opened through it receive the
// events a test emits, and enumeration lists a tree of simulated devices
// (video nodes under USB devices, with attributes) that a test builds. Each monitor's descriptor is a real eventfd, readable
// while an event waits. Opening can be made to fail at either step, and a
// receive can be made to come back empty, and enumerations made slow. Thread-safe.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "v4l2_device/udev_api.h"

namespace v4l2_sim {

// One device of the simulated tree.
struct sim_udev_device {
    std::string syspath;                        // the key
    std::string subsystem;                      // e.g. "video4linux", "usb"
    std::string devtype;                        // e.g. "usb_device", "usb_interface"
    std::string devnode;                        // empty: the device has no node
    std::map<std::string, std::string> sysattrs;// an absent key is a missing attribute
    std::string parent;                         // syspath of the parent; empty: none
};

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

    std::expected<void, v4l2drv::udev_open_failure> enumerate(std::string_view subsystem,
                                                              const v4l2drv::udev_visitor& visit) const override;

    // Adds the device to the tree, or replaces the one with its syspath in
    // place. Enumeration lists devices in the order they were first added.
    void add_device(sim_udev_device device);
    // Removes the device and everything below it.
    void remove_device(const std::string& syspath);
    // add_device, then the "add" event of its node (when it has one).
    void plug(sim_udev_device device);
    // remove_device, then the "remove" event of every node that went with it.
    void unplug(const std::string& syspath);
    // The next enumerations fail with this (nothing: they succeed).
    void fail_enumerate(std::optional<v4l2drv::udev_open_failure> failure);
    // The next `count` enumerations each wait `delay` before they list
    // anything, as a udev still busy at boot would.
    void delay_enumerations(std::size_t count, std::chrono::milliseconds delay);
    // Enumerations asked for, and those that have listed their devices.
    std::size_t enumerations() const;
    std::size_t finished_enumerations() const;

    std::size_t open_monitors() const;
    // Monitors opened since construction, closed ones included.
    std::size_t monitors_opened() const;

    struct state;

private:
    std::shared_ptr<state> m_state;
};

} // namespace v4l2_sim
