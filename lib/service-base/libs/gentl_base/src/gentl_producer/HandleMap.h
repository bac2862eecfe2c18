#pragma once
// The registry of the GenTL handles given out: for every handle the object it
// names (held weakly, so the registry never keeps an object alive) and its
// kind. Exports turn a handle back into a live object through it, or refuse
// the handle. Thread-safe: lookups share the lock, changes take it alone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gentl_producer/IHandleTarget.h"

namespace GenTL::Producer {

enum handle_kind : std::int32_t {
    handle_kind_port = 0,
    handle_kind_event = 1,
    handle_kind_system = 4,
    handle_kind_interface = 5,
    handle_kind_device = 6,
    handle_kind_data_stream = 7,
};

class HandleMap {
public:
    struct lookup_result {
        std::shared_ptr<IHandleTarget> object;  // null when unknown or gone
        std::int32_t kind = 0;                  // the entry's kind, 0 when there is none
    };

    // The registry behind the exports; it exists from library load to unload.
    static HandleMap& instance() noexcept;

    // Registers the object under its address and returns that handle. A
    // second registration of one object adds a second entry. Entries whose
    // object is gone are dropped first, so an object built at a freed
    // object's address is never hidden behind the dead entry.
    void* add(std::string type_name, const std::shared_ptr<IHandleTarget>& object, std::int32_t kind);

    // Erases the first entry of the handle; an unknown handle is ignored.
    void remove(const void* handle);

    // The first live entry of the handle; for a handle that has only dead
    // entries {null, the first dead entry's kind}; otherwise {null, 0}.
    lookup_result lookup(const void* handle) const;

    // The live object of the handle as module interface M, found by a
    // run-time type test while the entry cannot be removed; null when the
    // handle is unknown, its object is gone, or the object is no M.
    template <class M>
    std::shared_ptr<M> lookup_as(const void* handle) const
    {
        // Declared before the lock so that it is released after unlocking:
        // dropping the last reference runs the object's destructor, which may
        // remove its own handle.
        std::shared_ptr<IHandleTarget> object;
        std::shared_lock lock(m_mutex);
        for (const auto& entry : m_entries) {
            if (entry.handle != handle)
                continue;
            object = entry.object.lock();
            if (object)
                return std::dynamic_pointer_cast<M>(object);
        }
        return nullptr;
    }

    // Entries, alive or not. When there are any and the producer logger
    // admits warnings, lists them: "{} handles left alive:" and one line per
    // entry, "  {} @ {}" or "  {} (dead)".
    std::size_t dump() const;

    std::size_t size() const;

private:
    struct entry {
        const void* handle;
        std::string type_name;
        std::weak_ptr<IHandleTarget> object;
        std::int32_t kind;
    };

    mutable std::shared_mutex m_mutex;  // guards m_entries
    std::vector<entry> m_entries;       // registration order
};

// dump() of the process-wide registry, behind the debug export HandleMapCount.
std::size_t dump_handle_map();

} // namespace GenTL::Producer
