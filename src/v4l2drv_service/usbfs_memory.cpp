/*
 * Chooses a limit in megabytes and writes it to the usbfs parameter file, telling of failures
 * through the log and the return value. init_usbfs_memory_mb runs the steps: it logs the value in
 * force, lets choose_target pick the new one, refuses anything below the floor and writes the
 * rest. The environment variable wins over the machine's memory. When it is set but unusable, the
 * attempt ends there, with no fallback to the memory size.
 */
#include "v4l2drv_service/usbfs_memory.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/process_helpers.h"
#include "gds_helper/unique_fd.h"

namespace v4l2drv_service {

namespace {

constexpr int k_category = gds_helper::log::k_category_default;
constexpr const char* k_env_name = "BRUMO_GENTL_U3V_USBFS_MEMORY";
constexpr std::uint64_t k_fallback_memory = 1073741824;   // 1 GiB
// In megabytes. A smaller target is refused whether it came from the environment or from the
// memory size, and the present limit stays.
constexpr std::int32_t k_smallest_limit = 16;
constexpr std::size_t k_read_limit = 64;

std::string error_text(int err)
{
    return std::system_category().message(err);
}

// For the log only: a file that cannot be opened, read or parsed ends this silently, and the new
// limit is still tried.
void log_current_value(const std::filesystem::path& file)
{
    const gds_helper::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return;
    std::array<char, k_read_limit> text{};
    const ssize_t length = ::read(fd.get(), text.data(), text.size());
    if (length <= 0)
        return;
    // read() adds no terminator, so the view is bounded by the length; parse_int stops by itself
    // at a trailing newline.
    if (const auto value = parse_int(std::string_view(text.data(), static_cast<std::size_t>(length))))
        BRUMO_LOG(spdlog::level::info, k_category, "Current value of usbfs_memory_mb is '{}'.", *value);
}

std::uint64_t get_total_memory_size(const usbfs_platform& platform)
{
    struct sysinfo info {};
    std::uint64_t total = 0;
    // totalram counts units of mem_unit bytes, so their product is the size in bytes. A zero unit
    // or a product beyond 64 bits is treated like a failed call.
    if (platform.query_sysinfo(&info) != 0 || info.mem_unit == 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(info.totalram), static_cast<std::uint64_t>(info.mem_unit),
                               &total)) {
        BRUMO_LOG(spdlog::level::warn, k_category, "Failed to fetch totalram from sysinfo call.");
        return k_fallback_memory;
    }
    return total;
}

std::int32_t target_from_memory(const usbfs_platform& platform)
{
    const std::uint64_t total = get_total_memory_size(platform);
    BRUMO_LOG(spdlog::level::trace, k_category, "sysinfo.totalram = {} KiB.", total / 1024);
    // Bytes to megabytes is a shift by 20, and a quarter of that two more: 8 GiB (2^33) gives
    // 2048, the 1 GiB fallback gives 256. Below 64 MiB the result is under 16, which
    // init_usbfs_memory_mb refuses. The clamp after it keeps the cast within the signed range.
    const std::uint64_t quarter_mb = total >> 22;
    return quarter_mb > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(quarter_mb);
}

std::optional<std::int32_t> choose_target(const usbfs_platform& platform)
{
    const auto text = gds_helper::get_env(k_env_name);
    if (!text)
        return target_from_memory(platform);
    const auto value = parse_int(*text);
    // Text after the digits is ignored by parse_int, so "200x" counts as 200. Values from 1 to 15
    // pass here and are stopped by the floor in init_usbfs_memory_mb.
    if (!value || *value < 1) {
        BRUMO_LOG(spdlog::level::warn, k_category, "Invalid environment variable '{}={}'.", k_env_name, *text);
        return std::nullopt;
    }
    return *value;
}

// Written with one unbuffered call, so the kernel's refusal of the value
// shows in its result and not in a flush whose result nobody reads.
bool write_sysfs_usbfs_memory_integer(const std::filesystem::path& file, std::int32_t target)
{
    const gds_helper::unique_fd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid()) {
        BRUMO_LOG(spdlog::level::warn, k_category, "Failed to open '{}': {}", file.string(), error_text(errno));
        return false;
    }
    const std::string text = fmt::format("{}\n", target);
    ssize_t written = -1;
    do {
        // EINTR means that nothing was written, so the whole text can be sent again.
        written = ::write(fd.get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(text.size())) {
        // A short write sets no errno, so EIO stands in for the message.
        const int err = written < 0 ? errno : EIO;
        BRUMO_LOG(spdlog::level::warn, k_category, "Failed to write '{}' to '{}': {}", text, file.string(),
                  error_text(err));
        return false;
    }
    return true;
}

} // namespace

std::optional<std::int32_t> parse_int(std::string_view text)
{
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data())
        return std::nullopt;
    return value;
}

bool init_usbfs_memory_mb(const usbfs_platform& platform)
{
    log_current_value(platform.parameter_file);
    const auto target = choose_target(platform);
    if (!target)
        return false;
    if (*target < k_smallest_limit) {
        BRUMO_LOG(spdlog::level::warn, k_category,
                  "Invalid environment variable '{}={}' (or total-mem value).", k_env_name, *target);
        return false;
    }
    if (!write_sysfs_usbfs_memory_integer(platform.parameter_file, *target)) {
        BRUMO_LOG(spdlog::level::warn, k_category, "Failed to write '{}' to usbfs_memory_mb.", *target);
        return false;
    }
    BRUMO_LOG(spdlog::level::info, k_category, "Wrote value of '{}' (MB) to usbfs_memory_mb.", *target);
    return true;
}

} // namespace v4l2drv_service
