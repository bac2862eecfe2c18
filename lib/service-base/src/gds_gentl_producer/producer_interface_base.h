#pragma once
// The interface module of a service-backed producer: the generic interface
// filled from the service's interface object. It lists and opens the
// service's devices, raises the service's device-list and event-message
// notifications as GenApi events, forwards register accesses its own map
// does not hold and adds its debug node and the service's interface
// document to its GenICam document.
// Thread-safe as InterfaceImpl; the notification runs come on the system's
// pool threads, one run of a registration at a time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "gds_gentl_producer/notification_entry.h"
#include "gds_gentl_producer/notification_registry.h"
#include "gds_helper/property_store_ro.h"
#include "gentl_producer/InterfaceImpl.h"
#include "ipc_rpc/client/client_object_handle.h"

namespace gds_producer {

class producer_interface_base : public GenTL::Producer::InterfaceImpl,
                                public std::enable_shared_from_this<producer_interface_base> {
public:
    // The registry and settings are the system's; the settings must outlive the interface.
    producer_interface_base(GenTL::Producer::ISystem& system, GenTL::Producer::InterfaceInfo info,
                            ipc_rpc::client_object_handle service, std::shared_ptr<notification_registry> registry,
                            const gds_helper::property_store_ro& settings);
    ~producer_interface_base() override;

    // Once, right after construction: registers the two notifications.
    GenTL::Error init();

    std::expected<std::vector<GenTL::Producer::DeviceInfo>, GenTL::Error>
    EnumDevices(std::uint64_t iTimeout) override;
    // Flags READONLY, CONTROL or EXCLUSIVE only; a device the service
    // cannot reach answers GC_ERR_NOT_AVAILABLE.
    std::expected<std::shared_ptr<GenTL::Producer::IDevice>, GenTL::Error>
    OpenDeviceImpl(const GenTL::Producer::DeviceInfo& info, GenTL::DEVICE_ACCESS_FLAGS iOpenFlags) override;
    void build_register_map(GenTL::Producer::Util::GenApiInterfaceBuilder& builder) override;

    // The device object over the opened service device.
    virtual std::expected<std::shared_ptr<GenTL::Producer::IDevice>, GenTL::Error>
    create_device(const GenTL::Producer::DeviceInfo& info, GenTL::DEVICE_ACCESS_FLAGS flags,
                  ipc_rpc::client_object_handle device) = 0;
    // The leaf's own nodes, after the generic ones.
    virtual void build_register_map_(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);

    GenTL::Error read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize) override;
    GenTL::Error write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize) override;
    virtual GenTL::Error read_service_mem(std::uint64_t address, void* buffer, std::size_t* size);
    virtual GenTL::Error write_service_mem(std::uint64_t address, const void* buffer, std::size_t* size);

    // Raises one GenApi event per waiting service message, in order.
    void fetch_pending_messages();
    // Writes the interface document into "<display name>_TLInterface.xml".
    GenTL::Error store_interface_document();

protected:
    const ipc_rpc::client_object_handle& service() const noexcept { return m_service; }
    const std::shared_ptr<notification_registry>& registry() const noexcept { return m_registry; }
    const gds_helper::property_store_ro& settings() const noexcept { return m_settings; }

private:
    void add_producer_base_GenICam_props(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);

    const gds_helper::property_store_ro& m_settings;
    std::shared_ptr<notification_registry> m_registry;
    ipc_rpc::client_object_handle m_service;
    notification_entry m_device_list_entry;
    notification_entry m_event_message_entry;
};

} // namespace gds_producer
