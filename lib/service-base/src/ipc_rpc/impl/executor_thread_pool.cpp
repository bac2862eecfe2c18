#include "ipc_rpc/impl/executor_thread_pool.h"

#include <fmt/format.h>

#include "gds_helper/thread_name.h"

namespace ipc_rpc::impl {

executor_thread_pool::executor_thread_pool(std::string_view name_prefix, std::size_t thread_count)
    : m_name_prefix(name_prefix)
{
    try {
        m_threads.reserve(thread_count);
        for (std::size_t i = 0; i < thread_count; ++i)
            m_threads.emplace_back([this, i](std::stop_token stop) { thread_main_(std::move(stop), i); });
    } catch (...) {
        stop_and_join_();       // threads already started would otherwise wait forever
        throw;
    }
}

executor_thread_pool::~executor_thread_pool()
{
    stop_and_join_();
}

void executor_thread_pool::stop_and_join_() noexcept
{
    if (m_threads.empty())
        return;
    for (auto& thread : m_threads)
        thread.request_stop();
    // One wake-up per thread is enough: a woken thread sees the stop request
    // and never waits again.
    m_task_count.release(static_cast<std::ptrdiff_t>(m_threads.size()));
    // Joining before the queue goes: each thread drains what is queued, so
    // tasks posted before destruction still run.
    m_threads.clear();
}

bool executor_thread_pool::post(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    m_task_count.release();
    return true;
}

std::function<void()> executor_thread_pool::take_front_()
{
    std::lock_guard lock(m_mutex);
    if (m_tasks.empty())
        return {};
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    return task;
}

void executor_thread_pool::thread_main_(std::stop_token stop, std::size_t index)
{
    if (!m_name_prefix.empty())
        set_thread_name(fmt::format("{}{}", m_name_prefix, index));

    for (;;) {
        m_task_count.acquire();
        if (stop.stop_requested())
            break;
        if (auto task = take_front_())
            task();
    }
    while (auto task = take_front_())
        task();
}

} // namespace ipc_rpc::impl
