#pragma once
// Routes the notification ids that the service raises on the connection to
// the producer objects that registered for them (through their
// notification_entry). The connection's receive thread dispatches; objects
// add and remove registrations from any thread.
// Locks: the registry lock (shared while dispatching, exclusive to add or
// remove), then one id's list lock, then inside a run an entry's own lock.
// A callback run directly by dispatch must not add or remove registrations.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>

#include "gds_shared/callback_list.h"
#include "ipc_rpc/executor_thread_pool_interface.h"

namespace gds_producer {

class notification_registry {
public:
    // What dispatch runs for one registration.
    using element_function = std::function<void()>;

    // The pool on which pooled registrations run; weak, so the registry
    // never keeps its owner's threads alive.
    explicit notification_registry(std::weak_ptr<ipc_rpc::executor_thread_pool_interface> pool);
    notification_registry(const notification_registry&) = delete;
    notification_registry& operator=(const notification_registry&) = delete;

    // Runs the elements registered for the id, in registration order; an id
    // nobody registered runs nothing.
    void dispatch(std::uint64_t id);
    // Appends an element for the id, owned by `holder` (an address that
    // names the registration holder).
    void add(std::uint64_t id, const void* holder, element_function function);
    // Removes every element of the holder, under every id.
    void remove(const void* holder);

    const std::weak_ptr<ipc_rpc::executor_thread_pool_interface>& pool() const noexcept { return m_pool; }

private:
    using callback_list = gds_shared::callback_list<element_function>;

    static std::uint64_t holder_key(const void* holder) noexcept;

    std::shared_mutex m_mutex;                          // guards the map; a list guards its own elements
    std::map<std::uint64_t, callback_list> m_lists;     // lists are never removed while the registry lives
    const std::weak_ptr<ipc_rpc::executor_thread_pool_interface> m_pool;
};

} // namespace gds_producer
