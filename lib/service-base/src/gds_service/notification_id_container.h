#pragma once
// One notification id that an RPC object allocated on its client's
// connection. The connection is held weakly, so an object never keeps a
// closed connection alive; destruction hands the id back when the
// connection still exists. Move-only. Thread-safe after construction.
#include <cstdint>
#include <memory>

#include "ipc_rpc/rpc_connection_client.h"

namespace gds_service {

class notification_id_container {
public:
    notification_id_container() = default;
    notification_id_container(std::weak_ptr<ipc_rpc::rpc_connection_client> connection, std::uint64_t id) noexcept;
    notification_id_container(notification_id_container&& other) noexcept;
    notification_id_container& operator=(notification_id_container&& other) noexcept;
    notification_id_container(const notification_id_container&) = delete;
    notification_id_container& operator=(const notification_id_container&) = delete;
    ~notification_id_container();

    std::uint64_t id() const noexcept { return m_id; }
    // Raises the id at the client; false when the connection has gone.
    bool notify() const;
    // The connection while it lasts, else null.
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection() const { return m_connection.lock(); }

private:
    void release() noexcept;

    std::weak_ptr<ipc_rpc::rpc_connection_client> m_connection;
    std::uint64_t m_id = 0;
};

} // namespace gds_service
