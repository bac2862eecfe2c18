#include "gentl_producer/ObjectTracker.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace GenTL::Producer::Util {
namespace {

// Trivially destructible, so it can still be read while other static objects
// are destroyed after the tracker.
constinit std::atomic<bool> g_tracker_alive{false};

// Built before and destroyed after every ordinary static object of the
// library (see HandleMap.cpp).
[[gnu::init_priority(101)]] ObjectTracker g_tracker;

} // namespace

ObjectTracker::ObjectTracker() noexcept
{
    if (this == &g_tracker)
        g_tracker_alive.store(true, std::memory_order_release);
}

ObjectTracker::~ObjectTracker()
{
    if (this == &g_tracker)
        g_tracker_alive.store(false, std::memory_order_release);
}

ObjectTracker& ObjectTracker::instance() noexcept
{
    return g_tracker;
}

bool ObjectTracker::instance_alive() noexcept
{
    return g_tracker_alive.load(std::memory_order_acquire);
}

void ObjectTracker::add(const char* type_name, const void* object)
{
    std::lock_guard lock(m_mutex);
    m_objects[type_name].push_back(object);
}

void ObjectTracker::remove(const char* type_name, const void* object)
{
    std::lock_guard lock(m_mutex);
    // Looked up, not inserted: removal runs in destructors and must not
    // allocate. A name never added has nothing to remove.
    if (const auto it = m_objects.find(type_name); it != m_objects.end())
        std::erase(it->second, object);
}

std::size_t ObjectTracker::report(std::FILE* out)
{
    std::lock_guard lock(m_mutex);
    std::size_t total = 0;
    for (const auto& [name, objects] : m_objects)
        total += objects.size();
    if (total == 0 || out == nullptr)
        return total;
    fmt::print(out, "{} objects left alive\n", total);
    for (const auto& [name, objects] : m_objects)
        fmt::print(out, "  {}: {}\n", name, objects.size());
    return total;
}

} // namespace GenTL::Producer::Util
