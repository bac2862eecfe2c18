/*
 * Serves one client's calls by forwarding them to the V4L2 device reference. make_device_impl
 * reserves two notification ids and builds the object; open() then records the client's mode and
 * registers its callbacks, and the destructor undoes both. Calls that depend on the client's
 * rights pass this, the same identity under which the mode was recorded.
 */
#include "v4l2drv_service/device_impl.h"

#include <utility>

#include "ipc_rpc/rpc_error.h"
#include "v4l2drv_service/interface_impl.h"
#include "v4l2drv_service/stream_channel_impl.h"

namespace v4l2drv_service {
namespace {

using gds_service::access_mode;

// Turns the wire number into an access mode. Values such as 0 or 4 fail here, before open() has
// touched the reference.
std::expected<access_mode, std::error_code> requested_mode(std::uint32_t mode)
{
    switch (mode) {
    case 1:
        return access_mode::read;
    case 2:
        return access_mode::write;
    case 3:
        return access_mode::write_exclusive;
    default:
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
}

std::expected<gds_service::notification_id_container, std::error_code>
allocate_id(const std::shared_ptr<ipc_rpc::rpc_connection_client>& connection)
{
    const auto id = connection->allocate_notification_id();
    if (!id)
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::resource_exhausted));
    // The container ties the id to its connection, so an early return in make_device_impl releases
    // it without further code.
    return gds_service::notification_id_container(connection, *id);
}

} // namespace

device_impl::device_impl(gds_service::notification_id_container device_lost,
                         gds_service::notification_id_container event_messages,
                         std::shared_ptr<v4l2drv::v4l2_device_ref> device_ref,
                         std::weak_ptr<interface_impl> interface)
    : device_rpc_base(std::move(device_lost), std::move(event_messages)), m_device_ref(std::move(device_ref)),
      m_interface(std::move(interface))
{
}

device_impl::~device_impl()
{
    // A walk on another thread holds the list's lock, so once these return
    // no callback of this object runs any more.
    m_device_ref->device_lost_callbacks().remove(callback_key());
    // This callback captures a raw this and has to be gone before the members are destroyed. The
    // loss callback captures only its own copies and a weak connection.
    m_device_ref->register_changed_callbacks().remove(callback_key());
    (void)m_device_ref->set_mode(this, access_mode::none);
}

std::error_code device_impl::open(std::uint32_t mode)
{
    const auto wanted = requested_mode(mode);
    if (!wanted)
        return wanted.error();
    // The mode comes first: when the reference refuses it, no callback has been registered and the
    // client hears nothing from this object.
    if (auto error = m_device_ref->set_mode(this, *wanted, client_user()))
        return error;
    // The reference may report its loss more than once; the client hears it once.
    m_device_ref->device_lost_callbacks().add(
        callback_key(),
        [connection = std::weak_ptr<ipc_rpc::rpc_connection_client>(device_lost().connection()),
         id = device_lost().id(), sent = std::make_shared<std::atomic<bool>>(false)] {
            // exchange returns the previous value: the first report reads false and goes on to
            // send, later or concurrent ones read true and stop.
            if (sent->exchange(true))
                return;
            // The weak pointer keeps a callback stored in the reference from prolonging the
            // connection's life; once the connection has ended, the notification is skipped.
            if (const auto live = connection.lock())
                (void)live->send_notification(id);
        });
    m_device_ref->register_changed_callbacks().add(
        callback_key(), [this](gds_ipc_interface::device_event_entry& entry) { add_event_message(entry); });
    return {};
}

std::optional<uid_t> device_impl::client_user() const
{
    // Either link can be gone: the interface object is held weakly, and its connection may have
    // ended. Both cases give no user.
    if (const auto interface = m_interface.lock())
        if (const auto connection = interface->connection())
            return connection->peer_user();
    return std::nullopt;
}

std::expected<std::vector<gds_ipc_interface::device_genicam_url_info>, std::error_code>
device_impl::get_url_info_list()
{
    return m_device_ref->get_url_info_list();
}

gds_ipc_interface::device_service_info device_impl::get_device_service_info()
{
    auto info = device_rpc_base::get_device_service_info();
    info.device_user_id_supported = 0;
    // Restoring comes before the name is read, so the reply carries the block name as it stands
    // after the restore.
    m_device_ref->restore_soft_prop_block();
    info.software_properties_block_name = m_device_ref->soft_prop_block_name();
    return info;
}

std::expected<std::vector<std::byte>, std::error_code>
device_impl::get_remote_device_original_genicam(std::uint64_t url_index)
{
    return m_device_ref->get_remote_device_original_genicam(url_index);
}

std::expected<std::vector<std::byte>, std::error_code> device_impl::read_mem(std::uint64_t address,
                                                                             std::uint64_t length,
                                                                             std::uint32_t flags,
                                                                             std::uint64_t timeout_ms)
{
    // The limit itself is allowed: 104857600 bytes pass, 104857601 are refused before the
    // reference is called.
    if (length > v4l2drv::v4l2_device_ref::k_max_read_bytes)
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    return m_device_ref->read_mem(address, length, flags, timeout_ms);
}

std::expected<std::uint64_t, std::error_code> device_impl::write_mem(std::uint64_t address,
                                                                     std::span<const std::byte> data,
                                                                     std::uint32_t flags,
                                                                     std::uint64_t timeout_ms)
{
    // Passes this, unlike read_mem, so that the reference can tell which client is writing.
    return m_device_ref->write_mem(this, address, data.data(), data.size(), flags, timeout_ms);
}

std::expected<std::shared_ptr<gds_ipc_interface::stream_channel_service>, std::error_code>
device_impl::acquire_stream_channel()
{
    // The slots serve this client alone: they belong to the user its
    // connection runs as.
    auto channel = m_device_ref->acquire_stream_channel_for_client(this, client_user());
    if (!channel)
        return std::unexpected(channel.error());
    // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr owns the object, hence the
    // rule to create it with std::make_shared.
    return std::make_shared<stream_channel_impl>(shared_from_this(), *channel);
}

gds_ipc_interface::stream_channel_setup_info device_impl::get_stream_channel_setup_info(std::uint32_t)
{
    return {};
}

void device_impl::send_write_auto_values_cmd()
{
    m_device_ref->send_write_auto_values_cmd(this);
}

std::expected<std::shared_ptr<device_impl>, std::error_code>
make_device_impl(const interface_impl& interface, const std::shared_ptr<v4l2drv::v4l2_device_ref>& device_ref,
                 const std::shared_ptr<interface_impl>& self)
{
    // One shared pointer serves both allocations, so the two ids come from the same connection
    // even if the interface's connection ends in between.
    const auto connection = interface.connection();
    if (!connection)
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed));
    auto device_lost = allocate_id(connection);
    if (!device_lost)
        return std::unexpected(device_lost.error());
    // A failure here gives the first id back with its container.
    auto event_messages = allocate_id(connection);
    if (!event_messages)
        return std::unexpected(event_messages.error());
    // The new object has no mode and no callbacks until open() succeeds. It keeps self only
    // weakly, so a device does not hold its interface object alive.
    return std::make_shared<device_impl>(std::move(*device_lost), std::move(*event_messages), device_ref,
                                         self);
}

} // namespace v4l2drv_service
