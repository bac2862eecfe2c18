#pragma once
// A fixed number of named threads serving one first-in first-out task queue.
// Thread-safe; destruction runs every task queued before it, then joins.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc_rpc/executor_thread_pool_interface.h"

namespace ipc_rpc::impl {

class executor_thread_pool final : public executor_thread_pool_interface {
public:
    // Threads are named prefix + index ("srv-exec-0"); an empty prefix leaves
    // their names alone, and a name over 15 characters is refused by the
    // system (the thread keeps its inherited name). Zero threads accept
    // posts and never run them.
    executor_thread_pool(std::string_view name_prefix, std::size_t thread_count);
    executor_thread_pool(const executor_thread_pool&) = delete;
    executor_thread_pool& operator=(const executor_thread_pool&) = delete;
    ~executor_thread_pool() override;

    // Always true, also once the pool is stopping. Wakes one idle thread.
    bool post(std::function<void()> task) override;

private:
    void thread_main(std::stop_token stop, std::size_t index);
    // Blocks until a task is queued or the pool stops; empty once stopped
    // and drained.
    std::function<void()> take_next(const std::stop_token& stop);
    void stop_and_join() noexcept;

    std::mutex m_mutex;                            // guards m_tasks and m_stopping
    std::condition_variable m_task_queued;         // one notify per posted task
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::string m_name_prefix;
    std::vector<std::jthread> m_threads;           // last: stopped and joined first
};

} // namespace ipc_rpc::impl
