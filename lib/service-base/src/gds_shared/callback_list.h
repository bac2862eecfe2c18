#pragma once
// Callbacks keyed by a 64-bit client id. Thread-safe. The list's recursive
// mutex is held while the callbacks run, so a callback may add or remove
// entries of its own list: an entry removed during a walk stays until the
// walk ends (and is still called by it when it comes later), an entry added
// during a walk is first called by the next one.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace gds_shared {

template <class F>
class callback_list {
public:
    void add(std::uint64_t client_id, F function)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back({client_id, std::move(function)});
    }

    void remove(std::uint64_t client_id)
    {
        std::lock_guard lock(m_mutex);
        if (m_walk_depth > 0) {
            m_removed.push_back(client_id);
            return;
        }
        erase_client_locked(client_id);
    }

    // Calls every entry present when the walk starts, in list order.
    template <class... Args>
    void call_all(Args&... args)
    {
        std::lock_guard lock(m_mutex);
        ++m_walk_depth;
        const std::size_t count = m_entries.size();
        for (std::size_t i = 0; i < count; ++i) {
            // A copy: a callback that adds an entry may move the vector's storage.
            F function = m_entries[i].function;
            if (function)
                function(args...);
        }
        // A walk started by one of the callbacks must not purge under the outer walk.
        if (--m_walk_depth == 0)
            purge_removed_locked();
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    struct entry {
        std::uint64_t client_id;
        F function;
    };

    void erase_client_locked(std::uint64_t client_id)
    {
        std::erase_if(m_entries, [client_id](const entry& e) { return e.client_id == client_id; });
    }

    void purge_removed_locked()
    {
        for (const auto id : m_removed)
            erase_client_locked(id);
        m_removed.clear();
    }

    mutable std::recursive_mutex m_mutex; // guards everything below
    int m_walk_depth = 0;                 // walks in progress on the holding thread
    std::vector<entry> m_entries;
    std::vector<std::uint64_t> m_removed; // removed while walking; erased when the walk ends
};

} // namespace gds_shared
