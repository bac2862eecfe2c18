#pragma once
// Base of a client's system object: answers everything that does not depend
// on the kind of device (notification id, the TLSystem service document and
// its registers, read access to the service's settings); listing and opening
// interfaces is left to the derived class, whose constructor calls
// init_service_genicam_document after this one.
// Called from the RPC executor threads; the document and id are fixed once
// constructed, so no member needs a lock.
#include <cstdint>
#include <string>
#include <string_view>

#include "gds_ipc_interface/system_service.h"
#include "gds_service/notification_id_container.h"
#include "gds_service/service_document_base.h"
#include "genicam_generator/document_registry_generator.h"

namespace gds_service {

class system_rpc_base : public service_document_base<gds_ipc_interface::system_service> {
public:
    std::uint64_t get_interface_list_notification_id() override;
    std::expected<std::int64_t, std::error_code> property_store_read_int64(std::string key) override;
    std::expected<std::string, std::error_code> property_store_read_string(std::string key) override;
    std::expected<double, std::error_code> property_store_read_double(std::string key) override;
    bool property_store_has_entry(std::string key) override;

    // The ServiceLogging category with its three features and registers,
    // appended to Root.
    void genicam_add_base_items(genicam_gen::document_registry_generator& generator);
    // Hook for system-wide features; the TLSystem build does not call it.
    virtual void add_system_features(genicam_gen::document_registry_generator& generator);

protected:
    explicit system_rpc_base(notification_id_container interface_list_changed);

    // Builds the TLSystem document; once, from the derived constructor.
    void init_service_genicam_document();
    // The interface-list notification, which also names the client's connection.
    const notification_id_container& interface_list_changed() const noexcept { return m_interface_list_changed; }

private:
    // The client's announced name and its user, for the log lines of
    // process-wide changes: "'name' of user 'account' (uid N)".
    std::string client_name() const;
    // Its user's id, to hold those lines to that user's rate.
    std::uint64_t client_subject() const;
    // The service log level's setter; spdlog's level numbers, "off" the highest.
    std::error_code set_log_level(std::uint32_t level);
    // The register functions of the tracing switch of one logger category.
    genicam_gen::registry_functions<bool> tracing_flag(int category, std::string_view what);

    notification_id_container m_interface_list_changed;
};

} // namespace gds_service
