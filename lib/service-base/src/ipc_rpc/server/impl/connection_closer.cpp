/*
 * Passes connections through a mutex-guarded queue to one worker thread, which the first handover
 * starts and which closes them in order of arrival. Destruction raises a stop flag, and the worker
 * leaves only once the queue is empty.
 */
#include "ipc_rpc/server/impl/connection_closer.h"

#include <exception>
#include <utility>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_name.h"

namespace ipc_rpc::server::impl {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;

} // namespace

connection_closer::~connection_closer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void connection_closer::close_later(std::shared_ptr<ipc_rpc::impl::connection_end> connection)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(connection));
        // Tested under the lock, so concurrent first callers start only one thread; the new thread
        // waits for the mutex until this block ends.
        if (!m_thread.joinable())
            m_thread = std::jthread([this] { thread_main(); });
    }
    m_queued.notify_one();
}

void connection_closer::thread_main()
{
    gds_helper::unblock_sigbus();
    gds_helper::set_thread_name("srv-closer");
    for (;;) {
        std::shared_ptr<ipc_rpc::impl::connection_end> connection;
        {
            std::unique_lock lock(m_mutex);
            m_queued.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
            if (m_pending.empty())
                return;   // stopping, and nothing left to end
            connection = std::move(m_pending.front());
            m_pending.pop_front();
        }
        // Runs without the lock, so a slow close does not hold up close_later(). An exception
        // leaving the thread function would end the process.
        try {
            connection->close();
        } catch (const std::exception& e) {
            BRUMO_LOG(spdlog::level::err, k_log, "Closing the connection of client '{}' failed: {}",
                      gds_helper::log::escaped(connection->name()), gds_helper::log::escaped(e.what()));
        }
    }
}

} // namespace ipc_rpc::server::impl
