/*
 * Forwards library diagnostics to whichever spdlog logger the installed getter returns at that
 * moment. The filter and the bridge each ask for the logger anew, so both cope with a null getter
 * or a null logger by letting nothing through.
 */
#include "gds_helper/genicam_log_bridge.h"

#include <atomic>

#include "gds_helper/log_escape.h"

namespace gds_helper::log {

namespace {

std::atomic<logger_getter> g_getter{nullptr};

spdlog::logger* current_logger() noexcept
{
    const logger_getter getter = g_getter.load(std::memory_order_relaxed);
    return getter != nullptr ? getter() : nullptr;
}

} // namespace

void set_genicam_logger_getter(logger_getter getter) noexcept
{
    g_getter.store(getter, std::memory_order_relaxed);
}

bool genicam_log_filter(int library_level)
{
    const spdlog::logger* logger = current_logger();
    if (logger == nullptr)
        return false;
    const int level = static_cast<int>(logger->level());
    // A level outside spdlog's 0 to 6 passes everything here; the bridge still drops library
    // levels other than 1 and 2.
    if (level < 0 || level > 6)
        return true;
    if (level == 6)
        return false;
    if (level >= 4)     // error, critical: library errors only
        return library_level == 1;
    return library_level == 1 || library_level == 2;
}

void genicam_log_bridge(std::source_location where, int library_level, const std::string& text)
{
    spdlog::logger* logger = current_logger();
    if (logger == nullptr)
        return;
    spdlog::level::level_enum level;
    switch (library_level) {
    case 1: level = spdlog::level::err; break;
    case 2: level = spdlog::level::warn; break;
    default: return;
    }
    // Holds bare pointers, which stay valid because source_location strings have static storage.
    const spdlog::source_loc site{where.file_name(), static_cast<int>(where.line()), where.function_name()};
    // Messages quote node names and texts of camera documents.
    logger->log(site, level, "GenICam: {}", escaped(text));
}

} // namespace gds_helper::log
