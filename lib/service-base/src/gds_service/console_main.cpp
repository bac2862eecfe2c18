#include "gds_service/console_main.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "gds_helper/env_settings.h"
#include "gds_helper/held_lines.h"
#include "gds_helper/impl/json_file.h"
#include "gds_helper/json_property_loader.h"
#include "gds_helper/log.h"
#include "gds_helper/log_control.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/standard_error.h"
#include "gds_service/console_wait.h"
#include "gds_service/descriptor_limit.h"
#include "gds_service/service_instance_base.h"
#include "gds_service/single_instance_lock.h"
#include "gds_service/stale_shared_objects.h"

namespace gds_service {
namespace {

constexpr int k_category = gds_helper::log::k_category_default;

// How the service takes a path that a prop-init file may not give it.
constexpr std::string_view k_paths_remedy = "Give the path on the command line (--log-file) or in a file of root's.";

struct command_line_values {
    std::optional<std::filesystem::path> prop_init_file;
    std::optional<int> log_level;
    std::optional<std::string> log_file;
    std::optional<bool> log_to_console;
    bool skip_single_instance_check = false;
    std::filesystem::path settings_file;
    std::filesystem::path cache_dir;
};

std::string log_file_help()
{
    constexpr auto bound = gds_helper::log::k_service_log_file_bound;
    constexpr auto mib = std::size_t{1} << 20;
    return fmt::format("Log file path. File and directories are created when starting. The file is appended to; "
                       "once it holds {} MiB it becomes NAME.1.EXT (service.log: service.1.log) and the older files "
                       "move up by one, {} older files at most: {} MiB on disk in all.",
                       bound.bytes_per_file / mib, bound.older_files,
                       bound.bytes_per_file * (1 + bound.older_files) / mib);
}

// The file must exist, judged by the walk that reads it: a check that
// followed links as root would tell another user behind a link which
// root-only paths exist. A refused step reads as a missing file.
CLI::Validator prop_init_file_check()
{
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            if (gds_helper::impl::json_file_exists(text))
                return {};
            return "File does not exist: " + text;
        },
        "FILE");
}

void add_options(CLI::App& app, command_line_values& values)
{
    app.set_help_flag("-h,--help", "Print this help message and exit");
    auto* help = app.add_subcommand("help", "Print the help text and quit.");
    help->parse_complete_callback([] { throw CLI::CallForHelp(); });
    app.add_option("--prop-init-file", values.prop_init_file,
                   "File to initialize service/cti system-properties. (e.g. log-level)")
        ->check(prop_init_file_check())
        ->type_name("TEXT");
    app.add_option("--log-level", values.log_level,
                   "Log level, (default: 7, the built-in level (critical); off: 6, critical: 5, error: 4, warn: 3, "
                   "info: 2, debug: 1, trace: 0)")
        ->check(CLI::Range(0, 7))
        ->type_name("INT");
    app.add_option("--log-file", values.log_file, log_file_help())->type_name("TEXT");
    app.add_option("--log-to-console", values.log_to_console, "Log messages to console.")->type_name("BOOLEAN");
    app.add_flag("--no-single-instance-check", values.skip_single_instance_check,
                 "If specified, disables the single instance check.");
    app.add_option("--serialization-file", values.settings_file,
                   fmt::format("File for service-settings. (default: '{}').", values.settings_file.string()))
        ->type_name("TEXT");
    app.add_option("--cache-dir", values.cache_dir,
                   fmt::format("Directory used for caching. (default: '{}').", values.cache_dir.string()))
        ->type_name("TEXT");
}

// Later writes replace earlier ones: the command line wins over the
// prop-init file, which wins over the environment.
void store_command_line(gds_helper::property_store_map& store, const command_line_values& values)
{
    if (values.prop_init_file)
        gds_helper::load_property_store_from_json_file(store, *values.prop_init_file, k_paths_remedy);
    if (values.log_level)
        store.set_int64("log_level", *values.log_level);
    if (values.log_file)
        store.set_string("service_log_file", *values.log_file);
    if (values.log_to_console)
        store.set_int64("service_log_to_console", *values.log_to_console ? 1 : 0);
}

void wait_for_end(linux_environment::termination_signals& signals)
{
    if (linux_environment::stdin_is_terminal())
        linux_environment::wait_for_quit_key(signals);
    else
        linux_environment::wait_for_sigterm(signals);
}

// Not fatal: the service still serves as many clients as its descriptors allow.
void report_descriptor_limit(const std::expected<std::size_t, std::error_code>& limit)
{
    if (!limit) {
        BRUMO_LOG(spdlog::level::warn, k_category, "Failed to raise the limit on open descriptors: {}",
                  limit.error().message());
        return;
    }
    if (*limit < linux_environment::wanted_descriptors())
        BRUMO_LOG(spdlog::level::warn, k_category,
                  "The limit on open descriptors is {}, its hard limit: fewer than the {} the service wants at its "
                  "connection maximum, so it may serve fewer clients at once.",
                  *limit, linux_environment::wanted_descriptors());
}

// A start that fails says why on standard error too, whatever the log
// level: at the default level the log shows none of its error lines.
void fail_on_standard_error(std::string_view name, const std::string& text)
{
    BRUMO_LOG(spdlog::level::err, k_category, "{}", text);
    gds_helper::log::say_on_standard_error(fmt::format("{}: {}\n", name, text));
}

} // namespace

int console_main(std::vector<std::string> args)
{
    gds_helper::unblock_sigbus();   // every thread the service starts inherits this one's mask
    // A console piped into a program that has ended must not end the
    // service: its writes fail with EPIPE instead, and the console's sink
    // drops its lines from then on. Every socket write copes with a peer
    // gone already.
    std::signal(SIGPIPE, SIG_IGN);
    // First of all: a stop asked for while the start reads its settings files
    // then waits for the stop sequence instead of killing the process. And
    // before logging and the server start threads, which inherit the mask.
    auto signals = linux_environment::termination_signals::block();
    auto* instance = get_service_instance();
    if (instance == nullptr)
        return -1;
    // The prop-init files are read before the log is set up: what they give
    // to say waits for the log, with its file and level.
    gds_helper::log::hold_early_lines();
    const auto description = instance->description();
    gds_helper::load_env_settings(instance->prop_init_store(), description, k_paths_remedy);

    // Fixed before parsing: a --cache-dir does not move the default settings file.
    command_line_values values;
    values.cache_dir = gds_helper::get_cache_dir(description.service_name);
    values.settings_file = values.cache_dir / "settings.json";

    CLI::App app(fmt::format("{} program (version {})\n", description.program_name, description.version_text),
                 std::string(description.program_name));
    add_options(app, values);
    try {
        std::ranges::reverse(args);   // the library takes the last argument first
        app.parse(args);
    } catch (const CLI::CallForHelp& help) {
        // The log is never set up: what the prop-init file had to say that
        // the operator must see goes to standard error now.
        gds_helper::log::tell_held_lines(description.service_log_name);
        // The library would show the help of the "help" subcommand itself;
        // both spellings show the program's help.
        std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal) << std::flush;
        return help.get_exit_code();
    } catch (const CLI::ParseError& error) {
        gds_helper::log::tell_held_lines(description.service_log_name);
        return app.exit(error);
    }
    store_command_line(instance->prop_init_store(), values);

    create_serialization_store(values.settings_file, values.cache_dir);
    BRUMO_LOG(spdlog::level::info, k_category, "Version: {}", description.version_text);
    if (!signals) {
        BRUMO_LOG(spdlog::level::err, k_category, "Failed to set up the termination signals: {}",
                  signals.error().message());
        instance->stop();
        return -1;
    }

    auto lock = linux_environment::acquire_single_instance_lock(description.program_name,
                                                                values.skip_single_instance_check);
    if (!lock) {
        fail_on_standard_error(description.service_log_name,
                               fmt::format("Failed to start due to another instance already running. ({})",
                                           lock.error()));
        return -1;
    }
    if (*lock) {
        // Only now: with the lock held, no other instance can be creating objects.
        const auto removed = remove_stale_shared_objects(description.service_name);
        BRUMO_LOG(spdlog::level::info, k_category, "Removed {} stale shared-memory objects of earlier runs.", removed);
    }
    report_descriptor_limit(linux_environment::raise_descriptor_limit());
    // A stop asked for during the start (a large settings file takes a while
    // to read) ends the service here, before it opens its devices and its
    // socket, by the same stop sequence as once it serves.
    if (signals->wait(std::chrono::milliseconds(0))) {
        BRUMO_LOG(spdlog::level::info, k_category, "Stopping: a stop signal came during the start.");
    } else {
        if (const auto ec = instance->start()) {
            // Before the stop, which ends the logging.
            fail_on_standard_error(description.service_log_name,
                                   fmt::format("Failed to start service due to error: '{}'.", ec.message()));
            instance->stop();
            return -1;
        }
        wait_for_end(*signals);
    }
    const auto stopped = instance->stop();
    spdlog::drop_all();
    return stopped ? 1 : 0;
}

} // namespace gds_service
