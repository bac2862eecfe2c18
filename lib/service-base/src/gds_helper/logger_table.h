#pragma once
// The process-wide table of category loggers and the lookups that guard every
// log call. The table is written only by the log set-up, before other threads
// start; afterwards every lookup reads it without a lock.
#include <array>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace gds_helper::log {

// Log categories: slot indices of the table.
inline constexpr int k_category_default = 0;
inline constexpr int k_category_ipc = 10;
inline constexpr int k_category_gtlprod = 11;
inline constexpr int k_category_stream = 12;
inline constexpr int k_category_v4l2 = 13;
inline constexpr int k_logger_slot_count = 15;

// spdlog levels run from 0 (trace) to 6 (off); settings and logger tables
// also use 7 for "the table default", which must never reach spdlog.
inline constexpr int k_level_off = spdlog::level::off;
inline constexpr int k_level_count = spdlog::level::n_levels;
inline constexpr int k_level_table_default = 7;

// The entry names of the log-level enumerations in the modules' documents,
// indexed by level.
inline constexpr std::array<const char*, k_level_count> k_level_entry_names{"trace", "debug", "info", "warn",
                                                                            "error", "critical", "off"};

struct logger_table {
    bool is_set_up = false;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> distributing_sink;    // created once, never replaced
    std::array<std::shared_ptr<spdlog::logger>, k_logger_slot_count> slots;   // slot 0: "def"

    static logger_table& instance() noexcept;
    // Creates the distributing sink on first use.
    const std::shared_ptr<spdlog::sinks::dist_sink_mt>& sink();
};

// The logger of the category when a message of that level would be written,
// else null. Before set-up: spdlog's default logger. After: the category's
// slot, slot 0 for an empty slot or an unknown category. Levels are spdlog's
// names, never numbers.
spdlog::logger* logger_for_level(spdlog::level::level_enum level, int category) noexcept;

// After set-up a copy of the slot (empty for a category without a logger, no
// fallback); before set-up spdlog's default logger.
std::shared_ptr<spdlog::logger> get_logger(int category);

// Like logger_for_level without the level test.
spdlog::logger* get_logger_raw(int category) noexcept;

// Flush level of every slot; empty slots stand for slot 0. Levels outside
// 0-6 are ignored.
void set_flush_level_all(int level);

} // namespace gds_helper::log
