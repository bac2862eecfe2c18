#pragma once
// Where a connection's callee runs the calls it receives, off the receive
// thread. Implementations are thread-safe: any thread may post.
#include <functional>

namespace ipc_rpc {

class executor_thread_pool_interface {
public:
    virtual ~executor_thread_pool_interface() = default;

    // Queues a task; it runs once on some thread of the executor. A task
    // must not let an exception escape.
    virtual bool post(std::function<void()> task) = 0;
};

} // namespace ipc_rpc
