#pragma once
// Raises the USB core's limit on memory held for USB transfers once, when the
// service starts: to the megabytes given in the environment, otherwise to a
// quarter of the machine's memory. A failure only warns; the service goes on.
// Main thread, before any device is opened.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/sysinfo.h>

namespace v4l2drv_service {

// Where the limit lives and how the machine's memory is asked for. The
// defaults are the real platform; tests put stand-ins here.
struct usbfs_platform {
    std::filesystem::path parameter_file = "/sys/module/usbcore/parameters/usbfs_memory_mb";
    int (*query_sysinfo)(struct sysinfo*) = &::sysinfo;
};

// True when the new limit was written.
bool init_usbfs_memory_mb(const usbfs_platform& platform = {});

// An optional "-", then decimal digits up to the first other character,
// within the signed 32-bit range. No value for empty text, a lone "-", a
// leading "+" or white space, or a number out of range.
std::optional<std::int32_t> parse_int(std::string_view text);

} // namespace v4l2drv_service
