// A consumer that asks DSStartAcquisition for a number of buffers gets that
// many from the service test build's simulated camera and then no more,
// while the camera goes on streaming; the stream then stops and starts again
// as usual, and its next acquisition without an end streams on.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "gds_gentl_producer/ipc_error_converter.h"
#include "gds_gentl_producer/lorvex_status_converter.h"
#include "gds_helper/property_store_map.h"
#include "gds_shared/service_instance_description.h"
#include "gentl_producer/DataStreamImpl.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IEvent.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/IPort.h"
#include "gentl_producer/error_conversion.h"
#include "ipc_rpc/service_id.h"
#include "support/patient_system.h"
#include "sim_service_fixture.h"
#include "v4l2drv_gentl_producer/system_instance.h"

// A namespace of its own: the suite's sources are built as one unit.
namespace v4l2drv_service_test::finite_acquisition {
namespace {

using GenTL::Producer::HandleMap;

// One byte per pixel, as the camera file's GREY format has it: 320 by 240 makes 76800. The buffers
// are allocated at this size and a delivered frame has to fill it exactly, so the camera file and
// the fixture's width and height must agree.
constexpr std::size_t k_frame_bytes = std::size_t{k_sim_width} * k_sim_height;
// The cases are chosen around this number: one frame takes less than the pool, five take it once,
// and fifty need the buffers queued again.
constexpr std::size_t k_buffers = 5;
// A bound on the waits for frames, which come within milliseconds.
constexpr std::uint64_t k_frame_wait_ms = 30000;
// The wait after the last buffer: the camera sends dozens of frames meanwhile.
constexpr std::uint64_t k_quiet_wait_ms = 300;

// The fixture's camera at 250 fps: the acquisitions are over quickly and the
// quiet wait spans many frames.
constexpr const char* k_finite_camera_file = R"({
  "cameras": [{
    "name": "cam",
    "node": "/sim/service/video0",
    "product": "Sim Camera",
    "serial": "S1",
    "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [250]}]}]
  }]
})";

// SetUp calls this before each case, but the lambda initializes a function-local static and so
// runs at the first call alone; later cases do not register the converters a second time.
void register_converters_once()
{
    static const bool registered = [] {
        GenTL::Producer::register_error_code_converter(ipc_rpc::make_ipc_error_converter());
        GenTL::Producer::register_error_code_converter(&gds_producer::lorvex_status_converter);
        return true;
    }();
    (void)registered;
}

// Turns the raw handle that an open or register call hands out into a shared pointer of the wanted
// type. The pointer shares ownership, so TearDown has to drop it; SetUp checks it before the first
// use.
template <class T>
std::shared_ptr<T> lookup(const void* handle)
{
    return HandleMap::instance().lookup_as<T>(handle);
}

struct finite_case {
    const char* name;
    std::uint64_t to_acquire;
};

const finite_case k_finite_cases[] = {{"one", 1}, {"five", 5}, {"fifty", 50}};

// googletest finds this by argument-dependent lookup and prints the case's name in messages in
// place of the bytes of the struct.
void PrintTo(const finite_case& c, std::ostream* os)
{
    *os << c.name;
}

// Holds the whole GenTL chain open with the buffers queued and the event registered, but nothing
// started, so that a test decides itself how many buffers an acquisition asks for.
class FiniteAcquisitionTest : public SimServiceTest, public testing::WithParamInterface<finite_case> {
protected:
    std::string camera_file() const override { return k_finite_camera_file; }

    void SetUp() override
    {
        SimServiceTest::SetUp();
        // A fatal failure in the base SetUp ends that function alone; without this check the steps
        // below would run against a service that did not come up.
        if (HasFatalFailure())
            return;
        register_converters_once();
        auto created = test_support::create_system_within(
            m_tl, m_settings, ipc_rpc::make_service_id(gds_shared::k_v4l2_description));
        ASSERT_TRUE(created.has_value()) << created.error().message;
        m_system = *created;
        // Updating comes before opening, since in GenTL the update builds the list in which an
        // open looks up the id. The null pointer declines the "changed" flag. The device list
        // below follows the same rule.
        ASSERT_EQ(m_system->update_interface_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
        GenTL::IF_HANDLE interface_handle = nullptr;
        ASSERT_EQ(m_system->open_interface(k_sim_adapter, &interface_handle).code, GenTL::GC_ERR_SUCCESS);
        m_interface = lookup<GenTL::Producer::IInterface>(interface_handle);
        ASSERT_TRUE(m_interface);
        ASSERT_EQ(m_interface->update_device_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
        GenTL::DEV_HANDLE device_handle = nullptr;
        const auto opened = m_interface->open_device(k_sim_device_id, GenTL::DEVICE_ACCESS_EXCLUSIVE, &device_handle);
        ASSERT_EQ(opened.code, GenTL::GC_ERR_SUCCESS) << opened.message;
        m_device = lookup<GenTL::Producer::IDevice>(device_handle);
        ASSERT_TRUE(m_device);
        GenTL::PORT_HANDLE port_handle = nullptr;
        ASSERT_EQ(m_device->get_port(&port_handle).code, GenTL::GC_ERR_SUCCESS);
        m_port = lookup<GenTL::Producer::IPort>(port_handle);
        ASSERT_TRUE(m_port);

        // The same id that the first-frames test gets from get_data_stream_id(0), built here by
        // hand from the device id.
        const std::string id = std::string(k_sim_device_id) + "/Stream0";
        GenTL::DS_HANDLE stream_handle = nullptr;
        ASSERT_EQ(m_device->open_data_stream(id.c_str(), &stream_handle).code, GenTL::GC_ERR_SUCCESS);
        m_stream = lookup<GenTL::Producer::DataStreamImpl>(stream_handle);
        ASSERT_TRUE(m_stream);
        // The handles are not kept: take_frames gets them back from the event data and queues them
        // from there.
        for (std::size_t i = 0; i < k_buffers; ++i) {
            GenTL::BUFFER_HANDLE buffer = nullptr;
            ASSERT_EQ(m_stream->alloc_and_announce_buffer(k_frame_bytes, nullptr, &buffer).code,
                      GenTL::GC_ERR_SUCCESS);
            ASSERT_EQ(m_stream->queue_buffer(buffer).code, GenTL::GC_ERR_SUCCESS);
        }
        // Registered before any start, so the event is in place when the first buffer is filled.
        GenTL::EVENT_HANDLE event_handle = nullptr;
        ASSERT_EQ(m_stream->register_event(GenTL::EVENT_NEW_BUFFER, &event_handle).code, GenTL::GC_ERR_SUCCESS);
        m_event = lookup<GenTL::Producer::IEvent>(event_handle);
        ASSERT_TRUE(m_event);
    }

    void TearDown() override
    {
        // TearDown also runs after a SetUp that stopped halfway, hence the checks. Children go
        // before parents: the stream is closed through the device, the device through the
        // interface, and the system goes last, before the fixture's own part.
        if (m_device && m_stream)
            (void)m_device->close_data_stream(*m_stream);
        m_event.reset();
        m_stream.reset();
        m_port.reset();
        if (m_interface && m_device)
            (void)m_interface->close_device(*m_device);
        m_device.reset();
        m_interface.reset();
        if (m_system)
            m_system->close();
        m_system.reset();
        SimServiceTest::TearDown();
    }

    // What a consumer does: the stream first, then the camera.
    void start(std::uint64_t to_acquire)
    {
        const auto started = m_stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, to_acquire);
        ASSERT_EQ(started.code, GenTL::GC_ERR_SUCCESS) << started.message;
        // A failed ASSERT in a helper returns from that helper alone; this macro makes the caller
        // return as well.
        ASSERT_NO_FATAL_FAILURE(write_camera_register(k_sim_start_register));
    }

    // The camera first, then the stream.
    void stop()
    {
        ASSERT_NO_FATAL_FAILURE(write_camera_register(k_sim_stop_register));
        const auto stopped = m_stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT);
        ASSERT_EQ(stopped.code, GenTL::GC_ERR_SUCCESS) << stopped.message;
    }

    void write_camera_register(std::uint64_t address)
    {
        const std::uint8_t one = 1;
        // In and out: the number of bytes to write on the way in, the number written on the way
        // out.
        std::size_t written = 1;
        const auto result = m_port->write_port(address, &one, &written);
        ASSERT_EQ(result.code, GenTL::GC_ERR_SUCCESS) << result.message;
    }

    // Takes `count` buffers as they come, each queued again at once, their
    // frame ids rising.
    void take_frames(std::uint64_t count)
    {
        // Not compared for the first frame, as an acquisition may begin at any id. Later ids must
        // rise but may skip: 3, 4, 7 passes, 4, 4 does not.
        std::uint64_t previous_id = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            GenTL::EVENT_NEW_BUFFER_DATA data{};
            std::size_t size = sizeof data;
            ASSERT_EQ(m_event->get_data(&data, &size, k_frame_wait_ms).code, GenTL::GC_ERR_SUCCESS);
            const auto frame_id = buffer_number<std::uint64_t>(data.BufferHandle, GenTL::BUFFER_INFO_FRAMEID);
            if (i > 0) {
                EXPECT_GT(frame_id, previous_id);
            }
            previous_id = frame_id;
            EXPECT_EQ(buffer_number<std::size_t>(data.BufferHandle, GenTL::BUFFER_INFO_SIZE_FILLED), k_frame_bytes);
            // With five buffers, a run of fifty would dry up after the fifth frame without this.
            // It also leaves the full pool queued at the end, which the test's quiet wait relies
            // on.
            ASSERT_EQ(m_stream->queue_buffer(data.BufferHandle).code, GenTL::GC_ERR_SUCCESS);
        }
    }

    // T has to be the type GenTL defines for the command, since its size is what get_info is
    // offered. A failed call is recorded and yields zero, and the test goes on.
    template <class T>
    T stream_number(GenTL::STREAM_INFO_CMD command)
    {
        T value{};
        std::size_t size = sizeof value;
        GenTL::INFO_DATATYPE type = 0;
        EXPECT_EQ(m_stream->get_info(command, &type, &value, &size).code, GenTL::GC_ERR_SUCCESS) << command;
        return value;
    }

    template <class T>
    T buffer_number(GenTL::BUFFER_HANDLE buffer, GenTL::BUFFER_INFO_CMD command)
    {
        T value{};
        std::size_t size = sizeof value;
        GenTL::INFO_DATATYPE type = 0;
        EXPECT_EQ(m_stream->get_buffer_info(buffer, command, &type, &value, &size).code, GenTL::GC_ERR_SUCCESS)
            << command;
        return value;
    }

    // This and the settings are declared ahead of the system, so they are destroyed after it.
    const GenTL::Producer::TransportLayerInfo m_tl{"brumo-finite", "Test Vendor", "test-model",
                                                   "1.0", "UVC", "Finite Acquisition"};
    gds_helper::property_store_map m_settings;
    std::shared_ptr<GenTL::Producer::ISystem> m_system;
    std::shared_ptr<GenTL::Producer::IInterface> m_interface;
    std::shared_ptr<GenTL::Producer::IDevice> m_device;
    std::shared_ptr<GenTL::Producer::IPort> m_port;
    std::shared_ptr<GenTL::Producer::DataStreamImpl> m_stream;
    std::shared_ptr<GenTL::Producer::IEvent> m_event;
};

TEST_P(FiniteAcquisitionTest, DeliversThatManyBuffersThenNoneUntilTheNextStart)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.to_acquire));
    ASSERT_NO_FATAL_FAILURE(take_frames(c.to_acquire));

    // Every buffer is queued again and the camera streams on; none is filled.
    GenTL::EVENT_NEW_BUFFER_DATA data{};
    std::size_t size = sizeof data;
    // At 250 fps, 300 ms span about 75 frames, so a timeout means that the stream takes no more,
    // not that the camera had nothing to send.
    EXPECT_EQ(m_event->get_data(&data, &size, k_quiet_wait_ms).code, GenTL::GC_ERR_TIMEOUT);
    EXPECT_EQ(stream_number<std::uint64_t>(GenTL::STREAM_INFO_NUM_DELIVERED), c.to_acquire);
    EXPECT_EQ(stream_number<std::size_t>(GenTL::STREAM_INFO_NUM_QUEUED), k_buffers);
    // Zero although stop has not been called: reaching the number ends the grabbing by itself.
    EXPECT_EQ(stream_number<GenTL::bool8_t>(GenTL::STREAM_INFO_IS_GRABBING), 0);
    ASSERT_NO_FATAL_FAILURE(stop());

    // The buffers still queued serve the next start, whose acquisition has
    // no end: it takes each of them more than once.
    ASSERT_NO_FATAL_FAILURE(start(GenTL::GENTL_INFINITE));
    // 11, 15 or 60 frames for the three cases, more than the finite run took, so a limit left over
    // from the first start would show as a timeout here.
    ASSERT_NO_FATAL_FAILURE(take_frames(2 * k_buffers + c.to_acquire));
    // Read before the stop, while the acquisition without an end is still running; the same query
    // after the stop has to give 0.
    EXPECT_EQ(stream_number<GenTL::bool8_t>(GenTL::STREAM_INFO_IS_GRABBING), 1);
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(stream_number<GenTL::bool8_t>(GenTL::STREAM_INFO_IS_GRABBING), 0);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, FiniteAcquisitionTest, testing::ValuesIn(k_finite_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace v4l2drv_service_test::finite_acquisition
