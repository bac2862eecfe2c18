// brumo-gentl-v4l2-service-sim --sim-cameras <file.json> [--sim-control <fifo>]
//                               [--sim-first-scan-delay <ms>] [service arguments...]
//
// The service program as it ships, over simulated cameras and a stand-in
// udev instead of the machine's devices, for tests and benchmarks; never
// installed. See README.md beside this file for the camera file and the
// control commands.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gds_service/console_main.h"
#include "sim_service/control_fifo.h"
#include "sim_service/sim_camera_rig.h"
#include "sim_service/usbfs_stand_in.h"
#include "v4l2drv_service/v4l2_service_instance_impl.h"

namespace {

struct sim_arguments {
    std::string cameras;
    std::string control;
    std::chrono::milliseconds first_scan_delay{0};
    std::vector<std::string> service;
};

// Whole milliseconds, up to a minute.
bool parse_delay(const std::string& text, std::chrono::milliseconds& delay)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 60000)
        return false;
    delay = std::chrono::milliseconds(value);
    return true;
}

bool is_sim_option(const std::string& arg)
{
    return arg == "--sim-cameras" || arg == "--sim-control" || arg == "--sim-first-scan-delay";
}

// Takes the options of the test build out; the rest goes to the service.
bool split_arguments(int argc, char** argv, sim_arguments& parsed)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!is_sim_option(arg)) {
            parsed.service.push_back(arg);
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (arg == "--sim-cameras")
            parsed.cameras = value;
        else if (arg == "--sim-control")
            parsed.control = value;
        else if (!parse_delay(value, parsed.first_scan_delay))
            return false;
    }
    return !parsed.cameras.empty();
}

} // namespace

int main(int argc, char** argv)
{
    sim_arguments args;
    if (!split_arguments(argc, argv, args)) {
        std::fprintf(stderr,
                     "usage: %s --sim-cameras <file.json> [--sim-control <fifo>] "
                     "[--sim-first-scan-delay <ms>] [service arguments...]\n",
                     argv[0]);
        return 2;
    }
    // The service takes its termination signals through a descriptor, which
    // works only while every thread blocks them: the threads of the rig and
    // the control path start before the service would block them itself.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    auto rig = sim_service::sim_camera_rig::load(args.cameras);
    if (!rig) {
        std::fprintf(stderr, "%s: %s\n", argv[0], rig.error().c_str());
        return 2;
    }
    (*rig)->delay_first_scan(args.first_scan_delay);
    std::unique_ptr<sim_service::control_fifo> control;
    if (!args.control.empty()) {
        auto opened = sim_service::control_fifo::open(
            args.control, [&cameras = **rig](const std::string& verb, const std::string& name) {
                return verb == "plug" ? cameras.plug(name) : cameras.unplug(name);
            });
        if (!opened) {
            std::fprintf(stderr, "%s: %s\n", argv[0], opened.error().c_str());
            return 2;
        }
        control = std::move(*opened);
    }
    // The usbfs limit is the machine's: the test build writes its value to
    // a temporary file of its own instead.
    auto usbfs_file = sim_service::usbfs_stand_in::create();
    if (!usbfs_file) {
        std::fprintf(stderr, "%s: %s\n", argv[0], usbfs_file.error().c_str());
        return 2;
    }
    v4l2drv_service::usbfs_platform usbfs;
    usbfs.parameter_file = (*usbfs_file)->path();
    int status = 0;
    {
        v4l2drv_service::v4l2_service_instance_impl instance((*rig)->platform(), usbfs);
        status = gds_service::console_main(std::move(args.service));
    }
    // Control commands end before the cameras they reach.
    control.reset();
    return status;
}
