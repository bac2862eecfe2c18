// Frames from a simulated Mono8 camera through the service test build into
// GenTL buffers of the producer: system, interface, device and data stream
// opened as a consumer does, buffers of both kinds, the stream started
// through the remote device port, and a clean stop, revoke and close.
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gds_gentl_producer/ipc_error_converter.h"
#include "gds_gentl_producer/lorvex_status_converter.h"
#include "gds_helper/property_store_map.h"
#include "gds_service/service_instance_description.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/DataStreamImpl.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IEvent.h"
#include "gentl_producer/IPort.h"
#include "gentl_producer/error_conversion.h"
#include "ipc_rpc/service_id.h"
#include "sim_service_fixture.h"
#include "support/v4l2_sim/sim_camera.h"
#include "v4l2drv_gentl_producer/system_instance.h"

namespace v4l2drv_service_test {
namespace {

using GenTL::Producer::HandleMap;

constexpr int k_frames = 300;
constexpr std::size_t k_held_buffers = 4;
constexpr std::uint64_t k_event_wait_ms = 30000;
constexpr std::uint32_t k_mono8 = 0x01080001;
constexpr std::size_t k_frame_bytes = std::size_t{k_sim_width} * k_sim_height;

void register_converters_once()
{
    static const bool registered = [] {
        GenTL::Producer::register_error_code_converter(ipc_rpc::make_ipc_error_converter());
        GenTL::Producer::register_error_code_converter(&gds_producer::lorvex_status_converter);
        return true;
    }();
    (void)registered;
}

template <class T>
std::shared_ptr<T> lookup(const void* handle)
{
    return HandleMap::instance().lookup_as<T>(handle);
}

template <class T>
T buffer_info(GenTL::Producer::IDataStream& stream, GenTL::BUFFER_HANDLE buffer, GenTL::BUFFER_INFO_CMD command)
{
    T value{};
    std::size_t size = sizeof value;
    GenTL::INFO_DATATYPE type = 0;
    EXPECT_EQ(stream.get_buffer_info(buffer, command, &type, &value, &size).code, GenTL::GC_ERR_SUCCESS) << command;
    return value;
}

class FirstFramesTest : public SimServiceTest {
protected:
    void SetUp() override
    {
        SimServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        register_converters_once();
        auto created = v4l2drv::gentl::system_instance::create(
            m_tl, m_settings, ipc_rpc::make_service_id(gds_service::k_v4l2_description));
        ASSERT_TRUE(created.has_value()) << created.error().message;
        m_system = *created;
    }

    void TearDown() override
    {
        if (m_system)
            m_system->close();
        m_system.reset();
        SimServiceTest::TearDown();
    }

    // Both outlive the system, which refers to them.
    const GenTL::Producer::TransportLayerInfo m_tl{"brumo-first-frames", "Test Vendor", "test-model",
                                                   "1.0", "UVC", "First Frames"};
    gds_helper::property_store_map m_settings;
    std::shared_ptr<GenTL::Producer::ISystem> m_system;
};

TEST_F(FirstFramesTest, CameraFramesReachAnnouncedBuffersOfBothKinds)
{
    ASSERT_EQ(m_system->update_interface_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
    GenTL::IF_HANDLE interface_handle = nullptr;
    ASSERT_EQ(m_system->open_interface(k_sim_adapter, &interface_handle).code, GenTL::GC_ERR_SUCCESS);
    auto interface = lookup<GenTL::Producer::IInterface>(interface_handle);
    ASSERT_TRUE(interface);
    ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
    GenTL::DEV_HANDLE device_handle = nullptr;
    const auto opened = interface->open_device(k_sim_device_id, GenTL::DEVICE_ACCESS_EXCLUSIVE, &device_handle);
    ASSERT_EQ(opened.code, GenTL::GC_ERR_SUCCESS) << opened.message;
    auto device = lookup<GenTL::Producer::IDevice>(device_handle);
    ASSERT_TRUE(device);

    std::array<char, 256> stream_id{};
    std::size_t id_size = stream_id.size();
    ASSERT_EQ(device->get_data_stream_id(0, stream_id.data(), &id_size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(stream_id.data()), std::string(k_sim_device_id) + "/Stream0");
    GenTL::DS_HANDLE stream_handle = nullptr;
    ASSERT_EQ(device->open_data_stream(stream_id.data(), &stream_handle).code, GenTL::GC_ERR_SUCCESS);
    auto stream = lookup<GenTL::Producer::DataStreamImpl>(stream_handle);
    ASSERT_TRUE(stream);

    // Three buffers the producer allocates and three of the consumer's own memory.
    std::vector<std::vector<std::byte>> own_memory(3, std::vector<std::byte>(k_frame_bytes));
    std::vector<GenTL::BUFFER_HANDLE> buffers;
    for (int i = 0; i < 3; ++i) {
        GenTL::BUFFER_HANDLE buffer = nullptr;
        ASSERT_EQ(stream->alloc_and_announce_buffer(k_frame_bytes, nullptr, &buffer).code, GenTL::GC_ERR_SUCCESS);
        buffers.push_back(buffer);
    }
    for (auto& memory : own_memory) {
        GenTL::BUFFER_HANDLE buffer = nullptr;
        ASSERT_EQ(stream->announce_buffer(memory.data(), memory.size(), memory.data(), &buffer).code,
                  GenTL::GC_ERR_SUCCESS);
        buffers.push_back(buffer);
    }
    for (auto* buffer : buffers)
        ASSERT_EQ(stream->queue_buffer(buffer).code, GenTL::GC_ERR_SUCCESS);
    GenTL::EVENT_HANDLE event_handle = nullptr;
    ASSERT_EQ(stream->register_event(GenTL::EVENT_NEW_BUFFER, &event_handle).code, GenTL::GC_ERR_SUCCESS);
    auto new_buffer = lookup<GenTL::Producer::IEvent>(event_handle);
    ASSERT_TRUE(new_buffer);

    const auto started = stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE);
    ASSERT_EQ(started.code, GenTL::GC_ERR_SUCCESS) << started.message;
    GenTL::PORT_HANDLE port_handle = nullptr;
    ASSERT_EQ(device->get_port(&port_handle).code, GenTL::GC_ERR_SUCCESS);
    auto port = lookup<GenTL::Producer::IPort>(port_handle);
    ASSERT_TRUE(port);
    const std::uint8_t one = 1;
    std::size_t written = 1;
    const auto start_written = port->write_port(k_sim_start_register, &one, &written);
    ASSERT_EQ(start_written.code, GenTL::GC_ERR_SUCCESS) << start_written.message;
    EXPECT_EQ(written, 1u);

    std::uint64_t previous_id = 0;
    int from_own_memory = 0;
    std::deque<GenTL::BUFFER_HANDLE> held;
    for (int i = 0; i < k_frames; ++i) {
        SCOPED_TRACE(i);
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t size = sizeof data;
        ASSERT_EQ(new_buffer->get_data(&data, &size, k_event_wait_ms).code, GenTL::GC_ERR_SUCCESS);
        auto* buffer = data.BufferHandle;
        const auto filled = buffer_info<std::size_t>(*stream, buffer, GenTL::BUFFER_INFO_SIZE_FILLED);
        const auto frame_id = buffer_info<std::uint64_t>(*stream, buffer, GenTL::BUFFER_INFO_FRAMEID);
        ASSERT_EQ(filled, k_frame_bytes);
        EXPECT_EQ(buffer_info<std::uint64_t>(*stream, buffer, GenTL::BUFFER_INFO_PIXELFORMAT), k_mono8);
        EXPECT_EQ(buffer_info<std::size_t>(*stream, buffer, GenTL::BUFFER_INFO_WIDTH), k_sim_width);
        EXPECT_EQ(buffer_info<std::size_t>(*stream, buffer, GenTL::BUFFER_INFO_HEIGHT), k_sim_height);
        auto* base = buffer_info<void*>(*stream, buffer, GenTL::BUFFER_INFO_BASE);
        ASSERT_NE(base, nullptr);
        EXPECT_TRUE(v4l2_sim::matches_counter_pattern({static_cast<const std::byte*>(base), filled}));
        if (i > 0) {
            EXPECT_GT(frame_id, previous_id);
        }
        previous_id = frame_id;
        from_own_memory += data.pUserPointer != nullptr;
        // The input pool is a stack: holding a few buffers back makes every
        // one of them take its turn.
        held.push_back(buffer);
        if (held.size() > k_held_buffers) {
            ASSERT_EQ(stream->queue_buffer(held.front()).code, GenTL::GC_ERR_SUCCESS);
            held.pop_front();
        }
    }
    EXPECT_GT(from_own_memory, 0);
    EXPECT_LT(from_own_memory, k_frames);

    EXPECT_EQ(stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT).code, GenTL::GC_ERR_SUCCESS);
    written = 1;
    EXPECT_EQ(port->write_port(k_sim_stop_register, &one, &written).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(stream->flush_queue(GenTL::ACQ_QUEUE_ALL_DISCARD).code, GenTL::GC_ERR_SUCCESS);
    for (auto* buffer : buffers) {
        void* memory = nullptr;
        void* user = nullptr;
        EXPECT_EQ(stream->revoke_buffer(buffer, &memory, &user).code, GenTL::GC_ERR_SUCCESS);
    }
    new_buffer.reset();
    EXPECT_EQ(device->close_data_stream(*stream).code, GenTL::GC_ERR_SUCCESS);
    stream.reset();
    port.reset();
    EXPECT_EQ(interface->close_device(*device).code, GenTL::GC_ERR_SUCCESS);
    device.reset();
    interface.reset();
}

} // namespace
} // namespace v4l2drv_service_test
