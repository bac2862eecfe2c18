#pragma once
// Base of a client's interface object: notification ids, the TLInterface
// service document and its registers, and the answers for what an interface
// of this system never does (force IP, action commands, firmware upload,
// interface events). Device listing and opening stay with the derived class,
// whose constructor calls init_service_genicam_document after this one.
// Called from the RPC executor threads; nothing changes after construction.
#include <cstdint>
#include <string>

#include "gds_ipc_interface/interface_service.h"
#include "gds_service/notification_id_container.h"
#include "gds_service/service_document_base.h"
#include "genicam_generator/document_registry_generator.h"

namespace gds_service {

class interface_rpc_base : public service_document_base<gds_ipc_interface::interface_service> {
public:
    std::error_code send_force_ip(std::uint64_t mac_address, std::uint32_t ip_address, std::uint32_t subnet_mask,
                                  std::uint32_t gateway) override;
    std::error_code send_action_cmd(std::uint32_t device_key, std::uint32_t group_key, std::uint32_t group_mask,
                                    bool scheduled, std::int64_t action_time, std::uint32_t destination,
                                    std::uint32_t flags) override;
    std::vector<gds_ipc_interface::device_event_entry> get_event_messages() override;
    gds_ipc_interface::interface_service_info get_interface_service_info() override;
    std::error_code firmware_package_upload(std::string_view device_id, std::span<const std::byte> package,
                                            std::string_view package_name, std::uint32_t options) override;
    std::expected<std::string, std::error_code> firmware_package_upload_state(std::string_view device_id) override;

    // Hook of the TLInterface build, called after Root exists; adds nothing here.
    virtual void add_interface_features(genicam_gen::document_registry_generator& generator);

protected:
    interface_rpc_base(notification_id_container device_list_changed, notification_id_container event_messages);

    // Builds the TLInterface document; once, from the derived constructor.
    void init_service_genicam_document();
    // The device-list notification, which also names the client's connection.
    const notification_id_container& device_list_changed() const noexcept { return m_device_list_changed; }

private:
    notification_id_container m_device_list_changed;
    notification_id_container m_event_messages;      // no interface event exists; the id is only handed out
};

} // namespace gds_service
