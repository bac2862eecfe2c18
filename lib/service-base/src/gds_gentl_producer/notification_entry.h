#pragma once
// One registration slot of a producer object in the notification registry:
// at most one callback, run on every dispatch of its id either on the
// dispatching thread or on the registry's executor pool. Withdrawing it
// (explicitly, by registering again or at destruction) waits for a run in
// progress, and no run starts calling the callback afterwards.
// Not thread-safe itself: its owner registers and withdraws; the runs it
// causes may happen on any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "gds_gentl_producer/notification_registry.h"

namespace gds_producer {

class notification_entry {
public:
    // The state a registration's runs share. Runs refer to it weakly, so a
    // run that starts after the entry let it go does nothing.
    struct proxy_obj {
        proxy_obj(std::weak_ptr<ipc_rpc::executor_thread_pool_interface> pool, std::function<void()> callback);

        // Queues the task on the pool; false when the pool is gone.
        bool post(std::function<void()> task) const;
        // Runs the callback under the run lock unless the registration was
        // withdrawn or cleared; an exception is logged, never passed on. A
        // unique-queued run clears the queued mark once it holds the lock.
        void run_locked(bool clear_queued);
        // From now on no run calls the callback, whoever gets the run lock
        // first; a run already calling it goes on.
        void withdraw() noexcept;
        // Clears the callback, waiting for a run in progress.
        void clear();

        const std::weak_ptr<ipc_rpc::executor_thread_pool_interface> pool;
        std::mutex mutex;                   // held while the callback runs or is cleared
        std::function<void()> callback;     // guarded by mutex
        std::atomic<bool> queued{false};    // a unique-queued run waits in the pool
        std::atomic<bool> withdrawn{false}; // set when unregistering begins
    };

    // Test seam: called on the thread that is about to take a registration's
    // run lock and again once it holds it, for a run of the callback or for
    // the clear of an unregister, so that a test can order the two without
    // sleeping. Unset, as in the product, it costs one atomic load.
    enum class lock_user { run, clear };
    enum class lock_step { wanted, taken };
    using lock_hook = void (*)(lock_user, lock_step);
    static void set_lock_hook(lock_hook hook) noexcept;

    explicit notification_entry(std::shared_ptr<notification_registry> registry);
    notification_entry(const notification_entry&) = delete;
    notification_entry& operator=(const notification_entry&) = delete;
    ~notification_entry();

    // Runs the callback on the dispatching thread (the connection's receive
    // thread): it must neither block nor register.
    void register_notification(std::uint64_t id, std::function<void()>&& callback);
    // Posts one run to the pool per dispatch.
    void register_for_pool(std::uint64_t id, std::function<void()>&& callback);
    // Posts a run unless one is already waiting; a dispatch during a run
    // posts the next one.
    void register_for_pool_unique_queued(std::uint64_t id, std::function<void()>&& callback);
    void unregister();

private:
    enum class run_kind { direct, pooled, unique_queued };

    void register_kind(std::uint64_t id, std::function<void()>&& callback, run_kind kind);

    std::shared_ptr<notification_registry> m_registry;
    std::shared_ptr<proxy_obj> m_proxy;  // the only strong reference outside a run
};

} // namespace gds_producer
