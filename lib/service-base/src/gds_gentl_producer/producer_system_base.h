#pragma once
// The transport-layer system of a service-backed producer: the generic
// system filled from the service over one RPC connection. It lists and opens
// the service's interfaces, adds the service's system document and its own
// debug nodes to the system document, sends register accesses that its own
// register map does not hold to the service's system object, and reads the
// service's settings. Notifications of the service run on a pool of four
// threads through the system's notification registry.
// The connection is made once and never again: after the service has gone,
// every call answers the connection's error (GC_ERR_IO "Connection was closed").
// Thread-safe as SystemImpl; the connection and the service handle are set
// once, before the object is handed out.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "gds_gentl_producer/notification_entry.h"
#include "gds_gentl_producer/notification_registry.h"
#include "gds_helper/property_store_ro.h"
#include "gentl_producer/SystemImpl.h"
#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/impl/executor_thread_pool.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/service_id.h"

namespace gds_producer {

class producer_system_base : public GenTL::Producer::SystemImpl, public gds_helper::property_store_ro {
public:
    static constexpr std::size_t k_pool_threads = 4;

    // `settings` are the producer's own (the debug directory); both
    // arguments must outlive the system. Starts the pool, connects nothing.
    producer_system_base(const GenTL::Producer::TransportLayerInfo& info,
                         const gds_helper::property_store_ro& settings);
    ~producer_system_base() override;

    // Once, right after construction: GC_ERR_ACCESS_DENIED when the service cannot be
    // reached, GC_ERR_NO_DATA when it answers the creation without an object.
    GenTL::Error connect_to_service(const ipc_rpc::service_id& id);

    std::expected<std::vector<GenTL::Producer::InterfaceInfo>, GenTL::Error>
    EnumInterfacesImpl(std::uint64_t iTimeout) override;
    std::expected<std::shared_ptr<GenTL::Producer::IInterface>, GenTL::Error>
    OpenInterfaceImpl(const GenTL::Producer::InterfaceInfo& info) override;
    void build_register_map(GenTL::Producer::Util::GenApiInterfaceBuilder& builder) override;

    // The service's settings, read over the connection.
    std::error_code get_string(std::string_view key, std::string& out) const override;
    std::error_code get_int64(std::string_view key, std::int64_t& out) const override;
    std::error_code get_double(std::string_view key, double& out) const override;
    std::shared_ptr<gds_helper::property_store_ro> get_child(std::string_view key) const override;
    bool has_key(std::string_view key) const override;

    // The local register map first; an address it does not hold goes to the service.
    GenTL::Error read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize) override;
    GenTL::Error write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize) override;
    virtual GenTL::Error read_service_mem(std::uint64_t address, void* buffer, std::size_t* size);
    virtual GenTL::Error write_service_mem(std::uint64_t address, const void* buffer, std::size_t* size);

    // The producer offers the service no functions.
    virtual void register_client_functions(ipc_rpc::impl::object_function_table_root& functions);
    // The interface object over the opened service interface.
    virtual std::expected<std::shared_ptr<GenTL::Producer::IInterface>, GenTL::Error>
    create_interface(const GenTL::Producer::InterfaceInfo& info, ipc_rpc::client_object_handle handle) = 0;

    // Writes the system document into "<TL display name>_TLSystem.xml".
    GenTL::Error store_system_document();

    const std::shared_ptr<notification_registry>& registry() const noexcept { return m_registry; }
    const gds_helper::property_store_ro& producer_settings() const noexcept { return m_settings; }

private:
    void add_genicam_debug(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);

    const gds_helper::property_store_ro& m_settings;
    std::shared_ptr<ipc_rpc::impl::executor_thread_pool> m_pool;
    std::shared_ptr<notification_registry> m_registry;
    // Destroyed before the registry: no dispatch reaches a registry that is gone.
    std::unique_ptr<ipc_rpc::client::client_instance> m_client;
    ipc_rpc::client_object_handle m_service;  // released while the connection still exists
    notification_entry m_interface_list_entry;
};

} // namespace gds_producer
