#pragma once
// Counts the live module objects and buffers by type name, so a debugging
// host can see what was not released. Keys are the name texts' addresses
// (callers pass string literals), so the listing follows no alphabet; a key
// stays once created. Thread-safe: every operation takes the tracker's mutex.
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace GenTL::Producer::Util {

class ObjectTracker {
public:
    ObjectTracker() noexcept;
    ~ObjectTracker();
    ObjectTracker(const ObjectTracker&) = delete;
    ObjectTracker& operator=(const ObjectTracker&) = delete;

    // The tracker of the library; exists from load to unload.
    static ObjectTracker& instance() noexcept;
    // False before the library's tracker is built and after it is destroyed.
    static bool instance_alive() noexcept;

    void add(const char* type_name, const void* object);
    // Removes every occurrence of the object from the name's list.
    void remove(const char* type_name, const void* object);

    // Number of tracked objects. When there are any, writes "{} objects left
    // alive" and one "  {}: {}" line per key (empty ones included) to `out`;
    // a null `out` only counts.
    std::size_t report(std::FILE* out = stderr);

private:
    std::mutex m_mutex;                                       // guards m_objects
    std::map<const char*, std::vector<const void*>> m_objects;  // by name address
};

} // namespace GenTL::Producer::Util
