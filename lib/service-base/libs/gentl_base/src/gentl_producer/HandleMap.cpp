/*
 * Keeps one process-wide list that turns a raw object address back into a shared reference, and
 * reports what is still registered. Here add, remove and dump take the mutex alone, while lookup
 * and size share it. Handles are only compared, not dereferenced, so a stale pointer either
 * matches no entry or finds one whose weak reference tells whether an object is alive.
 */
#include "gentl_producer/HandleMap.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "gentl_producer/api_trace.h"

namespace GenTL::Producer {
namespace {

// Built before and destroyed after every ordinary static object of the
// library, so module objects released by other static destructors can still
// remove their handles.
[[gnu::init_priority(101)]] HandleMap g_handle_map;

} // namespace

HandleMap& HandleMap::instance() noexcept
{
    return g_handle_map;
}

void* HandleMap::add(std::string type_name, const std::shared_ptr<IHandleTarget>& object, std::int32_t kind)
{
    const void* handle = object.get();
    std::unique_lock lock(m_mutex);
    // Testing expired() takes no strong reference, so no object's destructor can run while the
    // lock is held.
    std::erase_if(m_entries, [](const entry& e) { return e.object.expired(); });
    m_entries.push_back({handle, std::move(type_name), object, kind});
    return const_cast<void*>(handle);
}

// Removes one entry per call, so an object registered twice needs two calls.
void HandleMap::remove(const void* handle)
{
    std::unique_lock lock(m_mutex);
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const entry& e) { return e.handle == handle; });
    if (it != m_entries.end())
        m_entries.erase(it);
}

HandleMap::lookup_result HandleMap::lookup(const void* handle) const
{
    std::shared_ptr<IHandleTarget> object;  // released after unlocking, as in lookup_as
    std::shared_lock lock(m_mutex);
    std::optional<std::int32_t> dead_kind;
    for (const auto& e : m_entries) {
        if (e.handle != handle)
            continue;
        object = e.object.lock();
        if (object)
            return {object, e.kind};
        // The search goes on past a dead entry, since a live one may follow: dead kind 6 then live
        // kind 5 gives the object with 5, while dead 6 alone gives null with 6.
        if (!dead_kind)
            dead_kind = e.kind;
    }
    return {nullptr, dead_kind.value_or(0)};
}

std::size_t HandleMap::dump() const
{
    // Released after unlocking, for the same reason as in lookup_as.
    std::vector<std::shared_ptr<IHandleTarget>> listed;
    std::unique_lock lock(m_mutex);
    const std::size_t count = m_entries.size();
    if (count == 0)
        return 0;
    auto* logger = get_producer_logger(spdlog::level::warn);
    // The count is still returned when nothing can be logged.
    if (logger == nullptr)
        return count;
    const spdlog::source_loc where{__FILE__, __LINE__, static_cast<const char*>(__func__)};
    logger->log(where, spdlog::level::warn, "{} handles left alive:", count);
    for (const auto& e : m_entries) {
        if (auto object = e.object.lock()) {
            logger->log(where, spdlog::level::warn, "  {} @ {}", e.type_name, fmt::ptr(object.get()));
            // Dropping the reference here could run a destructor that calls remove, which would
            // wait for the mutex this thread holds.
            listed.push_back(std::move(object));
        } else
            logger->log(where, spdlog::level::warn, "  {} (dead)", e.type_name);
    }
    return count;
}

std::size_t HandleMap::size() const
{
    std::shared_lock lock(m_mutex);
    return m_entries.size();
}

std::size_t dump_handle_map()
{
    return HandleMap::instance().dump();
}

} // namespace GenTL::Producer
