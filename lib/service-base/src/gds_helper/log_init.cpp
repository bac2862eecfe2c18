/*
 * Resolves the configured levels and sinks and fills the logger table with them. setup_logging
 * drives the rest: it hooks up GenICam, makes the default logger, clones the category loggers from
 * it, then builds the log_control and applies the settings through it. Slot 0 is the shared state:
 * cloning and applying the settings dereference it without a check, so the default logger has to
 * come first. Levels pass is_spdlog_level before they are cast, because the settings also use 7,
 * which is no spdlog level.
 */
#include "gds_helper/log_init.h"

#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "gds_helper/genicam_log_bridge.h"
#include "gds_helper/held_lines.h"
#include "gds_helper/log.h"
#include "gds_helper/logger_table.h"
#include "gds_helper/path_keys.h"
#include "genicam_parser/log_sink.h"

namespace gds_helper::log {

namespace {

constexpr int k_fallback_level = 5;     // critical

bool is_spdlog_level(std::int64_t value) noexcept
{
    return value >= 0 && value <= k_level_off;
}

spdlog::level::level_enum to_spdlog(int level) noexcept
{
    return static_cast<spdlog::level::level_enum>(level);
}

spdlog::logger* default_logger_getter() noexcept
{
    return get_logger_raw(k_category_default);
}

int read_level(const property_store_ro& store, std::string_view key, int table_default)
{
    std::int64_t value = 0;
    // A nonzero result from get_int64 means no value was read, so an absent key and a stored 7 or
    // -1 end in the table default alike.
    if (store.get_int64(key, value) || !is_spdlog_level(value))
        return table_default;
    return static_cast<int>(value);
}

void create_default_logger(const log_levels& levels)
{
    auto& table = logger_table::instance();
    auto logger = std::make_shared<spdlog::logger>("def", table.sink());
    logger->set_level(to_spdlog(levels.log_level));
    // Registration comes before the slot is written, so a duplicate name throws with the slot
    // untouched. The flag is raised only once slot 0 is filled, since get_logger_raw falls back to
    // that slot from then on.
    spdlog::register_logger(logger);
    table.slots[k_category_default] = logger;
    table.is_set_up = true;
    logger->flush_on(to_spdlog(levels.flush_level));
}

void create_category_logger(const gds_shared::service_logger_entry& entry)
{
    // Slot 0 belongs to the default logger; ids past the table have no slot.
    if (entry.logger_id == 0 || entry.logger_id >= static_cast<std::uint32_t>(k_logger_slot_count))
        return;
    auto& table = logger_table::instance();
    // The clone shares the default logger's sinks and starts with its level and flush level. A row
    // whose default is 7 keeps that level: with log_level 2 the category starts at 2 as well.
    auto logger = table.slots[k_category_default]->clone(std::string(entry.logger_name));
    if (is_spdlog_level(entry.default_level))
        logger->set_level(to_spdlog(static_cast<int>(entry.default_level)));
    spdlog::register_logger(logger);
    table.slots[entry.logger_id] = std::move(logger);
    table.is_set_up = true;
}

struct sink_settings {
    std::string file;
    bool to_console;
};

sink_settings read_log_sink_settings(const property_store_ro& store, bool is_service)
{
    const std::string_view file_key = is_service ? k_service_log_file_key : k_cti_log_file_key;
    const std::string_view console_key = is_service ? "service_log_to_console" : "cti_log_to_console";
    sink_settings settings{{}, true};
    if (store.get_string(file_key, settings.file))
        settings.file.clear();
    // Console output stays on unless the key holds the integer 0.
    std::int64_t console = 0;
    if (!store.get_int64(console_key, console))
        settings.to_console = console != 0;
    return settings;
}

void apply_log_settings(log_control& control, const property_store_ro& store)
{
    const log_levels levels = read_log_levels(store, control.entries());
    logger_table::instance().slots[k_category_default]->set_level(to_spdlog(levels.log_level));
    set_flush_level_all(levels.flush_level);
    const sink_settings sinks = read_log_sink_settings(store, control.is_service());
    control.set_console_sink(sinks.to_console);
    control.create_file_sink(sinks.file);
    // Comes after the general level so that the key of a row with id 0 overrides log_level, and
    // after the sinks so that a rejected value is reported through them.
    apply_logger_levels(control, store);
}

} // namespace

int table_default_level(std::span<const gds_shared::service_logger_entry> entries) noexcept
{
    for (const auto& entry : entries) {
        if (!entry.logger_name.empty())
            continue;
        // The first unnamed row decides even when its level is unusable: defaults 1 (named), 7
        // (unnamed) and 2 (unnamed) give 5, not 2.
        return is_spdlog_level(entry.default_level) ? static_cast<int>(entry.default_level) : k_fallback_level;
    }
    return k_fallback_level;
}

log_levels read_log_levels(const property_store_ro& store, std::span<const gds_shared::service_logger_entry> entries)
{
    const int table_default = table_default_level(entries);
    return {read_level(store, "log_level", table_default), read_level(store, "log_flush_level", table_default)};
}

void apply_logger_levels(const log_control& control, const property_store_ro& store)
{
    for (const auto& entry : control.entries()) {
        std::int64_t value = 0;
        if (store.get_int64(entry.level_key, value))
            continue;
        // get_logger does not fall back to slot 0 after set-up, so a row whose id has no logger,
        // such as 20, cannot change the default logger's level.
        const auto logger = get_logger(static_cast<int>(entry.logger_id));
        if (!logger)
            continue;
        if (value == k_level_table_default) {
            if (is_spdlog_level(entry.default_level))
                logger->set_level(to_spdlog(static_cast<int>(entry.default_level)));
        } else if (is_spdlog_level(value)) {
            logger->set_level(to_spdlog(static_cast<int>(value)));
        } else {
            BRUMO_LOG(spdlog::level::info, k_category_default,
                      "Failed to set log level for logger '{}' to '{}'", entry.level_key, value);
        }
    }
}

std::shared_ptr<log_control> setup_logging(const property_store_ro& store, std::string_view name,
                                           const gds_shared::service_logger_entry* entries, std::size_t count,
                                           bool is_service)
{
    // A null table counts as empty whatever count says; the default logger then gets level 5
    // unless the store sets one.
    const std::span<const gds_shared::service_logger_entry> table =
        entries != nullptr ? std::span(entries, count) : std::span<const gds_shared::service_logger_entry>();

    // Until the default logger exists this getter yields spdlog's own default logger, so the
    // bridge can be installed first.
    set_genicam_logger_getter(&default_logger_getter);
    GenICam::set_log_sink(&genicam_log_bridge, &genicam_log_filter);

    create_default_logger(read_log_levels(store, table));

    auto control = std::make_shared<log_control>(std::string(name),
                                                 std::vector(table.begin(), table.end()), is_service);
    for (const auto& entry : table) {
        if (!entry.logger_name.empty())
            create_category_logger(entry);
    }
    apply_log_settings(*control, store);
    log_held_lines(name);
    return control;
}

} // namespace gds_helper::log
