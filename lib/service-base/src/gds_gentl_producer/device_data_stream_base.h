#pragma once
// The data stream of a service-backed device: the generic stream with the
// service's stream channel acquired at every start, the frame-loss
// counters, the per-frame transform step and the stream features it adds
// to its own and to the device's document. How frames arrive is the
// derived stream's (open_stream, close_stream and its thread).
// Thread-safe as DataStreamImpl; the counters are atomics, the channel
// handle changes only under the stream's operation lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "gds_gentl_producer/stream_drop_counters.h"
#include "gentl_producer/DataStreamImpl.h"
#include "ipc_rpc/client/client_object_handle.h"

namespace gds_producer {

class image_transform_state;
class producer_device_base;

class device_data_stream_base : public GenTL::Producer::DataStreamImpl {
public:
    using drop_counters = stream_drop_counters;

    // `chunk_byte_order` goes to every announced buffer's chunk parser;
    // `min_announced_buffers` is the stream's BUF_ANNOUNCE_MIN.
    device_data_stream_base(producer_device_base& device, std::string id, std::int32_t chunk_byte_order,
                            std::size_t min_announced_buffers);
    ~device_data_stream_base() override;

    void build_register_map(GenTL::Producer::Util::GenApiInterfaceBuilder& builder) override;
    std::uint64_t get_transmission_drop_count() override;
    GenTL::Error start_filling() override;
    void stop_filling(GenTL::ACQ_STOP_FLAGS iStopFlags) override;
    void sync_filling() override;
    std::expected<std::shared_ptr<GenTL::Producer::Buffer>, GenTL::Error>
    create_buffer(void* pBuffer, std::size_t iSize, void* pPrivate) override;

    // Features of the stream document and the device document alike.
    virtual void add_DeviceDataStream_and_DeviceInstance_genicam_items(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);
    // Features of the stream document only; none.
    virtual void add_DeviceDataStream_genicam_items(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);
    // Features of the device document only: the stream's counters.
    virtual void add_DeviceInstance_genicam_items(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);

    std::uint64_t packet_loss_count() const noexcept { return m_packet_loss_count; }
    std::uint64_t transform_queue_drop_count() const noexcept { return m_transform_queue_drop_count; }
    std::uint64_t delivered_count();
    std::uint64_t lost_frame_count();

protected:
    // After the channel was acquired and stored; an error ends the start.
    virtual GenTL::Error open_stream() = 0;
    virtual GenTL::Error on_stream_started() = 0;
    // Closes the channel, stops the stream's thread and unmaps its blocks.
    virtual void close_stream() = 0;
    // Returns once no slot is being handled.
    virtual void wait_for_stream_thread() = 0;

    // The per-frame software step on a filled buffer; true when the device
    // must write the requested auto values.
    virtual bool apply_software_transform(GenTL::Producer::Buffer& buffer, const drop_counters& counters);
    // Runs the transform step and hands the buffer to the output queue.
    void deliver_buffer(GenTL::Producer::Buffer& buffer);

    void add_transform_queue_drops(std::uint64_t count) noexcept { m_transform_queue_drop_count += count; }
    const ipc_rpc::client_object_handle& channel() const noexcept { return m_channel; }
    producer_device_base& device() noexcept { return m_device; }

private:
    std::uint64_t stream_info_counter(GenTL::STREAM_INFO_CMD command);

    producer_device_base& m_device;
    const std::int32_t m_chunk_byte_order;
    ipc_rpc::client_object_handle m_channel;  // held while an acquisition runs
    std::atomic<std::uint64_t> m_packet_loss_count{0};
    std::atomic<std::uint64_t> m_transform_queue_drop_count{0};
    // Used by the stream thread only.
    std::unique_ptr<image_transform_state> m_transform_state;
};

} // namespace gds_producer
