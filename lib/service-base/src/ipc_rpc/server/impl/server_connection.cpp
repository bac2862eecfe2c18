/*
 * Builds a connection from two newly made channels and hands out its notification ids from a
 * bitset under a mutex of its own. create() comes first and start() second, because starting needs
 * the shared ownership that create() sets up. Sending a notification uses the send channel and
 * leaves the id bookkeeping alone.
 */
#include "ipc_rpc/server/impl/server_connection.h"

#include <system_error>
#include <utility>

#include "gds_helper/throttled_lines.h"
#include "ipc_rpc/impl/shared_memory_impl.h"

namespace ipc_rpc::server::impl {

std::shared_ptr<server_connection> server_connection::create(std::string_view service_name,
                                                             const ipc_rpc::impl::object_function_table_root& functions,
                                                             executor_thread_pool_interface& executor,
                                                             std::optional<uid_t> client)
{
    // Owner-only from the start: a member of the group watching /dev/shm
    // must not get a descriptor in before the owner changes.
    auto send = ipc_rpc::impl::make_send_channel(service_name, client);
    auto receive = ipc_rpc::impl::make_recv_channel(service_name, client);
    return std::make_shared<server_connection>(private_tag{}, std::move(send), std::move(receive), functions,
                                               executor, client);
}

server_connection::server_connection(private_tag, std::shared_ptr<ipc_rpc::impl::shared_memory_impl> send,
                                     std::shared_ptr<ipc_rpc::impl::shared_memory_impl> receive,
                                     const ipc_rpc::impl::object_function_table_root& functions,
                                     executor_thread_pool_interface& executor, std::optional<uid_t> client_user)
    : connection_end(std::move(send), std::move(receive), functions, executor, {}, k_receive_threads,
                     client_user ? std::uint64_t{*client_user} : gds_helper::log::throttled_lines::k_no_subject),
      m_client_user(client_user)
{
}

void server_connection::start()
{
    // The weak pointer is empty until a shared_ptr owns the object, so the constructor could not
    // make this call.
    connection_end::start(weak_from_this(), "srv-ipc-recv", {});
}

std::optional<std::uint64_t> server_connection::allocate_notification_id()
{
    std::lock_guard lock(m_ids_mutex);
    // Takes the lowest free id: with 0 and 1 in use it returns 2, and once 0 is released the next
    // call returns 0 again. With all 512 taken the result is empty.
    for (std::size_t id = 0; id < m_ids_in_use.size(); ++id) {
        if (!m_ids_in_use[id]) {
            m_ids_in_use[id] = true;
            return id;
        }
    }
    return std::nullopt;
}

void server_connection::release_notification_id(std::uint64_t id)
{
    std::lock_guard lock(m_ids_mutex);
    // An id past the end is ignored, since indexing the bitset there is undefined; releasing a
    // free id changes nothing.
    if (id < m_ids_in_use.size())
        m_ids_in_use[id] = false;
}

bool server_connection::send_notification(std::uint64_t id)
{
    // The result is kept first because the channel check runs whether or not the notification went
    // out.
    const bool sent = send_channel().notify(id);
    check_send_channel();
    return sent;
}

} // namespace ipc_rpc::server::impl
