/*
 * Implements the device-independent part of a client's system object: it builds the service
 * document with the logging features, names the client in log lines and forwards setting reads.
 * The features are backed by register functions that look up the logger on each access, so a read
 * reports the logger's current level and a write acts on it at once. These loggers belong to the
 * whole process, so a change by one client affects the others, and the setters therefore log who
 * made it. Those log lines go to the default logger, whichever logger was switched.
 */
#include "gds_service/system_rpc_base.h"

#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/throttled_lines.h"
#include "gds_helper/user_name.h"
#include "gds_service/service_document_access.h"
#include "gds_service/service_module_document.h"
#include "genicam_generator/node_builders.h"
#include "ipc_rpc/impl/connection_end.h"

namespace gds_service {
namespace {

namespace gg = genicam_gen;
namespace log = gds_helper::log;

// The register values are spdlog's level numbers, "off" the highest.
constexpr auto k_level_off = static_cast<std::uint32_t>(log::k_level_off);

// The text fills both fields, so it is copied into ToolTip before being moved into Description.
gg::node_description feature_description(std::string text, std::string display_name)
{
    gg::node_description description;
    description.NameSpace = gg::name_space::Custom;
    description.ToolTip = text;
    description.Description = std::move(text);
    description.DisplayName = std::move(display_name);
    description.Visibility = gg::visibility::Guru;
    return description;
}

std::error_code no_logger()
{
    return std::make_error_code(std::errc::operation_not_supported);
}

// Leaves the output untouched when the category has no logger, so callers must check the error
// first. Only the trace level counts as on: a logger at debug reads as off.
std::error_code read_trace_flag(int category, bool& on)
{
    const auto logger = log::get_logger(category);
    if (!logger)
        return no_logger();
    on = logger->level() == spdlog::level::trace;
    return {};
}

constexpr std::string_view k_level_text = "The log level for the default logger in the service.";
// An entry's value equals its index in the name table, so the number in the register is the spdlog
// level itself and needs no mapping.
constexpr auto level_entry(std::size_t level)
{
    return gg::feature_entry{log::k_level_entry_names[level], {}, {}, static_cast<std::int64_t>(level)};
}
constexpr gg::feature_entry k_level_entries[] = {level_entry(0), level_entry(1), level_entry(2), level_entry(3),
                                                 level_entry(4), level_entry(5), level_entry(6)};
// Seven entries cover levels 0 to 6. The build stops if "off" is no longer 6, because the
// enumeration would then miss a level or offer one that set_log_level refuses.
static_assert(std::size(k_level_entries) == k_level_off + 1);

std::error_code read_log_level(std::uint32_t& level)
{
    const auto logger = log::get_logger(log::k_category_default);
    if (!logger)
        return no_logger();
    level = static_cast<std::uint32_t>(logger->level());
    return std::error_code{};
}

// Any client may change the service's logging, as often as it likes: the
// lines that say who did are held to a rate per user; an expert switching a
// few things sees each.
constexpr std::size_t k_change_lines_per_interval = 4;

// A switch of one logger's tracing, for the experts who debug the service.
gg::feature_description tracing_switch(std::string_view name, std::string_view text, std::string_view display_name)
{
    return {.name = name, .kind = gg::feature_kind::Boolean, .ToolTip = text, .Description = text,
            .DisplayName = display_name, .Visibility = gg::visibility::Guru, .NameSpace = gg::name_space::Custom,
            .Streamable = gg::yes_no::Yes};
}

} // namespace

system_rpc_base::system_rpc_base(notification_id_container interface_list_changed)
    : m_interface_list_changed(std::move(interface_list_changed))
{
}

void system_rpc_base::init_service_genicam_document()
{
    set_service_document(build_service_document(k_tl_system_document,
                                        [this](gg::document_registry_generator& generator) {
                                            genicam_add_base_items(generator);
                                        }));
}

void system_rpc_base::add_system_features(gg::document_registry_generator&) {}

// Copes with a missing connection: the cast of a null pointer gives null, the name becomes "(not
// yet named)", and the user is reported as unknown.
std::string system_rpc_base::client_name() const
{
    const auto connection = m_interface_list_changed.connection();
    const auto* end = dynamic_cast<const ipc_rpc::impl::connection_end*>(connection.get());
    // A client's first calls may overtake the announce that names it. Only
    // log lines show the name, so it comes escaped.
    const auto name =
        end && !end->name().empty() ? gds_helper::log::escaped(end->name()) : std::string("(not yet named)");
    const auto user = connection ? connection->peer_user() : std::nullopt;
    if (!user)
        return fmt::format("'{}' of an unknown user", name);
    return fmt::format("'{}' of user '{}' (uid {})", name, log::user_name(*user), *user);
}

// Clients of the same user share one subject, so opening more connections does not raise that
// user's rate. Clients whose user cannot be determined share k_no_subject.
std::uint64_t system_rpc_base::client_subject() const
{
    const auto connection = m_interface_list_changed.connection();
    const auto user = connection ? connection->peer_user() : std::nullopt;
    return user ? std::uint64_t{*user} : log::throttled_lines::k_no_subject;
}

// Adds the features with their registers first, then the category that lists them. The setters
// capture this object, so the registers must not be used after it is gone.
void system_rpc_base::genicam_add_base_items(gg::document_registry_generator& generator)
{
    const gg::registry_feature features[] = {
        {.feature = {.name = "ServiceLogLevel", .kind = gg::feature_kind::Enumeration, .ToolTip = k_level_text,
                     .Description = k_level_text, .DisplayName = "Service Log Level",
                     .Visibility = gg::visibility::Guru, .NameSpace = gg::name_space::Custom,
                     .Streamable = gg::yes_no::Yes, .entries = k_level_entries},
         .reg = {.name = "ServiceLogLevel_Register",
                 .access = gg::registry_functions<std::uint32_t>{
                     .get = read_log_level, .set = [this](std::uint32_t level) { return set_log_level(level); }},
                 .length = 4}},
        {.feature = tracing_switch("ServiceLogIPCTracing", "Enables/Disables IPC tracing.", "Service Log IPC Tracing"),
         .reg = {.name = "ServiceLogIPCTracing_Register", .access = tracing_flag(log::k_category_ipc, "IPC")}},
        {.feature = tracing_switch("ServiceLogDeviceCommunicationTracing",
                                   "Enables/Disables device communication tracing.",
                                   "Service Log Device Communication Tracing"),
         .reg = {.name = "ServiceLogDeviceCommunicationTracing_Register",
                 .access = tracing_flag(log::k_category_v4l2, "device communication")}},
    };
    generator.add_features(features);

    gg::category_description category = {};
    static_cast<gg::node_description&>(category) =
        feature_description("Properties controlling the service logging facilities.", "Service Logging");
    // The category refers to its features by name, so these strings must match the names given
    // above; a new feature has to be added in both places.
    for (const auto* feature : {"ServiceLogLevel", "ServiceLogIPCTracing", "ServiceLogDeviceCommunicationTracing"})
        category.pFeature.emplace_back(feature);
    generator.nodes.add_node(gg::make_category("ServiceLogging", std::move(category)));
    // Without a root node the category is still added, but nothing links to it.
    if (auto* root = generator.root())
        root->add_feature("ServiceLogging");
}

std::error_code system_rpc_base::set_log_level(std::uint32_t level)
{
    const auto logger = log::get_logger(log::k_category_default);
    // The range check must precede the cast to spdlog's enum below: 6 is accepted, 7 is refused
    // and leaves the level unchanged.
    if (level > k_level_off)
        return std::make_error_code(std::errc::invalid_argument);
    if (!logger)
        return no_logger();
    // Logged where the default logger writes info lines: before a quieter
    // level, after a louder one.
    const auto log_change = [&] {
        BRUMO_LOG_THROTTLED_N(k_change_lines_per_interval, client_subject(), "changes of the service log level",
                              spdlog::level::info, log::k_category_default,
                              "Client {} set the service log level to {}.", client_name(), level);
    };
    // From info (2) to warn (3) is quieter, so the line is logged first, while info still passes;
    // from warn (3) to debug (1) it is logged afterwards. Setting the same level again counts as
    // not quieter.
    const bool quieter = level > static_cast<std::uint32_t>(logger->level());
    if (quieter)
        log_change();
    logger->set_level(static_cast<spdlog::level::level_enum>(level));
    if (!quieter)
        log_change();
    return std::error_code{};
}

// Both functions fail with operation_not_supported while the category has no logger. The setter
// keeps a view of the text, not a copy, so callers must pass a string that outlives the register,
// such as a literal.
gg::registry_functions<bool> system_rpc_base::tracing_flag(int category, std::string_view what)
{
    return {.get = [category](bool& on) { return read_trace_flag(category, on); },
            .set = [this, category, what](bool on) {
                const auto logger = log::get_logger(category);
                if (!logger)
                    return no_logger();
                // Switching off silences the category's logger entirely, errors included; the
                // level it had before tracing was turned on is not remembered.
                logger->set_level(on ? spdlog::level::trace : spdlog::level::off);
                BRUMO_LOG_THROTTLED_N(k_change_lines_per_interval, client_subject(), "switches of tracing",
                                      spdlog::level::info, log::k_category_default, "Client {} turned {} tracing {}.",
                                      client_name(), what, on ? "on" : "off");
                return std::error_code{};
            }};
}

std::uint64_t system_rpc_base::get_interface_list_notification_id()
{
    return m_interface_list_changed.id();
}

// Like the string and double readers below, passes the lookup's result on unchanged, so a failed
// read reaches the client as an error code and not as a default value.
std::expected<std::int64_t, std::error_code> system_rpc_base::property_store_read_int64(std::string key)
{
    return read_setting_int64(key);
}

std::expected<std::string, std::error_code> system_rpc_base::property_store_read_string(std::string key)
{
    return read_setting_string(key);
}

std::expected<double, std::error_code> system_rpc_base::property_store_read_double(std::string key)
{
    return read_setting_double(key);
}

bool system_rpc_base::property_store_has_entry(std::string key)
{
    return has_setting(key);
}

} // namespace gds_service
