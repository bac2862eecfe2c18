#include "gds_gentl_producer/notification_registry.h"

#include <mutex>

namespace gds_producer {

notification_registry::notification_registry(std::weak_ptr<ipc_rpc::executor_thread_pool_interface> pool)
    : m_pool(std::move(pool))
{
}

std::uint64_t notification_registry::holder_key(const void* holder) noexcept
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(holder));
}

void notification_registry::dispatch(std::uint64_t id)
{
    std::shared_lock lock(m_mutex);
    // No empty list is made for an unknown id: the map stays unchanged under
    // the shared lock, whichever thread dispatches.
    const auto found = m_lists.find(id);
    if (found == m_lists.end())
        return;
    found->second.call_all();
}

void notification_registry::add(std::uint64_t id, const void* holder, element_function function)
{
    std::unique_lock lock(m_mutex);
    m_lists[id].add(holder_key(holder), std::move(function));
}

void notification_registry::remove(const void* holder)
{
    std::unique_lock lock(m_mutex);
    for (auto& [id, list] : m_lists)
        list.remove(holder_key(holder));
}

} // namespace gds_producer
