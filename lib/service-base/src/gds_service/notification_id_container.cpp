/*
 * Ties a notification id to one owner at a time. A move empties the source's connection, so just
 * the new owner hands the id back. Uses of the connection lock it first; once it has gone, notify
 * answers false and release does nothing.
 */
#include "gds_service/notification_id_container.h"

#include <utility>

namespace gds_service {

notification_id_container::notification_id_container(std::weak_ptr<ipc_rpc::rpc_connection_client> connection,
                                                     std::uint64_t id) noexcept
    : m_connection(std::move(connection)), m_id(id)
{
}

notification_id_container::notification_id_container(notification_id_container&& other) noexcept
    : m_connection(std::exchange(other.m_connection, {})), m_id(other.m_id)
{
}

notification_id_container& notification_id_container::operator=(notification_id_container&& other) noexcept
{
    if (this != &other) {
        // The old id must go back before it is overwritten, or it would stay allocated on its
        // connection.
        release();
        m_connection = std::exchange(other.m_connection, {});
        m_id = other.m_id;
    }
    return *this;
}

notification_id_container::~notification_id_container()
{
    release();
}

bool notification_id_container::notify() const
{
    const auto connection = m_connection.lock();
    return connection && connection->send_notification(m_id);
}

void notification_id_container::release() noexcept
{
    if (const auto connection = m_connection.lock())
        connection->release_notification_id(m_id);
    m_connection.reset();
}

} // namespace gds_service
