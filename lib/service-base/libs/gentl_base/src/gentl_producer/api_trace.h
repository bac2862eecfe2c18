#pragma once
// Call tracing of the exports: the process-wide trace mask, the two loggers
// the producer installs at load (the API-trace logger and the producer
// logger) and the trace lines of an export call. Each line carries the
// export's own source location, so a pattern with source fields shows it.
// The mask is read without a lock; the loggers are written only while the
// library loads, before any export runs.
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include <spdlog/spdlog.h>

#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL {

inline constexpr std::uint32_t k_trace_api_calls = 1;
inline constexpr std::uint32_t k_trace_buffers = 2;

void set_api_trace_mask(std::uint32_t mask) noexcept;
std::uint32_t api_trace_mask() noexcept;

// Replaces both logger references; either may be null (nothing is written).
void install_loggers(std::shared_ptr<spdlog::logger> producer_logger, std::shared_ptr<spdlog::logger> api_trace_logger);

// The API-trace logger when (mask AND trace mask) is non-zero, a logger is
// installed and it writes messages of `level`; otherwise null.
spdlog::logger* get_api_trace_logger(std::uint32_t mask, spdlog::level::level_enum level) noexcept;

// ">> name( args );" at trace.
void trace_call_in(spdlog::logger& logger, std::string_view name, std::string_view args,
                   const std::source_location& where);
// "<< name( result ) SUCCEEDED" at trace.
void trace_call_succeeded(spdlog::logger& logger, std::string_view name, std::string_view result,
                          const std::source_location& where);
// "<< name( ... ) FAILED with return = GC_ERR_..., message: '...'" at info;
// an empty message shows the code's default text.
void trace_call_failed(spdlog::logger& logger, std::string_view name, const Error& error,
                       const std::source_location& where);

// Early failure of an export: traced under the full function text of the
// source location when the result trace is on, then stored as the last error.
GC_ERROR set_last_error_traced(const Error& error, const std::source_location& where) noexcept;

namespace Producer {

// The producer logger when installed and it writes messages of `level`.
spdlog::logger* get_producer_logger(spdlog::level::level_enum level) noexcept;

} // namespace Producer
} // namespace GenTL
