/*
 * Connects a GenTL system module to its service process and passes its work on to it.
 * connect_to_service has to succeed first, because enumeration, opening, property reads and the
 * GenICam document all go through the m_service object it fills. Port accesses can be served by
 * the local register map or by the service. Notifications travel the other way, from the
 * connection through m_registry to callbacks on m_pool.
 */
#include "gds_gentl_producer/producer_system_base.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "gds_gentl_producer/error_code_text.h"
#include "gds_gentl_producer/producer_device_base.h"
#include "gds_gentl_producer/service_memory_access.h"
#include "gds_gentl_producer/service_record_mapping.h"
#include "gds_helper/log.h"
#include "gds_helper/logger_table.h"
#include "gds_helper/shared_object_access.h"
#include "gds_ipc_interface/client/system_service_calls.h"
#include "gentl_producer/error_conversion.h"
#include "gentl_producer/info_writers.h"
#include "ipc_rpc/connection_bounds.h"
#include "ipc_rpc/rpc_error.h"

namespace gds_producer {

namespace sys = gds_ipc_interface::system_calls;
using GenTL::Error;

namespace {

constexpr auto k_log_levels = static_cast<std::uint32_t>(gds_helper::log::k_level_count);

// Why a connect failed, in the words a user can act on: the causes of an
// unreachable socket with their likely reason, any other as the system
// names it.
std::string connect_failure_cause(std::error_code socket_error, std::error_code error)
{
    if (socket_error == std::errc::no_such_file_or_directory)
        return "no such socket: is the service running?";
    if (socket_error == std::errc::connection_refused)
        return "nothing listens on the socket: is the service running?";
    if (socket_error == std::errc::permission_denied || socket_error == std::errc::operation_not_permitted)
        return fmt::format("permission denied: is the user in the group '{}'?", gds_helper::k_video_group);
    // A zero socket error means the socket was not the cause, so the connection's own error is
    // named.
    return socket_error ? socket_error.message() : error.message();
}

} // namespace

// Builds only the local parts, the pool first: the registry takes the pool and the list entry
// takes the registry. The service is not contacted before connect_to_service.
producer_system_base::producer_system_base(const GenTL::Producer::TransportLayerInfo& info,
                                           const gds_helper::property_store_ro& settings)
    : SystemImpl(info), m_settings(settings),
      m_pool(std::make_shared<ipc_rpc::impl::executor_thread_pool>(info.id_prefix + "-pool-", k_pool_threads)),
      m_registry(std::make_shared<notification_registry>(m_pool)), m_interface_list_entry(m_registry)
{
}

producer_system_base::~producer_system_base()
{
    close();
    // The members go in reverse order: the registration, the service
    // object (closed while the connection exists), the connection (whose
    // receive thread dispatches into the registry), the registry, the pool.
}

// Connects, creates the remote service object and then subscribes to interface-list changes. A
// failure of the first two steps is returned; without a notification id the call still succeeds,
// but no interface-list events are raised.
Error producer_system_base::connect_to_service(const ipc_rpc::service_id& id)
{
    // The process id and the object address tell several systems apart, even within one process: a
    // prefix X gives a name like "X: [pid=1234,@0x55d0]".
    const auto client_name = fmt::format("{}: [pid={},@{}]", transport_layer().id_prefix, ::getpid(),
                                         fmt::ptr(static_cast<const void*>(this)));
    ipc_rpc::impl::object_function_table_root functions;
    // Has to come before connect, which takes the table over by move.
    register_client_functions(functions);
    // The callback below may outlast the registry; the weak pointer allows that without keeping
    // the registry alive, and a notification that arrives then is dropped.
    std::weak_ptr<notification_registry> registry = m_registry;
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    auto connection = m_client->connect(
        client_name, id, std::move(functions),
        [registry](unsigned long notification_id) {
            if (const auto target = registry.lock())
                target->dispatch(notification_id);
        },
        m_pool);
    if (!connection) {
        // Read before the reset, which destroys the client it is read from.
        const auto socket_error = m_client->socket_error();
        m_client.reset();
        // Refused without a socket error means the socket was reached and the service turned the
        // client away; a socket nobody listens on has its socket error set and takes the general
        // message below.
        if (!socket_error && connection.error() == std::errc::connection_refused)
            return {GenTL::GC_ERR_ACCESS_DENIED,
                    fmt::format("The service at service-pipe '{}' refused the connection: it serves only root, its "
                                "own user and the members of its group, and at most {} connections per user and {} "
                                "in total, past which a user holding fewer than {} is still served up to {} (its log "
                                "says which). CTI version '{}'.",
                                id.socket_path, ipc_rpc::k_max_connections_per_user, ipc_rpc::k_max_connections,
                                ipc_rpc::k_connections_per_user_past_total, ipc_rpc::k_max_connections_past_total,
                                transport_layer().version)};
        return {GenTL::GC_ERR_ACCESS_DENIED,
                fmt::format("Failed to connect to service via service-pipe '{}' ({}). CTI version '{}'.",
                            id.socket_path, connect_failure_cause(socket_error, connection.error()),
                            transport_layer().version)};
    }
    auto service = sys::create_service_instance(*connection);
    connection->reset();
    if (!service) {
        if (service.error() == ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_return_value)) {
            BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                      "Failed to deserialize create function result.");
            return {GenTL::GC_ERR_NO_DATA, "Failed to deserialize create function result."};
        }
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "Failed to execute create function ec: '{}'",
                  error_code_text(service.error()));
        return GenTL::Producer::to_gentl_error(service.error());
    }
    m_service = std::move(*service);
    const auto notification_id = sys::get_interface_list_notification_id(m_service);
    if (!notification_id) {
        BRUMO_LOG(spdlog::level::warn, gds_helper::log::k_category_default,
                  "The service names no interface-list notification, interface-list events stay off. ec: '{}'",
                  error_code_text(notification_id.error()));
        return {};
    }
    // Done last, when m_service is in place. The callback holds a bare this, so the registration
    // must end before the object does.
    m_interface_list_entry.register_for_pool(*notification_id, [this] { raise_interface_list_changed_event(); });
    return {};
}

std::expected<std::vector<GenTL::Producer::InterfaceInfo>, Error>
producer_system_base::EnumInterfacesImpl(std::uint64_t)
{
    // Each call asks the service anew and keeps no list here; the caller's timeout has no effect
    // on it.
    const auto listed = sys::enum_interfaces(m_service);
    if (!listed) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "Failed to enumerate interfaces ec: '{}'",
                  error_code_text(listed.error()));
        return std::unexpected(GenTL::Producer::make_gentl_error(listed.error()));
    }
    std::vector<GenTL::Producer::InterfaceInfo> interfaces;
    interfaces.reserve(listed->size());
    for (const auto& record : *listed)
        interfaces.push_back(to_interface_info(record));
    return interfaces;
}

std::expected<std::shared_ptr<GenTL::Producer::IInterface>, Error>
producer_system_base::OpenInterfaceImpl(const GenTL::Producer::InterfaceInfo& info)
{
    // The service gets the id alone; the rest of info only serves the local object made below.
    auto opened = sys::open_interface(m_service, info.id);
    if (!opened) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "Failed call to open_interface ec: '{}'",
                  error_code_text(opened.error()));
        return std::unexpected(GenTL::Producer::make_gentl_error(opened.error()));
    }
    return create_interface(info, std::move(*opened));
}

void producer_system_base::build_register_map(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    SystemImpl::build_register_map(builder);
    add_genicam_debug(builder);
    // A missing document costs only the service's nodes: the failure is logged and the local nodes
    // stay in the builder.
    auto document = sys::genicam_document(m_service);
    if (!document) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "Failed to execute get_genicam_string function ec: '{}'", error_code_text(document.error()));
        return;
    }
    builder.set_merge_document(std::move(*document));
}

void producer_system_base::add_genicam_debug(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    auto& store_register = builder.add_command_register("StoreTLsystemGenICamDocument_Register",
                                                        [this] { return store_system_document(); });
    auto& store = builder.add_command_node("StoreTLSystemGenICamDocument");
    store.ToolTip = "Stores the transport layer system GenICam document.";
    store.Description = "Stores the transport layer system GenICam document. On Windows this opens a FileSave "
                        "dialog, on Linux the file is stored in std::filesystem::current_path().";
    store.DisplayName = "Store TL System GenICam Document";
    store.Visibility = genicam_gen::visibility::Guru;
    store.Value = genicam_gen::make_link_elem(store_register);
    store.CommandValue = std::int64_t{1};

    // The register has no storage of its own: both handlers look the logger up at each access.
    // Without a logger a read gives the off level and a valid write succeeds with no effect.
    auto& level_register = builder.add_uint32_register(
        "ProducerLogLevel_Register",
        [](std::uint32_t& value) {
            const auto logger = gds_helper::log::get_logger(gds_helper::log::k_category_default);
            value = logger ? static_cast<std::uint32_t>(logger->level()) : gds_helper::log::k_level_off;
            return Error{};
        },
        [](std::uint32_t value) {
            // Checked before the cast to the logger's enumeration; the highest accepted value is
            // k_log_levels - 1.
            if (value >= k_log_levels)
                return Error{GenTL::GC_ERR_INVALID_VALUE, {}};
            if (const auto logger = gds_helper::log::get_logger(gds_helper::log::k_category_default))
                logger->set_level(static_cast<spdlog::level::level_enum>(value));
            return Error{};
        });
    // The level can also change outside this node, so a cached value could go stale.
    level_register.Cachable = genicam_gen::cachable::NoCache;
    auto& level = builder.add_enumeration_node("ProducerLogLevel");
    level.ToolTip = "Controls the log level of the GenTL producer shared object.";
    level.Description = level.ToolTip;
    level.DisplayName = "Producer Log Level";
    level.Visibility = genicam_gen::visibility::Guru;
    // The index is both the entry's value and its place in the name table, so the table must keep
    // the order of the logger's level numbers.
    for (std::uint32_t i = 0; i < k_log_levels; ++i)
        level.add_entry(gds_helper::log::k_level_entry_names[i], gds_helper::log::k_level_entry_names[i], i);
    level.Value = genicam_gen::make_link_elem(level_register);

    genicam_gen::Category category{"DebugCategory"};
    category.ToolTip = "Debug Category";
    category.Description = "Debug Category";
    category.DisplayName = "Debug Category";
    category.Visibility = genicam_gen::visibility::Guru;
    category.add_feature("ProducerLogLevel");
    category.add_feature("StoreTLSystemGenICamDocument");
    builder.nodes().add_node(std::move(category));
    builder.add_feature_to_category("DebugCategory", "Root");
}

Error producer_system_base::store_system_document()
{
    // Stores the register map's document under a name made from the display name: "Cam" gives
    // "Cam_TLSystem". The writing itself is left to the helper of the device class.
    const auto& text = register_map().document();
    return producer_device_base::store_debug_document(
        m_settings, fmt::format("{}_TLSystem", transport_layer().display_name), text.data(), text.size());
}

// Reads the key from the service at each call. On an error out keeps its former value, so a caller
// may preset a default; the two number getters below do the same.
std::error_code producer_system_base::get_string(std::string_view key, std::string& out) const
{
    auto value = sys::property_store_read_string(m_service, key);
    if (!value)
        return value.error();
    out = std::move(*value);
    return {};
}

std::error_code producer_system_base::get_int64(std::string_view key, std::int64_t& out) const
{
    const auto value = sys::property_store_read_int64(m_service, key);
    if (!value)
        return value.error();
    out = *value;
    return {};
}

std::error_code producer_system_base::get_double(std::string_view key, double& out) const
{
    const auto value = sys::property_store_read_double(m_service, key);
    if (!value)
        return value.error();
    out = *value;
    return {};
}

// No nested stores are offered: every key gives a null pointer, which the caller must test for.
std::shared_ptr<gds_helper::property_store_ro> producer_system_base::get_child(std::string_view) const
{
    return {};
}

// A failed call also reads as false; a caller that must tell a missing key from a lost service
// needs the error code of a getter.
bool producer_system_base::has_key(std::string_view key) const
{
    return sys::property_store_has_entry(m_service, key).value_or(false);
}

Error producer_system_base::read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize)
{
    return read_service_mem(iAddress, pBuffer, piSize);
}

Error producer_system_base::write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize)
{
    return write_service_mem(iAddress, pBuffer, piSize);
}

Error producer_system_base::read_service_mem(std::uint64_t address, void* buffer, std::size_t* size)
{
    // Hands over two ways to serve the read: the port's own register map and the service's memory.
    // The qualified VirtualPortImpl call matters: an unqualified read_port would come back here
    // through the override above and recurse without end.
    return read_local_or_service(
        address, buffer, size,
        [this](std::uint64_t at, void* to, std::size_t* length) { return VirtualPortImpl::read_port(at, to, length); },
        [this](std::uint64_t at, std::size_t length) { return sys::genicam_read_mem(m_service, at, length, 0, 0); });
}

Error producer_system_base::write_service_mem(std::uint64_t address, const void* buffer, std::size_t* size)
{
    // Mirrors the read: VirtualPortImpl is named explicitly to avoid the same recursion, and the
    // service call gets the bytes as a span, which is a view of the data and not a copy.
    return write_local_or_service(
        address, buffer, size,
        [this](std::uint64_t at, const void* from, std::size_t* length) {
            return VirtualPortImpl::write_port(at, from, length);
        },
        [this](std::uint64_t at, std::span<const std::byte> data) {
            return sys::genicam_write_mem(m_service, at, data, 0, 0);
        });
}

// Adds nothing to the table. Functions the service may call in this process have to be entered
// during this call, as connect_to_service passes the table on right afterwards.
void producer_system_base::register_client_functions(ipc_rpc::impl::object_function_table_root&)
{
}

} // namespace gds_producer
