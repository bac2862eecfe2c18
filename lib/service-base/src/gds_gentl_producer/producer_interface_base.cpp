/*
 * Presents the service's interface object as a GenTL interface: devices are listed and opened
 * through service calls, and service notifications become device-list and GenApi events. init has
 * to follow construction, because the notification ids come from the service; the destructor takes
 * both registrations back. The interface document combines the base's nodes, the debug command, a
 * derived class's additions and a document fetched from the service. Register accesses pass
 * through shared helpers that are given both a local and a service route.
 */
#include "gds_gentl_producer/producer_interface_base.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "gds_gentl_producer/error_code_text.h"
#include "gds_gentl_producer/producer_device_base.h"
#include "gds_gentl_producer/service_memory_access.h"
#include "gds_gentl_producer/service_record_mapping.h"
#include "gds_helper/log.h"
#include "gds_ipc_interface/client/interface_service_calls.h"
#include "gentl_producer/error_conversion.h"
#include "gentl_producer/info_writers.h"

namespace gds_producer {

namespace ifc = gds_ipc_interface::interface_calls;
using GenTL::Error;

namespace {

// Linux's errno number for an unreachable host. Other platforms number it differently, so the test
// in OpenDeviceImpl depends on Linux values.
constexpr int k_host_unreachable = 113;

} // namespace

// Both entries are built from the member m_registry, since the parameter of nearly the same name
// has been moved from. Members initialise in declaration order, so m_registry must stay declared
// ahead of the entries.
producer_interface_base::producer_interface_base(GenTL::Producer::ISystem& system,
                                                 GenTL::Producer::InterfaceInfo info,
                                                 ipc_rpc::client_object_handle service,
                                                 std::shared_ptr<notification_registry> registry,
                                                 const gds_helper::property_store_ro& settings)
    : InterfaceImpl(system, std::move(info)), m_settings(settings), m_registry(std::move(registry)),
      m_service(std::move(service)), m_device_list_entry(m_registry), m_event_message_entry(m_registry)
{
}

// Runs after a derived class's destructor, so the work done by the two callbacks must not rely on
// derived members.
producer_interface_base::~producer_interface_base()
{
    // No notification may reach the object once it starts going.
    m_device_list_entry.unregister();
    m_event_message_entry.unregister();
}

Error producer_interface_base::init()
{
    // On failure init returns before either registration, leaving no callback behind.
    const auto ids = ifc::get_interface_service_info(m_service);
    if (!ids)
        return GenTL::Producer::to_gentl_error(ids.error());
    // Both callbacks capture a bare this and do not keep the interface alive, which is why the
    // destructor has to unregister them.
    m_device_list_entry.register_for_pool(ids->device_list_changed_notification_id,
                                          [this] { raise_device_list_changed_event(); });
    m_event_message_entry.register_for_pool_unique_queued(ids->event_messages_notification_id,
                                                          [this] { fetch_pending_messages(); });
    return {};
}

void producer_interface_base::fetch_pending_messages()
{
    // One call returns a list, so a single notification may raise several events, or none when the
    // list is empty. A notification run has no caller to report to, hence a failure is only
    // logged.
    const auto messages = ifc::get_event_messages(m_service);
    if (!messages) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "Failed to fetch device event messages. Error = {}.", error_code_text(messages.error()));
        return;
    }
    // The payload pointer refers into messages, which is destroyed when this method returns; it
    // must not be kept beyond that.
    for (const auto& message : *messages)
        raise_genapi_event(message.event_id, message.data.data(), message.data.size());
}

// The integer argument is ignored and has no influence on the enumeration. An empty service list
// is a success with an empty vector, distinct from the error returned when the call fails.
std::expected<std::vector<GenTL::Producer::DeviceInfo>, Error> producer_interface_base::EnumDevices(std::uint64_t)
{
    const auto listed = ifc::enum_devices(m_service);
    if (!listed) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "Failed to enumerate devices ec: '{}'",
                  error_code_text(listed.error()));
        return std::unexpected(GenTL::Producer::make_gentl_error(listed.error()));
    }
    std::vector<GenTL::Producer::DeviceInfo> devices;
    devices.reserve(listed->size());
    for (const auto& record : *listed)
        devices.push_back(to_device_info(record));
    return devices;
}

std::expected<std::shared_ptr<GenTL::Producer::IDevice>, Error>
producer_interface_base::OpenDeviceImpl(const GenTL::Producer::DeviceInfo& info,
                                        GenTL::DEVICE_ACCESS_FLAGS iOpenFlags)
{
    // This check must precede the subtraction below. The accepted flags 2, 3 and 4 become modes 1,
    // 2 and 3, whereas a flag of 0 would wrap to the largest 32-bit value.
    if (iOpenFlags != GenTL::DEVICE_ACCESS_READONLY && iOpenFlags != GenTL::DEVICE_ACCESS_CONTROL &&
        iOpenFlags != GenTL::DEVICE_ACCESS_EXCLUSIVE)
        return std::unexpected(
            Error{GenTL::GC_ERR_INVALID_PARAMETER, "iOpenFlags has invalid value for this operation"});
    // The service's modes run one below the GenTL flags: read, write, exclusive write.
    const auto mode = static_cast<std::uint32_t>(iOpenFlags - 1);
    auto opened = ifc::open_device(m_service, info.id, mode);
    if (!opened) {
        // Comparing with an error_condition tests equivalence, so on Linux a system-category code
        // 113 matches as well as a generic one. This case gets its own GenTL error, so callers can
        // tell an unreachable device from other failures.
        if (opened.error() == std::error_condition(k_host_unreachable, std::generic_category()))
            return std::unexpected(Error{GenTL::GC_ERR_NOT_AVAILABLE, "Failed to open unreachable device."});
        return std::unexpected(GenTL::Producer::make_gentl_error(opened.error()));
    }
    // The opened handle is moved on to create_device; nothing in this method keeps it.
    return create_device(info, iOpenFlags, std::move(*opened));
}

// The local nodes go in first: the base's, the debug command, then the derived class's hook. A
// failed fetch of the service document is logged and leaves the interface with those local nodes
// only, as this method has no error to return.
void producer_interface_base::build_register_map(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    InterfaceImpl::build_register_map(builder);
    add_producer_base_GenICam_props(builder);
    build_register_map_(builder);
    auto document = ifc::genicam_document(m_service);
    if (!document) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "Failed to fetch genicam document from interface object. ec: '{}'",
                  error_code_text(document.error()));
        return;
    }
    builder.set_merge_document(std::move(*document));
}

// Hook for a derived class's own nodes, empty by default. It runs after the DebugControl category
// has been added and before the service document is fetched.
void producer_interface_base::build_register_map_(GenTL::Producer::Util::GenApiInterfaceBuilder&)
{
}

void producer_interface_base::add_producer_base_GenICam_props(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    auto& store_register = builder.add_command_register("StoreTLInterfaceGenICamDocument_Register",
                                                        [this] { return store_interface_document(); });
    auto& store = builder.add_command_node("StoreTLInterfaceGenICamDocument");
    store.ToolTip = "Stores the transport layer interface GenICam document.";
    store.Description = "Stores the transport layer interface GenICam document. On Windows this opens a FileSave "
                        "dialog, on Linux the file is stored in std::filesystem::current_path().";
    store.DisplayName = "Store TL Interface GenICam Document";
    store.Visibility = genicam_gen::visibility::Guru;
    // The command node is tied to the register above and writes 1 to it, so executing the command
    // ends in store_interface_document.
    store.Value = genicam_gen::make_link_elem(store_register);
    store.CommandValue = std::int64_t{1};

    genicam_gen::Category category{"DebugControl"};
    category.ToolTip = "Debug Control";
    category.Description = "Debug Control";
    category.DisplayName = "Debug Control";
    category.Visibility = genicam_gen::visibility::Guru;
    // Features are linked by name, so this string must equal the command node's name, just as
    // "DebugControl" below must equal the category's.
    category.add_feature("StoreTLInterfaceGenICamDocument");
    builder.nodes().add_node(std::move(category));
    builder.add_feature_to_category("DebugControl", "Root");
}

Error producer_interface_base::store_interface_document()
{
    // Stores the text held by the register map. A display name of "a/b" gives the file
    // "a_b_TLInterface.xml", because store_debug_document replaces the slash.
    const auto& text = register_map().document();
    return producer_device_base::store_debug_document(
        m_settings, fmt::format("{}_TLInterface", interface_info().display_name), text.data(), text.size());
}

Error producer_interface_base::read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize)
{
    return read_service_mem(iAddress, pBuffer, piSize);
}

Error producer_interface_base::write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize)
{
    return write_service_mem(iAddress, pBuffer, piSize);
}

Error producer_interface_base::read_service_mem(std::uint64_t address, void* buffer, std::size_t* size)
{
    // The local route names VirtualPortImpl explicitly. An unqualified read_port would dispatch
    // back to this class's override, which calls read_service_mem again, and recurse without end.
    return read_local_or_service(
        address, buffer, size,
        [this](std::uint64_t at, void* to, std::size_t* length) { return VirtualPortImpl::read_port(at, to, length); },
        [this](std::uint64_t at, std::size_t length) { return ifc::genicam_read_mem(m_service, at, length, 0, 0); });
}

Error producer_interface_base::write_service_mem(std::uint64_t address, const void* buffer, std::size_t* size)
{
    // The qualified write_port call prevents the same recursion. The span only views the bytes to
    // be sent, so they must stay valid until the service call returns.
    return write_local_or_service(
        address, buffer, size,
        [this](std::uint64_t at, const void* from, std::size_t* length) {
            return VirtualPortImpl::write_port(at, from, length);
        },
        [this](std::uint64_t at, std::span<const std::byte> data) {
            return ifc::genicam_write_mem(m_service, at, data, 0, 0);
        });
}

} // namespace gds_producer
