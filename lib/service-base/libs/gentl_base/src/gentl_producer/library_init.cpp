#include "gentl_producer/library_init.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "gds_helper/sigbus_mask.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/api_trace.h"
#include "gentl_producer/library_state.h"
#include "gentl_producer/query_tl_info.h"

namespace GenTL {
namespace {

// Lock order: g_open_systems_mutex before g_library_mutex, on every path.
std::mutex g_library_mutex;        // guards the count changes and the mode flags
std::mutex g_open_systems_mutex;   // guards the open systems

// Made at the first TLOpen, after every static the library makes while it
// loads, so that it is destroyed before them: a consumer that exits without
// GCCloseLib has its systems closed (their threads joined, their mappings
// given back, their last lines logged) while the loggers and the rest
// still exist. (A list made while loading would go last, after them.)
struct open_system_list {
    open_system_list() {}   // not constexpr: made when first used, not while loading
    // The exiting thread is the consumer's, and closing a system touches
    // its shared memory: as in the exports that reach it, SIGBUS must reach
    // the guard (see export_frame.h).
    ~open_system_list()
    {
        const gds_helper::sigbus_unblock_scope faults_reach_the_guard;
        systems.clear();
    }
    open_system_list(const open_system_list&) = delete;
    open_system_list& operator=(const open_system_list&) = delete;
    std::vector<std::shared_ptr<Producer::ISystem>> systems;
};

std::vector<std::shared_ptr<Producer::ISystem>>& open_systems()
{
    static open_system_list list;
    return list.systems;
}

Error no_factory()
{
    return {GC_ERR_ERROR, "Internal Error: g_pSystemFactory == nullptr"};
}

void* system_handle(const std::shared_ptr<Producer::ISystem>& system)
{
    return static_cast<Producer::IHandleTarget*>(system.get());
}

// Called with both locks held, when the last initialisation is closed. The
// systems are not closed: each goes with its last reference, so an export
// still running on one finishes first.
void release_open_systems()
{
    for (const auto& system : open_systems())
        Producer::HandleMap::instance().remove(system_handle(system));
    std::vector<std::shared_ptr<Producer::ISystem>>().swap(open_systems());
}

// An exception is a result too, and that result is ignored: the system opens
// with whatever interface list it has.
void refresh_interface_list(Producer::ISystem& system) noexcept
{
    try {
        static_cast<void>(system.update_interface_list(nullptr, 0));
    } catch (...) {
    }
}

} // namespace

void register_system_factory(Producer::ISystemFactory& factory, std::shared_ptr<spdlog::logger> producer_logger,
                             std::shared_ptr<spdlog::logger> api_trace_logger)
{
    g_pSystemFactory.store(&factory, std::memory_order_release);
    install_loggers(std::move(producer_logger), std::move(api_trace_logger));
}

Error init_library_exclusive()
{
    std::lock_guard library_lock(g_library_mutex);
    if (g_iInitCount.load() > 0)
        return {GC_ERR_RESOURCE_IN_USE, "GCInitLib called twice"};
    if (g_pSystemFactory.load(std::memory_order_acquire) == nullptr)
        return no_factory();
    g_bInitExclusive = 1;
    g_bAllowFewerAnnouncedBuffers = 1;
    g_iInitCount.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

Error init_library_shared()
{
    std::lock_guard library_lock(g_library_mutex);
    if (g_bInitExclusive.load() != 0)
        return {GC_ERR_RESOURCE_IN_USE, "GCInitLib has been called, initialized in exclusive mode"};
    if (g_pSystemFactory.load(std::memory_order_acquire) == nullptr)
        return no_factory();
    g_bAllowFewerAnnouncedBuffers = 0;
    g_iInitCount.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

Error close_library()
{
    std::lock_guard systems_lock(g_open_systems_mutex);
    std::lock_guard library_lock(g_library_mutex);
    if (g_iInitCount.load() <= 0)
        return {GC_ERR_NOT_INITIALIZED, {}};
    if (g_iInitCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return {};
    g_bInitExclusive = 0;
    release_open_systems();
    if (auto* factory = g_pSystemFactory.load(std::memory_order_acquire))
        factory->release();
    return {};
}

Error query_library_info(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    auto* factory = g_pSystemFactory.load(std::memory_order_acquire);
    if (factory == nullptr)
        return no_factory();
    return Producer::query_tl_info(factory->transport_layer_info(), iInfoCmd, piType, pBuffer, piSize);
}

Error open_system(TL_HANDLE* phTL)
{
    std::lock_guard systems_lock(g_open_systems_mutex);
    {
        std::lock_guard library_lock(g_library_mutex);
        // TLOpen tested the count without a lock; a GCCloseLib that ran since
        // then must not leave a system behind that would block the next
        // exclusive initialisation's TLOpen.
        if (g_iInitCount.load() <= 0)
            return {GC_ERR_NOT_INITIALIZED, {}};
        if (g_bInitExclusive.load() != 0 && !open_systems().empty())
            return {GC_ERR_RESOURCE_IN_USE, "Module already opened"};
    }
    auto* factory = g_pSystemFactory.load(std::memory_order_acquire);
    if (factory == nullptr)
        return no_factory();
    auto created = factory->create_system();
    if (!created)
        return created.error();
    std::shared_ptr<Producer::ISystem> system = std::move(*created);
    if (!system)
        return {GC_ERR_ERROR, "The system factory created no system"};
    open_systems().push_back(system);
    refresh_interface_list(*system);
    try {
        *phTL = Producer::HandleMap::instance().add("system", system, Producer::handle_kind_system);
    } catch (...) {
        open_systems().pop_back();  // a system without a handle must not count as open
        throw;
    }
    return {};
}

Error close_system(const std::shared_ptr<Producer::ISystem>& system)
{
    system->close();
    std::lock_guard systems_lock(g_open_systems_mutex);
    std::erase(open_systems(), system);
    Producer::HandleMap::instance().remove(system_handle(system));
    return {};
}

} // namespace GenTL
