#pragma once
// The one service instance of a service program: its self-description, the
// settings collected at start (environment, prop-init file, command line),
// the log set-up, the writable settings file and the RPC server. A derived
// class supplies the device-specific part through three hooks.
// Threads: every member is written on the main thread only, before the RPC
// server starts or after it has been destroyed; while the server runs its
// executor threads only read `property_store()`.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "gds_helper/log_control.h"
#include "gds_helper/property_store_chain.h"
#include "gds_helper/property_store_map.h"
#include "gds_helper/property_store_rw.h"
#include "gds_shared/service_instance_description.h"
#include "gds_shared/service_logger_entry.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/server/rpc_server.h"

namespace gds_service {

class service_instance_base {
public:
    // The newest instance becomes the process's instance (get_service_instance).
    service_instance_base(const gds_shared::service_instance_description& description,
                          const gds_shared::service_logger_entry* logger_table, std::size_t logger_count);
    service_instance_base(const service_instance_base&) = delete;
    service_instance_base& operator=(const service_instance_base&) = delete;
    virtual ~service_instance_base();

    // Runs on_start, then start_up_rpc_service. A failing on_start is logged
    // and answered, and no server is started then.
    std::error_code start();
    // Listens at the description's socket path; replaces a running server.
    std::error_code start_up_rpc_service();
    // Writes the settings file back, destroys the server, runs on_stop and
    // releases the log set-up, in that order; every step runs. Answers the
    // failure of the settings write-back, if any.
    std::error_code stop();
    // Sets up logging from the collected settings and opens the settings
    // file (an in-memory store when the path is empty or unusable).
    void create_prop_store_for_serialization(const std::filesystem::path& settings_file,
                                             const std::filesystem::path& cache_dir);

    const gds_shared::service_instance_description& description() const noexcept { return m_description; }
    std::span<const gds_shared::service_logger_entry> logger_table() const noexcept
    {
        return {m_logger_table, m_logger_count};
    }
    bool server_flag() const noexcept { return m_server_flag; }
    gds_helper::property_store_map& prop_init_store() noexcept { return m_prop_init_store; }
    const gds_helper::property_store_chain& property_store() const noexcept { return m_property_store; }
    gds_helper::property_store_rw* serialization_store() noexcept { return m_serialization_store.get(); }
    const std::filesystem::path& cache_dir() const noexcept { return m_cache_dir; }
    bool has_rpc_server() const noexcept { return m_rpc_server != nullptr; }

protected:
    virtual std::error_code on_start() = 0;
    virtual void on_stop() = 0;
    virtual std::error_code register_services(ipc_rpc::impl::object_function_table_root& root) = 0;

private:
    gds_shared::service_instance_description m_description;
    const gds_shared::service_logger_entry* m_logger_table;
    std::size_t m_logger_count;
    bool m_server_flag = false;
    gds_helper::property_store_map m_prop_init_store;
    gds_helper::property_store_chain m_property_store;        // asks m_prop_init_store only
    std::unique_ptr<gds_helper::property_store_rw> m_serialization_store;
    std::unique_ptr<ipc_rpc::server::service::service_instance> m_rpc_server;
    std::filesystem::path m_cache_dir;
    std::shared_ptr<gds_helper::log::log_control> m_log_control;
};

// The process's instance; null when none exists.
service_instance_base* get_service_instance() noexcept;
bool get_server_flag() noexcept;
// Forwards to the instance's create_prop_store_for_serialization.
void create_serialization_store(std::filesystem::path settings_file, std::filesystem::path cache_dir);

} // namespace gds_service
