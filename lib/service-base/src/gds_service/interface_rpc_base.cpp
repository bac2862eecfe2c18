/*
 * Gives the interface objects of a service their common state and stock answers. Two notification
 * id containers are moved in at construction and only read afterwards, to fill the info structure.
 * The derived constructor then triggers the document build, which calls back into the feature hook
 * so that a subclass can add registers.
 */
#include "gds_service/interface_rpc_base.h"

#include <utility>

#include "gds_service/not_supported.h"
#include "gds_service/service_module_document.h"

namespace gds_service {

interface_rpc_base::interface_rpc_base(notification_id_container device_list_changed,
                                       notification_id_container event_messages)
    : m_device_list_changed(std::move(device_list_changed)), m_event_messages(std::move(event_messages))
{
}

void interface_rpc_base::init_service_genicam_document()
{
    // Since this runs inside a constructor, add_interface_features resolves to the override of the
    // class being constructed; a class derived further is not reached.
    set_service_document(build_service_document(k_tl_interface_document,
                                        [this](genicam_gen::document_registry_generator& generator) {
                                            add_interface_features(generator);
                                        }));
}

void interface_rpc_base::add_interface_features(genicam_gen::document_registry_generator&) {}

std::error_code interface_rpc_base::send_force_ip(std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t)
{
    return not_supported();
}

std::error_code interface_rpc_base::send_action_cmd(std::uint32_t, std::uint32_t, std::uint32_t, bool, std::int64_t,
                                                    std::uint32_t, std::uint32_t)
{
    return not_supported();
}

std::vector<gds_ipc_interface::device_event_entry> interface_rpc_base::get_event_messages()
{
    return {};
}

gds_ipc_interface::interface_service_info interface_rpc_base::get_interface_service_info()
{
    // Value-initialised, so a field not set below goes out with its default. The ids last only as
    // long as this object, whose containers hand them back on destruction.
    gds_ipc_interface::interface_service_info info{};
    info.device_list_changed_notification_id = m_device_list_changed.id();
    info.event_messages_notification_id = m_event_messages.id();
    return info;
}

std::error_code interface_rpc_base::firmware_package_upload(std::string_view, std::span<const std::byte>,
                                                            std::string_view, std::uint32_t)
{
    return not_supported();
}

std::expected<std::string, std::error_code> interface_rpc_base::firmware_package_upload_state(std::string_view)
{
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

} // namespace gds_service
