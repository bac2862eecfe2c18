// How a consumer's wait for a new buffer ends when its stream ends: closed
// by the consumer (DSClose, DevClose) or lost (the camera unplugged, the
// service killed). The wait has no time-out of its own; every cause must end
// it with a GenTL error. Then the stream closed with DSClose opens again and
// streams at once. All against the service test build's simulated camera.
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gds_gentl_producer/ipc_error_converter.h"
#include "gds_gentl_producer/lorvex_status_converter.h"
#include "gds_helper/property_store_map.h"
#include "gds_shared/service_instance_description.h"
#include "gentl_producer/DataStreamImpl.h"
#include "gentl_producer/DeviceImpl.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IEvent.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/IPort.h"
#include "gentl_producer/error_conversion.h"
#include "ipc_rpc/service_id.h"
#include "sim_service_fixture.h"
#include "support/eventually.h"
#include "support/patient_system.h"
#include "v4l2drv_gentl_producer/system_instance.h"

// A namespace of its own: the suite's sources are built as one unit.
namespace v4l2drv_service_test::stream_end {
namespace {

using GenTL::Producer::HandleMap;

constexpr std::size_t k_frame_bytes = std::size_t{k_sim_width} * k_sim_height;
constexpr int k_buffers = 5;
// A bound on the waits for frames, which come within milliseconds.
constexpr std::uint64_t k_frame_wait_ms = 30000;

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

// One EventGetData with the infinite time-out on its own thread. A wait
// that does not end is killed when the test lets go of it, so that a
// failing test still ends.
class pending_wait {
public:
    explicit pending_wait(std::shared_ptr<GenTL::Producer::IEvent> event)
        : m_event(std::move(event)), m_thread([this] {
              GenTL::EVENT_NEW_BUFFER_DATA data{};
              std::size_t size = sizeof data;
              m_code = m_event->get_data(&data, &size, GenTL::GENTL_INFINITE).code;
              m_done = true;
          })
    {
    }
    pending_wait(const pending_wait&) = delete;
    pending_wait& operator=(const pending_wait&) = delete;
    ~pending_wait()
    {
        if (!m_done)
            (void)m_event->kill();
    }

    // The wait's result once it ended within the bound.
    std::optional<GenTL::GC_ERROR> result(std::chrono::milliseconds bound)
    {
        if (!test_support::eventually([this] { return m_done.load(); }, bound))
            return std::nullopt;
        return m_code.load();
    }

private:
    std::shared_ptr<GenTL::Producer::IEvent> m_event;
    std::atomic<GenTL::GC_ERROR> m_code{GenTL::GC_ERR_SUCCESS};
    std::atomic<bool> m_done{false};
    std::jthread m_thread; // last: joined first
};

class StreamEndTest : public SimServiceTest {
protected:
    void SetUp() override
    {
        SimServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        register_converters_once();
        auto created = test_support::create_system_within(
            m_tl, m_settings, ipc_rpc::make_service_id(gds_shared::k_v4l2_description));
        ASSERT_TRUE(created.has_value()) << created.error().message;
        m_system = *created;
        ASSERT_EQ(m_system->update_interface_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
        ASSERT_EQ(m_system->open_interface(k_sim_adapter, &m_interface_handle).code, GenTL::GC_ERR_SUCCESS);
        m_interface = lookup<GenTL::Producer::IInterface>(m_interface_handle);
        ASSERT_TRUE(m_interface);
        ASSERT_EQ(m_interface->update_device_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
        const auto opened = m_interface->open_device(k_sim_device_id, GenTL::DEVICE_ACCESS_EXCLUSIVE, &m_device_handle);
        ASSERT_EQ(opened.code, GenTL::GC_ERR_SUCCESS) << opened.message;
        m_device = lookup<GenTL::Producer::IDevice>(m_device_handle);
        ASSERT_TRUE(m_device);
    }

    void TearDown() override
    {
        m_event.reset();
        m_stream.reset();
        m_device.reset();
        m_interface.reset();
        if (m_system)
            m_system->close();
        m_system.reset();
        SimServiceTest::TearDown();
    }

    // Opens the stream, announces and queues buffers, registers the
    // new-buffer event and starts the acquisition; the camera itself stays
    // stopped unless `camera_on`, so that no buffer comes.
    void start_stream(bool camera_on)
    {
        const std::string id = std::string(k_sim_device_id) + "/Stream0";
        ASSERT_EQ(m_device->open_data_stream(id.c_str(), &m_stream_handle).code, GenTL::GC_ERR_SUCCESS);
        m_stream = lookup<GenTL::Producer::DataStreamImpl>(m_stream_handle);
        ASSERT_TRUE(m_stream);
        for (int i = 0; i < k_buffers; ++i) {
            GenTL::BUFFER_HANDLE buffer = nullptr;
            ASSERT_EQ(m_stream->alloc_and_announce_buffer(k_frame_bytes, nullptr, &buffer).code, GenTL::GC_ERR_SUCCESS);
            ASSERT_EQ(m_stream->queue_buffer(buffer).code, GenTL::GC_ERR_SUCCESS);
        }
        const auto registered = m_stream->register_event(GenTL::EVENT_NEW_BUFFER, &m_event_handle);
        ASSERT_EQ(registered.code, GenTL::GC_ERR_SUCCESS) << registered.message;
        m_event = lookup<GenTL::Producer::IEvent>(m_event_handle);
        ASSERT_TRUE(m_event);
        const auto started = m_stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE);
        ASSERT_EQ(started.code, GenTL::GC_ERR_SUCCESS) << started.message;
        if (camera_on)
            write_camera_register(k_sim_start_register);
    }

    void write_camera_register(std::uint64_t address)
    {
        GenTL::PORT_HANDLE port_handle = nullptr;
        ASSERT_EQ(m_device->get_port(&port_handle).code, GenTL::GC_ERR_SUCCESS);
        auto port = lookup<GenTL::Producer::IPort>(port_handle);
        ASSERT_TRUE(port);
        const std::uint8_t one = 1;
        std::size_t written = 1;
        const auto result = port->write_port(address, &one, &written);
        ASSERT_EQ(result.code, GenTL::GC_ERR_SUCCESS) << result.message;
    }

    const GenTL::Producer::TransportLayerInfo m_tl{"brumo-stream-end", "Test Vendor", "test-model",
                                                   "1.0", "UVC", "Stream End"};
    gds_helper::property_store_map m_settings;
    std::shared_ptr<GenTL::Producer::ISystem> m_system;
    GenTL::IF_HANDLE m_interface_handle = nullptr;
    std::shared_ptr<GenTL::Producer::IInterface> m_interface;
    GenTL::DEV_HANDLE m_device_handle = nullptr;
    std::shared_ptr<GenTL::Producer::IDevice> m_device;
    GenTL::DS_HANDLE m_stream_handle = nullptr;
    std::shared_ptr<GenTL::Producer::DataStreamImpl> m_stream;
    GenTL::EVENT_HANDLE m_event_handle = nullptr;
    std::shared_ptr<GenTL::Producer::IEvent> m_event;
};

enum class stream_end { stream_closed, device_closed, interface_closed, camera_unplugged, service_killed };

struct stream_end_case {
    const char* name;
    stream_end cause;
    GenTL::GC_ERROR wait_result;
};

const stream_end_case k_stream_end_cases[] = {
    {"stream_closed", stream_end::stream_closed, GenTL::GC_ERR_ABORT},
    {"device_closed", stream_end::device_closed, GenTL::GC_ERR_ABORT},
    {"interface_closed", stream_end::interface_closed, GenTL::GC_ERR_ABORT},
    {"camera_unplugged", stream_end::camera_unplugged, GenTL::Producer::DeviceImpl::k_device_lost},
    {"service_killed", stream_end::service_killed, GenTL::Producer::DeviceImpl::k_device_lost},
};

void PrintTo(const stream_end_case& c, std::ostream* os)
{
    *os << c.name;
}

class StreamEndWait : public StreamEndTest, public testing::WithParamInterface<stream_end_case> {};

TEST_P(StreamEndWait, InfiniteWaitEndsWithAnError)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_stream(false));
    pending_wait wait(m_event);
    switch (c.cause) {
    case stream_end::stream_closed:
        EXPECT_EQ(m_device->close_data_stream(*m_stream).code, GenTL::GC_ERR_SUCCESS);
        break;
    case stream_end::device_closed:
        EXPECT_EQ(m_interface->close_device(*m_device).code, GenTL::GC_ERR_SUCCESS);
        break;
    case stream_end::interface_closed:
        // What IFClose does: the interface closes its devices and their
        // streams, then leaves its system.
        m_interface->close();
        EXPECT_EQ(m_system->close_interface(*m_interface).code, GenTL::GC_ERR_SUCCESS);
        EXPECT_FALSE(lookup<GenTL::Producer::IInterface>(m_interface_handle));
        break;
    case stream_end::camera_unplugged:
        control("unplug cam");
        break;
    case stream_end::service_killed:
        m_program->signal(SIGKILL);
        break;
    }
    const auto result = wait.result(test_support::k_process_wait);
    ASSERT_TRUE(result.has_value()) << "the wait did not end";
    EXPECT_EQ(*result, c.wait_result);
    // The event is gone with a closed stream; a lost stream refuses to start.
    if (c.wait_result == GenTL::GC_ERR_ABORT) {
        EXPECT_FALSE(lookup<GenTL::Producer::IEvent>(m_event_handle));
        EXPECT_FALSE(lookup<GenTL::Producer::DataStreamImpl>(m_stream_handle));
        return;
    }
    EXPECT_EQ(m_stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_KILL).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(m_stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE).code,
              GenTL::Producer::DeviceImpl::k_device_lost);
    // A wait begun after the loss ends at once.
    pending_wait later(m_event);
    const auto later_result = later.result(test_support::k_process_wait);
    ASSERT_TRUE(later_result.has_value());
    EXPECT_EQ(*later_result, GenTL::Producer::DeviceImpl::k_device_lost);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamEndWait, testing::ValuesIn(k_stream_end_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamEndTest, ClosedStreamOpensAgainAndStreams)
{
    ASSERT_NO_FATAL_FAILURE(start_stream(true));
    GenTL::EVENT_NEW_BUFFER_DATA data{};
    std::size_t size = sizeof data;
    ASSERT_EQ(m_event->get_data(&data, &size, k_frame_wait_ms).code, GenTL::GC_ERR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(write_camera_register(k_sim_stop_register));
    const auto closed_stream = m_stream_handle;
    const auto closed_event = m_event_handle;
    EXPECT_EQ(m_device->close_data_stream(*m_stream).code, GenTL::GC_ERR_SUCCESS);
    // The closed stream's buffers and handles are gone.
    EXPECT_FALSE(lookup<GenTL::Producer::DataStreamImpl>(closed_stream));
    EXPECT_FALSE(lookup<GenTL::Producer::IEvent>(closed_event));
    std::size_t announced = 0;
    std::size_t announced_size = sizeof announced;
    GenTL::INFO_DATATYPE type = 0;
    EXPECT_EQ(m_stream->get_info(GenTL::STREAM_INFO_NUM_ANNOUNCED, &type, &announced, &announced_size).code,
              GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(announced, 0u);
    m_event.reset();
    m_stream.reset();

    ASSERT_NO_FATAL_FAILURE(start_stream(true));
    for (int i = 0; i < 3; ++i) {
        size = sizeof data;
        ASSERT_EQ(m_event->get_data(&data, &size, k_frame_wait_ms).code, GenTL::GC_ERR_SUCCESS) << i;
        EXPECT_EQ(m_stream->queue_buffer(data.BufferHandle).code, GenTL::GC_ERR_SUCCESS);
    }
    EXPECT_EQ(m_stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT).code, GenTL::GC_ERR_SUCCESS);
    write_camera_register(k_sim_stop_register);
}

// The fixture's camera at 120 fps: frames keep coming while a stop closes
// the stream, so the producer's stream thread is often still copying one.
constexpr const char* k_cycling_camera_file = R"({
  "cameras": [{
    "name": "cam",
    "node": "/sim/service/video0",
    "product": "Sim Camera",
    "serial": "S1",
    "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [120]}]}],
    "controls": [{"id": 9963776, "name": "Brightness", "min": 0, "max": 255, "default": 128}]
  }]
})";

class StartStopCyclesTest : public StreamEndTest {
protected:
    std::string camera_file() const override { return k_cycling_camera_file; }
    // Info level, each line written at once: the service's default writes
    // nothing below critical.
    std::vector<std::string> extra_arguments() const override
    {
        const auto settings = write_file("log-levels.json", R"({"log_level": 2, "log_flush_level": 2})");
        return {"--prop-init-file", settings.string()};
    }
};

// Lines of the service's log at error level or above.
std::vector<std::string> error_lines(const std::string& log)
{
    std::vector<std::string> found;
    std::size_t begin = 0;
    while (begin < log.size()) {
        const auto end = std::min(log.find('\n', begin), log.size());
        const auto line = log.substr(begin, end - begin);
        if (line.find("[  error]") != std::string::npos || line.find("[critical]") != std::string::npos)
            found.push_back(line);
        begin = end + 1;
    }
    return found;
}

// A stop while frames come is ordinary; the slot the stream thread gives
// back after the close is no error of anyone's.
TEST_F(StartStopCyclesTest, StopsWhileFramesComeLogNoError)
{
    constexpr int k_cycles = 120;
    constexpr auto k_frame_period = std::chrono::microseconds(1'000'000 / 120);
    ASSERT_NO_FATAL_FAILURE(start_stream(true));
    // Only the stops are under test, not how the clients connected.
    const auto earlier = error_lines(log_text()).size();
    for (int cycle = 0; cycle < k_cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle > 0) {
            ASSERT_EQ(m_stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE).code,
                      GenTL::GC_ERR_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(write_camera_register(k_sim_start_register));
        }
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t size = sizeof data;
        ASSERT_EQ(m_event->get_data(&data, &size, k_frame_wait_ms).code, GenTL::GC_ERR_SUCCESS);
        ASSERT_EQ(m_stream->queue_buffer(data.BufferHandle).code, GenTL::GC_ERR_SUCCESS);
        // Not a wait for anything: each stop comes at another point of the
        // frame period, so that some meet the stream thread amid a frame.
        std::this_thread::sleep_for(2 * k_frame_period * cycle / k_cycles);
        ASSERT_EQ(m_stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT).code, GenTL::GC_ERR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(write_camera_register(k_sim_stop_register));
        ASSERT_EQ(m_stream->flush_queue(GenTL::ACQ_QUEUE_ALL_TO_INPUT).code, GenTL::GC_ERR_SUCCESS);
    }
    ASSERT_EQ(stop_program(), 0);
    auto errors = error_lines(log_text());
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, errors.size())));
    EXPECT_EQ(errors, std::vector<std::string>{});
}

} // namespace
} // namespace v4l2drv_service_test::stream_end
