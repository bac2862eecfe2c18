#pragma once
// Ends closed connections on a thread of its own ("srv-closer"): ending one
// joins its receive threads and waits for the methods still running for it,
// which may take as long as a method takes. The server's comm thread hands
// them over and goes back to accepting at once. Thread-safe.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc_rpc/impl/connection_end.h"

namespace ipc_rpc::server::impl {

class connection_closer {
public:
    connection_closer() = default;
    connection_closer(const connection_closer&) = delete;
    connection_closer& operator=(const connection_closer&) = delete;
    // Ends every connection handed over, then joins.
    ~connection_closer();

    // The connection's channels should be closed already, so that its
    // threads are on their way out.
    void close_later(std::shared_ptr<ipc_rpc::impl::connection_end> connection);

private:
    void thread_main();

    std::mutex m_mutex;                  // guards the members below
    std::condition_variable m_queued;
    std::deque<std::shared_ptr<ipc_rpc::impl::connection_end>> m_pending;
    bool m_stopping = false;
    std::jthread m_thread;               // last: joined before the rest goes
};

} // namespace ipc_rpc::server::impl
