#pragma once
// Log set-up of a deliverable: fills the process-wide logger table from a
// settings store and the caller's category table, attaches the console and
// file sinks and routes the GenICam library's diagnostics into the default
// logger. Called once, on the main thread, before other threads start.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "gds_helper/log_control.h"
#include "gds_helper/property_store_ro.h"
#include "gds_shared/service_logger_entry.h"

namespace gds_helper::log {

// Level and flush level, both resolved to spdlog levels 0-6.
struct log_levels {
    int log_level;
    int flush_level;
};

// Default level of the first row without a logger name; 5 (critical) when no
// row has an empty name or that row keeps the default itself.
int table_default_level(std::span<const gds_shared::service_logger_entry> entries) noexcept;

// "log_level" and "log_flush_level"; a value outside 0-6 (7 included) gives
// the table default.
log_levels read_log_levels(const property_store_ro& store, std::span<const gds_shared::service_logger_entry> entries);

// Per-row level keys: 0-6 set that level, 7 the row's default, anything else
// is reported at info level and ignored. Absent keys and empty slots are
// skipped.
void apply_logger_levels(const log_control& control, const property_store_ro& store);

// The caller keeps the result until it stops. A second call in one process
// throws spdlog's duplicate-logger error.
std::shared_ptr<log_control> setup_logging(const property_store_ro& store, std::string_view name,
                                           const gds_shared::service_logger_entry* entries, std::size_t count,
                                           bool is_service);

} // namespace gds_helper::log
