#include "gds_helper/logger_table.h"

#include <spdlog/spdlog.h>

namespace gds_helper::log {

namespace {

// Constant-initialised, so it exists before any static constructor logs and
// is destroyed only at process exit.
constinit logger_table g_table{};

// spdlog makes its registry on first use, inside its own uninstrumented
// library. Making it here, while the process is still single-threaded, orders
// that first use before every thread, for the threads and for ThreadSanitizer.
[[maybe_unused]] const bool g_spdlog_registry_ready = (spdlog::default_logger_raw(), true);

// Our loggers are registered in spdlog's registry, which lives in the shared
// spdlog library, not in ours. When our library is unloaded (a consumer
// closing the producer) the registry would keep loggers whose shared-pointer
// code went with it, and call into that code when the process exits. Made
// after the registry, so this runs before the registry is destroyed, at
// unload as at process exit.
struct registry_release {
    registry_release() = default;
    registry_release(const registry_release&) = delete;
    registry_release& operator=(const registry_release&) = delete;
    ~registry_release()
    {
        for (const auto& logger : g_table.slots) {
            if (logger && spdlog::get(logger->name()) == logger)
                spdlog::drop(logger->name());
        }
    }
};
registry_release g_registry_release;

bool is_valid_slot(int category) noexcept
{
    return category >= 0 && category < k_logger_slot_count;
}

} // namespace

logger_table& logger_table::instance() noexcept
{
    return g_table;
}

const std::shared_ptr<spdlog::sinks::dist_sink_mt>& logger_table::sink()
{
    if (!distributing_sink)
        distributing_sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return distributing_sink;
}

spdlog::logger* get_logger_raw(int category) noexcept
{
    if (!g_table.is_set_up)
        return spdlog::default_logger_raw();
    if (is_valid_slot(category)) {
        if (spdlog::logger* logger = g_table.slots[static_cast<std::size_t>(category)].get())
            return logger;
    }
    return g_table.slots[0].get();
}

spdlog::logger* logger_for_level(spdlog::level::level_enum level, int category) noexcept
{
    spdlog::logger* logger = get_logger_raw(category);
    if (logger == nullptr || level < logger->level())
        return nullptr;
    return logger;
}

std::shared_ptr<spdlog::logger> get_logger(int category)
{
    if (!g_table.is_set_up)
        return spdlog::default_logger();
    if (!is_valid_slot(category))
        return {};
    return g_table.slots[static_cast<std::size_t>(category)];
}

void set_flush_level_all(int level)
{
    if (level < 0 || level > k_level_off)
        return;
    const auto spd_level = static_cast<spdlog::level::level_enum>(level);
    for (int category = 0; category < k_logger_slot_count; ++category) {
        if (spdlog::logger* logger = get_logger_raw(category))
            logger->flush_on(spd_level);
    }
}

} // namespace gds_helper::log
