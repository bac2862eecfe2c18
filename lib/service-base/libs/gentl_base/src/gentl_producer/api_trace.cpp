#include "gentl_producer/api_trace.h"

#include <atomic>
#include <string>

#include "gentl_producer/default_error_message.h"
#include "gentl_producer/last_error.h"
#include "gentl_producer/trace_names.h"

namespace GenTL {
namespace {

constinit std::atomic<std::uint32_t> g_api_trace_mask{0};
std::shared_ptr<spdlog::logger> g_producer_logger;
std::shared_ptr<spdlog::logger> g_api_trace_logger;

spdlog::source_loc to_source_loc(const std::source_location& where) noexcept
{
    return {where.file_name(), static_cast<int>(where.line()), where.function_name()};
}

spdlog::logger* admitting(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level) noexcept
{
    if (!logger || !logger->should_log(level))
        return nullptr;
    return logger.get();
}

} // namespace

void set_api_trace_mask(std::uint32_t mask) noexcept
{
    g_api_trace_mask.exchange(mask);
}

std::uint32_t api_trace_mask() noexcept
{
    return g_api_trace_mask.load(std::memory_order_relaxed);
}

void install_loggers(std::shared_ptr<spdlog::logger> producer_logger, std::shared_ptr<spdlog::logger> api_trace_logger)
{
    g_producer_logger = std::move(producer_logger);
    g_api_trace_logger = std::move(api_trace_logger);
}

spdlog::logger* get_api_trace_logger(std::uint32_t mask, spdlog::level::level_enum level) noexcept
{
    if ((api_trace_mask() & mask) == 0)
        return nullptr;
    return admitting(g_api_trace_logger, level);
}

void trace_call_in(spdlog::logger& logger, std::string_view name, std::string_view args,
                   const std::source_location& where)
{
    logger.log(to_source_loc(where), spdlog::level::trace, ">> {}( {} );", name, args);
}

void trace_call_succeeded(spdlog::logger& logger, std::string_view name, std::string_view result,
                          const std::source_location& where)
{
    logger.log(to_source_loc(where), spdlog::level::trace, "<< {}( {} ) SUCCEEDED", name, result);
}

void trace_call_failed(spdlog::logger& logger, std::string_view name, const Error& error,
                       const std::source_location& where)
{
    const std::string message = error.message.empty() ? Producer::default_error_message(error.code) : error.message;
    logger.log(to_source_loc(where), spdlog::level::info, "<< {}( ... ) FAILED with {}, message: '{}'", name,
               render_value(value_names::gc_error, "return", error.code), message);
}

GC_ERROR set_last_error_traced(const Error& error, const std::source_location& where) noexcept
{
    if (auto* logger = get_api_trace_logger(k_trace_api_calls, spdlog::level::info)) {
        try {
            trace_call_failed(*logger, where.function_name(), error, where);
        } catch (...) {
            // Tracing never changes a result.
        }
    }
    return set_last_error(error);
}

namespace Producer {

spdlog::logger* get_producer_logger(spdlog::level::level_enum level) noexcept
{
    return admitting(g_producer_logger, level);
}

} // namespace Producer
} // namespace GenTL
