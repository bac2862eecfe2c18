#pragma once
// The V4L2 producer's device object: the service-backed device with its
// remote port, its one data stream and the remote-device event.
#include <expected>
#include <memory>

#include "gds_gentl_producer/producer_device_base.h"
#include "gentl_producer/GenApiEvent.h"
#include "v4l2drv_gentl_producer/device_data_stream.h"
#include "v4l2drv_gentl_producer/device_remote_port.h"

namespace v4l2drv::gentl {

class device_instance final : public gds_producer::producer_device_base {
public:
    device_instance(GenTL::Producer::IInterface& parent, const GenTL::Producer::DeviceInfo& info,
                    GenTL::DEVICE_ACCESS_FLAGS flags, std::shared_ptr<gds_producer::notification_registry> registry,
                    const gds_helper::property_store_ro& settings, ipc_rpc::client_object_handle service);
    ~device_instance() override;

    // Service information, the remote port and the data stream; an error
    // leaves the device unusable.
    GenTL::Error init() override;
    gds_producer::device_data_stream_base* get_data_stream() override { return m_data_stream.get(); }
    gds_producer::producer_device_remote_port_base* get_remote_port() override { return m_remote_port.get(); }
    // Queued only when a consumer registered EVENT_REMOTE_DEVICE.
    void notify_remote_device_event(const gds_ipc_interface::device_event_entry& entry) override;

    std::expected<std::unique_ptr<device_remote_port>, GenTL::Error> create_remote_port();

private:
    std::unique_ptr<device_remote_port> m_remote_port;
    std::unique_ptr<device_data_stream> m_data_stream;
    GenTL::Producer::EventSourceImpl::event_ptr<GenTL::Producer::GenApiEvent> m_remote_device_event;
};

} // namespace v4l2drv::gentl
