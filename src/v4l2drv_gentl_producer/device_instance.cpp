/*
 * Builds the device in two stages: the constructor prepares the remote-device event source, then
 * init() runs the base set-up, fetches the URL list for the remote port and creates the stream.
 * Both getters return null until init() has come that far. The destructor releases the stream
 * before the port, the reverse of their creation.
 */
#include "v4l2drv_gentl_producer/device_instance.h"

#include <utility>

namespace v4l2drv::gentl {

device_instance::device_instance(GenTL::Producer::IInterface& parent, const GenTL::Producer::DeviceInfo& info,
                                 GenTL::DEVICE_ACCESS_FLAGS flags,
                                 std::shared_ptr<gds_producer::notification_registry> registry,
                                 const gds_helper::property_store_ro& settings, ipc_rpc::client_object_handle service)
    : producer_device_base(parent, info, flags, std::move(registry), settings, std::move(service)),
      m_remote_device_event(*this, GenTL::EVENT_REMOTE_DEVICE,
                            [] { return std::make_shared<GenTL::Producer::GenApiEvent>(GenTL::EVENT_REMOTE_DEVICE); })
{
}

device_instance::~device_instance()
{
    // Comes before the members go, because a remote-device notification uses
    // m_remote_device_event.
    withdraw_notifications();
    // The stream uses the device's members: it goes while they are all there.
    close_open_data_streams();
    m_data_stream.reset();
    m_remote_port.reset();
}

GenTL::Error device_instance::init()
{
    if (auto base = producer_device_base::init(); !base.ok())
        return base;
    auto port = create_remote_port();
    if (!port)
        return port.error();
    // Stored only once creation has succeeded; a failed URL query returns earlier and leaves both
    // port and stream null.
    m_remote_port = std::move(*port);
    m_data_stream = std::make_unique<device_data_stream>(*this, stream_id());
    return {};
}

std::expected<std::unique_ptr<device_remote_port>, GenTL::Error> device_instance::create_remote_port()
{
    auto urls = get_url_info_list();
    if (!urls)
        return std::unexpected(urls.error());
    return std::make_unique<device_remote_port>(*this, service(), info(), *urls);
}

void device_instance::notify_remote_device_event(const gds_ipc_interface::device_event_entry& entry)
{
    const auto event = m_remote_device_event.held();
    if (!event)
        return;
    event->push_event(entry.event_id, entry.data.data(), entry.data.size(), entry.value_1, entry.value_2);
}

} // namespace v4l2drv::gentl
