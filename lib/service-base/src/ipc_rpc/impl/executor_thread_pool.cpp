#include "ipc_rpc/impl/executor_thread_pool.h"

#include <fmt/format.h>

#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_name.h"

namespace ipc_rpc::impl {

executor_thread_pool::executor_thread_pool(std::string_view name_prefix, std::size_t thread_count)
    : m_name_prefix(name_prefix)
{
    try {
        m_threads.reserve(thread_count);
        for (std::size_t i = 0; i < thread_count; ++i)
            m_threads.emplace_back([this, i](std::stop_token stop) { thread_main(std::move(stop), i); });
    } catch (...) {
        stop_and_join();        // threads already started would otherwise wait forever
        throw;
    }
}

executor_thread_pool::~executor_thread_pool()
{
    stop_and_join();
}

void executor_thread_pool::stop_and_join() noexcept
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_task_queued.notify_all();
    // Joining before the queue goes: each thread drains what is queued, so
    // tasks posted before destruction still run.
    m_threads.clear();
}

bool executor_thread_pool::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    // Outside the lock, so the woken thread does not block on it at once. One
    // task, one thread: waking every idle thread would cost each of them a
    // context switch for nothing.
    m_task_queued.notify_one();
    return true;
}

std::function<void()> executor_thread_pool::take_next(const std::stop_token& stop)
{
    std::unique_lock lock(m_mutex);
    m_task_queued.wait(lock, [&] { return !m_tasks.empty() || m_stopping || stop.stop_requested(); });
    if (m_tasks.empty())
        return {};
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    return task;
}

void executor_thread_pool::thread_main(std::stop_token stop, std::size_t index)
{
    gds_helper::unblock_sigbus();
    if (!m_name_prefix.empty())
        gds_helper::set_thread_name(fmt::format("{}{}", m_name_prefix, index));
    while (auto task = take_next(stop))
        task();
}

} // namespace ipc_rpc::impl
