/*
 * Carries the process's service instance from construction through start to stop. The constructor
 * publishes the object in an atomic pointer, through which the free functions at the end reach it.
 * Logging and the settings store come from create_prop_store_for_serialization, the devices and
 * the RPC objects from the derived class's hooks. Shutdown work belongs to stop, since the
 * destructor only releases what is left.
 */
#include "gds_service/service_instance_base.h"

#include <atomic>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/log_init.h"
#include "gds_helper/property_store_json_rw.h"
#include "gds_helper/standard_error.h"
#include "ipc_rpc/genicam_category_registration.h"
#include "ipc_rpc/service_id.h"

namespace gds_service {
namespace {

std::atomic<service_instance_base*> g_instance{nullptr};

} // namespace

service_instance_base::service_instance_base(const gds_shared::service_instance_description& description,
                                             const gds_shared::service_logger_entry* logger_table,
                                             std::size_t logger_count)
    : m_description(description), m_logger_table(logger_table), m_logger_count(logger_count)
{
    // The chain refers to a member of this same object, so a copy would still ask the original's
    // store; the deleted copy operations rule that out.
    m_property_store.add_store(&m_prop_init_store);
    // The derived part is not constructed yet, so nobody may reach the hooks through the global
    // pointer until construction has ended.
    g_instance.store(this);
}

service_instance_base::~service_instance_base()
{
    // No settings are flushed and on_stop is not called: the derived part is already gone, so stop
    // has to run before destruction begins.
    m_log_control.reset();
    m_rpc_server.reset();
    service_instance_base* self = this;
    // Clears the pointer only if it still names this object. With A built first and B second,
    // destroying A leaves B published. A failed exchange overwrites its first argument, hence the
    // local copy.
    g_instance.compare_exchange_strong(self, nullptr);
}

std::error_code service_instance_base::start()
{
    if (const auto ec = on_start()) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "Failed to start the service's devices: {}",
                  ec.message());
        return ec;
    }
    return start_up_rpc_service();
}

std::error_code service_instance_base::start_up_rpc_service()
{
    const auto id = ipc_rpc::make_service_id(m_description);
    // The old server goes first because the new one listens under the same id. If a later step
    // fails, no server is left running.
    m_rpc_server.reset();
    auto server = ipc_rpc::server::service::service_instance::create();
    ipc_rpc::impl::object_function_table_root root;
    ipc_rpc::register_genicam_error_category();
    if (const auto ec = register_services(root))
        return ec;
    // The new server stays local until it has started, so an early return destroys it and
    // has_rpc_server answers false.
    if (const auto ec = server->start(id, std::move(root), m_server_flag))
        return ec;
    m_rpc_server = std::move(server);
    BRUMO_LOG(spdlog::level::info, gds_helper::log::k_category_default, "Opened pipe for id '{}'", id.socket_path);
    return {};
}

std::error_code service_instance_base::stop()
{
    std::error_code result;
    if (m_serialization_store) {
        // Only a file store can fail; the in-memory fallback has nothing to write.
        auto* file_store = dynamic_cast<gds_helper::property_store_json_rw*>(m_serialization_store.get());
        // A null file_store yields a default expected, which counts as success, so the branch that
        // dereferences file_store runs for a file store only.
        if (const auto flushed = file_store ? file_store->flush() : std::expected<void, std::string>{}; !flushed) {
            // Said on standard error too: the default level logs nothing of it.
            const auto text = fmt::format("Failed to write the service settings to '{}': {}.",
                                          file_store->file().string(), flushed.error());
            BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "{}", text);
            gds_helper::log::say_on_standard_error(fmt::format("{}: {}\n", m_description.service_log_name, text));
            result = std::make_error_code(std::errc::io_error);
        }
    }
    // Clients are cut off before on_stop takes down what their calls use, and the log set-up goes
    // last so that on_stop can still log.
    m_rpc_server.reset();
    on_stop();
    m_log_control.reset();
    return result;
}

void service_instance_base::create_prop_store_for_serialization(const std::filesystem::path& settings_file,
                                                                const std::filesystem::path& cache_dir)
{
    // Comes first so that the message about the opened store already uses this set-up. The
    // collected settings must be in the prop-init store by now.
    m_log_control = gds_helper::log::setup_logging(m_property_store, m_description.service_log_name, m_logger_table,
                                                   m_logger_count, true);
    m_cache_dir = cache_dir;
    std::unique_ptr<gds_helper::property_store_rw> store;
    if (!settings_file.empty()) {
        store = gds_helper::property_store_json_rw::open_or_create(settings_file);
        if (store)
            BRUMO_LOG(spdlog::level::info, gds_helper::log::k_category_default, "Added serialization store at '{}'.",
                      settings_file.string());
    }
    // Settings written to this fallback are lost when the process ends.
    if (!store)
        store = std::make_unique<gds_helper::property_store_map>();
    m_serialization_store = std::move(store);
}

service_instance_base* get_service_instance() noexcept
{
    return g_instance.load();
}

bool get_server_flag() noexcept
{
    // One load serves both the null test and the call, so a change of the global pointer in
    // between cannot turn the checked pointer into null.
    const auto* instance = get_service_instance();
    return instance != nullptr && instance->server_flag();
}

void create_serialization_store(std::filesystem::path settings_file, std::filesystem::path cache_dir)
{
    if (auto* instance = get_service_instance())
        instance->create_prop_store_for_serialization(settings_file, cache_dir);
}

} // namespace gds_service
