#include "gds_gentl_producer/notification_entry.h"

#include <exception>
#include <utility>

#include "gds_helper/log.h"

namespace gds_producer {

namespace {

using proxy_obj = notification_entry::proxy_obj;
using lock_user = notification_entry::lock_user;
using lock_step = notification_entry::lock_step;

std::atomic<notification_entry::lock_hook> g_lock_hook{nullptr};

void at_lock(lock_user user, lock_step step)
{
    if (const auto hook = g_lock_hook.load(std::memory_order_acquire))
        hook(user, step);
}

void run_weak(const std::weak_ptr<proxy_obj>& weak)
{
    if (const auto proxy = weak.lock())
        proxy->run_locked(false);
}

void post_pooled(const std::weak_ptr<proxy_obj>& weak)
{
    if (const auto proxy = weak.lock())
        proxy->post([weak] { run_weak(weak); });
}

void post_unique_queued(const std::weak_ptr<proxy_obj>& weak)
{
    const auto proxy = weak.lock();
    if (!proxy)
        return;
    // The mark goes up before the task is queued, so a run that starts at
    // once clears it after this and not before.
    bool idle = false;
    if (!proxy->queued.compare_exchange_strong(idle, true))
        return;
    const bool posted = proxy->post([weak] {
        if (const auto running = weak.lock())
            running->run_locked(true);
    });
    if (!posted)
        proxy->queued = false;
}

} // namespace

proxy_obj::proxy_obj(std::weak_ptr<ipc_rpc::executor_thread_pool_interface> pool_ref,
                     std::function<void()> callback_fn)
    : pool(std::move(pool_ref)), callback(std::move(callback_fn))
{
}

bool proxy_obj::post(std::function<void()> task) const
{
    const auto executor = pool.lock();
    return executor && executor->post(std::move(task));
}

void proxy_obj::run_locked(bool clear_queued)
{
    at_lock(lock_user::run, lock_step::wanted);
    std::lock_guard lock(mutex);
    at_lock(lock_user::run, lock_step::taken);
    // Cleared only once this run owns the lock: a run still waiting for the
    // previous one counts as queued.
    if (clear_queued)
        queued = false;
    // Only under the lock: a run that waited for it while unregistering
    // began must find the mark.
    if (withdrawn.load() || !callback)
        return;
    try {
        callback();
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "Notification callback failed: {}",
                  e.what());
    } catch (...) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "Notification callback failed with an unknown exception");
    }
}

void proxy_obj::withdraw() noexcept
{
    withdrawn.store(true);
}

void proxy_obj::clear()
{
    std::function<void()> dropped;
    {
        at_lock(lock_user::clear, lock_step::wanted);
        std::lock_guard lock(mutex);
        at_lock(lock_user::clear, lock_step::taken);
        dropped = std::exchange(callback, {});
    }
}

void notification_entry::set_lock_hook(lock_hook hook) noexcept
{
    g_lock_hook.store(hook, std::memory_order_release);
}

notification_entry::notification_entry(std::shared_ptr<notification_registry> registry)
    : m_registry(std::move(registry))
{
}

notification_entry::~notification_entry()
{
    unregister();
}

void notification_entry::register_notification(std::uint64_t id, std::function<void()>&& callback)
{
    register_kind(id, std::move(callback), run_kind::direct);
}

void notification_entry::register_for_pool(std::uint64_t id, std::function<void()>&& callback)
{
    register_kind(id, std::move(callback), run_kind::pooled);
}

void notification_entry::register_for_pool_unique_queued(std::uint64_t id, std::function<void()>&& callback)
{
    register_kind(id, std::move(callback), run_kind::unique_queued);
}

void notification_entry::unregister()
{
    if (!m_proxy)
        return;
    // Before anything waits: a task of this registration still in the pool's
    // queue may take the run lock before clear() does once the running
    // callback returns, and must then find nothing to run.
    m_proxy->withdraw();
    if (m_registry)
        m_registry->remove(this);
    m_proxy->clear();
    m_proxy.reset();
}

void notification_entry::register_kind(std::uint64_t id, std::function<void()>&& callback, run_kind kind)
{
    // One live registration per entry: the previous one leaves the registry first.
    unregister();
    if (!m_registry)
        return;
    m_proxy = std::make_shared<proxy_obj>(m_registry->pool(), std::move(callback));
    std::weak_ptr<proxy_obj> weak = m_proxy;
    switch (kind) {
    case run_kind::direct:
        m_registry->add(id, this, [weak] { run_weak(weak); });
        break;
    case run_kind::pooled:
        m_registry->add(id, this, [weak] { post_pooled(weak); });
        break;
    case run_kind::unique_queued:
        m_registry->add(id, this, [weak] { post_unique_queued(weak); });
        break;
    }
}

} // namespace gds_producer
