/*
 * Runs the acquisition side of a device's stream on top of the generic stream. A start acquires
 * the service channel, lets the derived class open its transport and marks the device as locked; a
 * stop undoes this in an order that keeps the channel until the transport is closed. In between,
 * the derived class passes filled buffers to deliver_buffer, which applies the software transform
 * and then queues them for output. The remaining code publishes counters and the drop setting as
 * GenICam features, whose callbacks read live values from the stream or from the device's shared
 * record.
 */
#include "gds_gentl_producer/device_data_stream_base.h"

#include <utility>

#include <fmt/format.h>

#include "gds_gentl_producer/image_transform_state.h"
#include "gds_gentl_producer/producer_device_base.h"
#include "gds_gentl_producer/producer_device_remote_port_base.h"
#include "gds_ipc_interface/client/device_service_calls.h"
#include "gds_shared/shm_software_properties.h"
#include "gentl_producer/make_buffer.h"

namespace gds_producer {

using GenTL::Error;

namespace {

// The software-property record of the device, or null without a block.
gds_shared::shm_software_properties* software_properties_of(producer_device_base& device)
{
    // Looked up anew on each call, so callers must handle null each time. The span passed on
    // covers just the minimum block size, whatever the block's real size.
    auto* block = device.software_properties_block();
    if (block == nullptr)
        return nullptr;
    return gds_shared::software_properties_in({block, producer_device_base::k_min_block_size});
}

// Adds a read-only number as two linked nodes: "StreamLostFrameCount" gets the register
// "StreamLostFrameCount_Register", which runs the getter, and the visible Integer node that points
// to it.
void add_counter(GenTL::Producer::Util::GenApiInterfaceBuilder& builder, const char* name,
                 GenTL::Producer::Util::ValueGetter<std::uint64_t> getter, const char* tooltip,
                 const char* description, const char* display_name)
{
    auto& reg = builder.add_uint64_register(fmt::format("{}_Register", name), std::move(getter), {});
    reg.AccessMode = genicam_gen::access_mode::RO;
    // The value changes without any write through the node map, so a cached copy would go stale.
    reg.Cachable = genicam_gen::cachable::NoCache;
    genicam_gen::Integer node{name};
    node.ToolTip = tooltip;
    node.Description = description;
    node.DisplayName = display_name;
    node.Visibility = genicam_gen::visibility::Expert;
    node.Value = genicam_gen::make_link_elem(reg);
    builder.nodes().add_node(std::move(node));
}

genicam_gen::Category stream_category(const char* name, const char* text, const char* display_name)
{
    genicam_gen::Category category{name};
    category.ToolTip = text;
    category.Description = text;
    category.DisplayName = display_name;
    category.Visibility = genicam_gen::visibility::Expert;
    return category;
}

} // namespace

// The settings callback reads the device on each call, so later changes to its settings are picked
// up. It holds a reference, as the stream itself does, so the device must outlive the stream.
device_data_stream_base::device_data_stream_base(producer_device_base& device, std::string id,
                                                 std::int32_t chunk_byte_order, std::size_t min_announced_buffers)
    : DataStreamImpl(device, std::move(id)), m_device(device), m_chunk_byte_order(chunk_byte_order),
      m_transform_state(std::make_unique<image_transform_state>(software_properties_of(device), [&device] {
          return transform_settings{device.transform_max_concurrency(), device.transform_optimization_level(),
                                    device.transform_profiler_overlay(), device.transform_profiler_log()};
      }))
{
    set_min_announced_buffers_required(min_announced_buffers);
}

// close_stream cannot be called here: the derived part is already destroyed and the function is
// pure in this class. A derived class must therefore have ended its thread before this destructor
// runs.
device_data_stream_base::~device_data_stream_base()
{
    m_device.locked_due_to_stream_open() = false;
    m_channel.reset();
}

void device_data_stream_base::build_register_map(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    // The device-only features are left out on purpose; add_DeviceInstance_genicam_items has to be
    // called separately for the device's document.
    DataStreamImpl::build_register_map(builder);
    add_DeviceDataStream_and_DeviceInstance_genicam_items(builder);
    add_DeviceDataStream_genicam_items(builder);
}

std::uint64_t device_data_stream_base::get_transmission_drop_count()
{
    // Frames dropped at the transform queue are not included; they have their own counter.
    return m_packet_loss_count;
}

Error device_data_stream_base::start_filling()
{
    // Counters and transform state are cleared before the first step that can fail, so even a
    // failed start leaves no values from the previous acquisition.
    m_packet_loss_count = 0;
    m_transform_queue_drop_count = 0;
    m_transform_state->reset();
    auto* port = m_device.get_remote_port();
    if (port == nullptr)
        return {GenTL::GC_ERR_NOT_AVAILABLE, "The device has no remote port."};
    auto channel = port->acquire_stream_channel();
    if (!channel)
        return channel.error();
    // Stored before open_stream runs, because the derived class reaches the channel through
    // channel().
    m_channel = std::move(*channel);
    if (Error opened = open_stream(); !opened.ok()) {
        // Called even though opening failed, so close_stream must cope with a partly opened
        // stream. The channel is released after it, as it may still be needed for closing.
        close_stream();
        m_channel.reset();
        return opened;
    }
    // Set before on_stream_started, so the device is already marked as locked when that hook runs;
    // the failure branch takes the mark back.
    m_device.locked_due_to_stream_open() = true;
    if (Error started = on_stream_started(); !started.ok()) {
        m_device.locked_due_to_stream_open() = false;
        close_stream();
        m_channel.reset();
        return started;
    }
    return {};
}

// The stop flags are ignored: every kind of stop closes the stream in the same way.
void device_data_stream_base::stop_filling(GenTL::ACQ_STOP_FLAGS)
{
    m_device.locked_due_to_stream_open() = false;
    close_stream();
    // The last release closes the service's channel object.
    m_channel.reset();
}

void device_data_stream_base::sync_filling()
{
    wait_for_stream_thread();
}

std::expected<std::shared_ptr<GenTL::Producer::Buffer>, Error>
device_data_stream_base::create_buffer(void* pBuffer, std::size_t iSize, void* pPrivate)
{
    return GenTL::Producer::make_trailing_chunk_data_buffer(m_chunk_byte_order, pBuffer, iSize, pPrivate);
}

bool device_data_stream_base::apply_software_transform(GenTL::Producer::Buffer& buffer, const drop_counters& counters)
{
    return apply_software_transform_props(*m_transform_state, buffer, counters);
}

void device_data_stream_base::deliver_buffer(GenTL::Producer::Buffer& buffer)
{
    // The counters are read once, before the transform, so the whole step works with one set of
    // values.
    const drop_counters counters{packet_loss_count(), transform_queue_drop_count(), lost_frame_count()};
    // The result of the command is dropped deliberately: failing to write auto values must not
    // hold back the frame.
    if (apply_software_transform(buffer, counters))
        (void)gds_ipc_interface::device_calls::send_write_auto_values_cmd(m_device.service());
    // Must come last. Once queued, the buffer can be taken by the consumer, so the transform may
    // no longer change it.
    queue_buffer_from_filling_to_output(&buffer);
}

// Asks the generic stream through its own info query instead of keeping a second count. A failed
// query gives 0, so a caller cannot tell it from a true zero.
std::uint64_t device_data_stream_base::stream_info_counter(GenTL::STREAM_INFO_CMD command)
{
    std::uint64_t value = 0;
    std::size_t size = sizeof value;
    GenTL::INFO_DATATYPE type = 0;
    if (!get_info(command, &type, &value, &size).ok())
        return 0;
    return value;
}

std::uint64_t device_data_stream_base::delivered_count()
{
    return stream_info_counter(GenTL::STREAM_INFO_NUM_DELIVERED);
}

std::uint64_t device_data_stream_base::lost_frame_count()
{
    return stream_info_counter(GenTL::STREAM_INFO_NUM_UNDERRUN);
}

void device_data_stream_base::add_DeviceDataStream_and_DeviceInstance_genicam_items(
    GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    // The category is created here, but its three counters are linked in by
    // add_DeviceInstance_genicam_items, so a device document needs both functions.
    builder.nodes().add_node(
        stream_category("StreamStatistics", "Category for stream channel statistics.", "Stream Statistics"));
    builder.add_feature_to_category("StreamStatistics", "Root");

    add_counter(
        builder, "TransformQueueDropCount",
        [this](std::uint64_t& value) {
            // The callbacks capture this, so the stream must live as long as anything that can
            // still invoke them.
            value = transform_queue_drop_count();
            return Error{};
        },
        "Count of frames dropped due to transform queue overrun.",
        "Count of frames dropped due to transform queue overrun.", "Transform Queue Drop Count");

    // Shared by every client of the device; without a block it reads false
    // and a write changes nothing.
    auto& drop_register = builder.add_bool_register(
        "DropIncompleteFrames_Register",
        [this](bool& value) {
            auto* record = software_properties_of(m_device);
            // The record is shared memory that other clients may write at the same time, hence the
            // atomic access to a plain field. Relaxed order is enough because the flag guards no
            // other data. Any non-zero value reads as true, while the setter stores exactly 1 or
            // 0.
            value = record != nullptr &&
                    std::atomic_ref<std::uint32_t>(record->drop_incomplete_frames).load(std::memory_order_relaxed) != 0;
            return Error{};
        },
        [this](bool value) {
            if (auto* record = software_properties_of(m_device))
                std::atomic_ref<std::uint32_t>(record->drop_incomplete_frames)
                    .store(value ? 1u : 0u, std::memory_order_relaxed);
            return Error{};
        });
    genicam_gen::Boolean drop{"DropIncompleteFrames"};
    drop.ToolTip = "When enabled, incomplete frames are discarded immediately.";
    drop.Description = drop.ToolTip;
    drop.DisplayName = "Drop Incomplete Frames";
    drop.Visibility = genicam_gen::visibility::Guru;
    drop.Value = genicam_gen::make_link_elem(drop_register);
    builder.nodes().add_node(std::move(drop));

    auto control = stream_category("DataStreamControl", "Data Stream Control Category", "Data Stream Control");
    // Features are added before the category is moved into the builder; afterwards the local
    // object must not be used.
    control.add_feature("TransformQueueDropCount");
    control.add_feature("DropIncompleteFrames");
    builder.nodes().add_node(std::move(control));
    builder.add_feature_to_category("DataStreamControl", "Root");
}

// An empty hook lets build_register_map call it unconditionally, and an override can extend the
// stream's document without affecting the device's.
void device_data_stream_base::add_DeviceDataStream_genicam_items(GenTL::Producer::Util::GenApiInterfaceBuilder&)
{
}

void device_data_stream_base::add_DeviceInstance_genicam_items(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    add_counter(
        builder, "StreamDeliveredFrameCount",
        [this](std::uint64_t& value) {
            value = delivered_count();
            return Error{};
        },
        "Number of delivered frames since last acquisition start.",
        "Number of delivered frames since last acquisition start. It is not reset until the stream is closed.",
        "Stream Delivered Frame Count");
    add_counter(
        builder, "StreamLostFrameCount",
        [this](std::uint64_t& value) {
            // This is the generic stream's underrun count: frames for which no input buffer was
            // free, as opposed to packet loss or transform queue drops.
            value = lost_frame_count();
            return Error{};
        },
        "Number of lost frames due to queue under run.",
        "Number of lost frames due to queue under run. This number is initialized with zero at the time the "
        "acquisition is started and incremented every time the data could not be acquired because there was no "
        "buffer in the input buffer pool. It restarts at zero with every acquisition start.",
        "Stream Lost Frame Count");
    add_counter(
        builder, "StreamPacketLossFrameCount",
        [this](std::uint64_t& value) {
            value = packet_loss_count();
            return Error{};
        },
        "Count of frames dropped due to packet loss.", "Count of frames dropped due to packet loss.",
        "Stream Packet Loss Frame Count");
    // add_counter creates the nodes but puts them in no category, so each one is linked here by
    // name; a new counter needs an entry in this list too.
    for (const char* counter : {"StreamDeliveredFrameCount", "StreamLostFrameCount", "StreamPacketLossFrameCount"})
        builder.add_feature_to_category(counter, "StreamStatistics");
}

} // namespace gds_producer
