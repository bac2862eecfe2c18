// Frames from a simulated Mono8 camera through the service test build into
// GenTL buffers of the producer: system, interface, device and data stream
// opened as a consumer does, buffers of both kinds, the stream started
// through the remote device port, and a clean stop, revoke and close.
// Then a tinted Bayer camera whose white balance and exposure the
// producer's software auto functions regulate through the service.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_gentl_producer/ipc_error_converter.h"
#include "gds_gentl_producer/lorvex_status_converter.h"
#include "gds_helper/property_store_map.h"
#include "gds_helper/shared_object_access.h"
#include "gds_shared/service_instance_description.h"
#include "gds_shared/shm_software_properties.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/DataStreamImpl.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IEvent.h"
#include "gentl_producer/IPort.h"
#include "gentl_producer/error_conversion.h"
#include "genicam_parser/idevice_port.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/iport.h"
#include "ipc_rpc/service_id.h"
#include "sim_service_fixture.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/patient_system.h"
#include "support/v4l2_sim/sim_camera.h"
#include "v4l2drv_gentl_producer/system_instance.h"

namespace v4l2drv_service_test {
namespace {

using GenTL::Producer::HandleMap;

// Ten rounds of the six buffers: enough for buffers of both kinds to be
// filled, handed out and queued again many times.
constexpr int k_frames = 60;
// Four of the six announced buffers stay with the test between two rounds, which leaves two for
// the camera to fill.
constexpr std::size_t k_held_buffers = 4;
// A bound for a single wait, not for the whole run; a frame that is there sooner ends the wait at
// once.
constexpr std::uint64_t k_event_wait_ms = 30000;
// What BUFFER_INFO_PIXELFORMAT has to report for the GREY format of the camera file.
constexpr std::uint32_t k_mono8 = 0x01080001;
// One byte per pixel, 320 by 240 giving 76800. The Bayer tests use it too, as a raw 8-bit Bayer
// frame also has one byte per site.
constexpr std::size_t k_frame_bytes = std::size_t{k_sim_width} * k_sim_height;

// Runs its lambda once per process, as the initializer of a function-local static, however many
// fixtures call it from SetUp.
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

// T has to match the type GenTL defines for the command, up to a pointer type for
// BUFFER_INFO_BASE. A failed query is recorded without ending the test and yields zero or null,
// which callers then meet as a wrong size or a null base.
template <class T>
T buffer_info(GenTL::Producer::IDataStream& stream, GenTL::BUFFER_HANDLE buffer, GenTL::BUFFER_INFO_CMD command)
{
    T value{};
    std::size_t size = sizeof value;
    GenTL::INFO_DATATYPE type = 0;
    EXPECT_EQ(stream.get_buffer_info(buffer, command, &type, &value, &size).code, GenTL::GC_ERR_SUCCESS) << command;
    return value;
}

// The fixture's camera at a rate well above the usual 30 fps: nothing here
// depends on the rate, and the frames come without a wait between them.
constexpr const char* k_fast_camera_file = R"({
  "cameras": [{
    "name": "cam",
    "node": "/sim/service/video0",
    "product": "Sim Camera",
    "serial": "S1",
    "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [250]}]}],
    "controls": [{"id": 9963776, "name": "Brightness", "min": 0, "max": 255, "default": 128}]
  }]
})";

// Brings up the service and a producer system and stops there; a test or a derived fixture opens
// interface, device and stream. Derived fixtures swap the camera by overriding camera_file.
class FirstFramesTest : public SimServiceTest {
protected:
    std::string camera_file() const override { return k_fast_camera_file; }

    void SetUp() override
    {
        SimServiceTest::SetUp();
        // The base SetUp may have failed fatally and returned; its failure does not end this
        // function by itself.
        if (HasFatalFailure())
            return;
        register_converters_once();
        auto created = test_support::create_system_within(
            m_tl, m_settings, ipc_rpc::make_service_id(gds_shared::k_v4l2_description));
        ASSERT_TRUE(created.has_value()) << created.error().message;
        m_system = *created;
    }

    void TearDown() override
    {
        // The system is empty when SetUp ended early. It is closed and dropped before the
        // fixture's own TearDown, so the producer goes before the environment it was created in.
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

// Walks the whole life of a stream by hand, without helper methods, so that each return code is
// checked on the way up and on the way down. The loop in the middle checks size, format,
// dimensions, content and order of each delivered frame.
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
    // In and out: the capacity of the array going in, the length of the id coming back.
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
    // The memory's own address doubles as the user pointer. The buffers above pass null there, so
    // the frame loop can tell the two kinds apart by pUserPointer. own_memory must not be resized
    // or destroyed while these buffers are announced.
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

    // The stream starts before the camera is told to send, so the first frames already find a
    // running acquisition with queued buffers.
    const auto started = stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE);
    ASSERT_EQ(started.code, GenTL::GC_ERR_SUCCESS) << started.message;
    GenTL::PORT_HANDLE port_handle = nullptr;
    ASSERT_EQ(device->get_port(&port_handle).code, GenTL::GC_ERR_SUCCESS);
    auto port = lookup<GenTL::Producer::IPort>(port_handle);
    ASSERT_TRUE(port);
    const std::uint8_t one = 1;
    // Carries the length into write_port and the number of bytes written out of it, which is why
    // it is set again before the stop register is written.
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
        // Fatal, because the pattern check below reads this many bytes from the buffer's base.
        ASSERT_EQ(filled, k_frame_bytes);
        EXPECT_EQ(buffer_info<std::uint64_t>(*stream, buffer, GenTL::BUFFER_INFO_PIXELFORMAT), k_mono8);
        EXPECT_EQ(buffer_info<std::size_t>(*stream, buffer, GenTL::BUFFER_INFO_WIDTH), k_sim_width);
        EXPECT_EQ(buffer_info<std::size_t>(*stream, buffer, GenTL::BUFFER_INFO_HEIGHT), k_sim_height);
        auto* base = buffer_info<void*>(*stream, buffer, GenTL::BUFFER_INFO_BASE);
        ASSERT_NE(base, nullptr);
        // Checks the bytes themselves: size and format alone would also pass for a buffer that was
        // never written.
        EXPECT_TRUE(v4l2_sim::matches_counter_pattern({static_cast<const std::byte*>(base), filled}));
        if (i > 0) {
            EXPECT_GT(frame_id, previous_id);
        }
        previous_id = frame_id;
        // The comparison counts as 0 or 1, so this sums up the frames that landed in the test's
        // own memory.
        from_own_memory += data.pUserPointer != nullptr;
        // The input pool is a stack: holding a few buffers back makes every
        // one of them take its turn.
        held.push_back(buffer);
        // The fifth frame makes five held buffers, so the oldest goes back and four remain; from
        // then on each round returns one. Buffers go back in the order they came.
        if (held.size() > k_held_buffers) {
            ASSERT_EQ(stream->queue_buffer(held.front()).code, GenTL::GC_ERR_SUCCESS);
            held.pop_front();
        }
    }
    // More than none and fewer than all sixty: both kinds of buffer took part.
    EXPECT_GT(from_own_memory, 0);
    EXPECT_LT(from_own_memory, k_frames);

    EXPECT_EQ(stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT).code, GenTL::GC_ERR_SUCCESS);
    written = 1;
    EXPECT_EQ(port->write_port(k_sim_stop_register, &one, &written).code, GenTL::GC_ERR_SUCCESS);
    // The flush comes before the revokes, since GenTL does not allow a buffer to be revoked while
    // it sits in a queue. The buffers in `held` are in no queue and need no flush.
    EXPECT_EQ(stream->flush_queue(GenTL::ACQ_QUEUE_ALL_DISCARD).code, GenTL::GC_ERR_SUCCESS);
    for (auto* buffer : buffers) {
        // Outputs that revoke_buffer fills with the buffer's memory and user pointer; the test has
        // no use for them, as own_memory frees itself.
        void* memory = nullptr;
        void* user = nullptr;
        EXPECT_EQ(stream->revoke_buffer(buffer, &memory, &user).code, GenTL::GC_ERR_SUCCESS);
    }
    // From here on each object is let go before its parent is closed: the event before the stream,
    // stream and port before the device, the device before the interface.
    new_buffer.reset();
    EXPECT_EQ(device->close_data_stream(*stream).code, GenTL::GC_ERR_SUCCESS);
    stream.reset();
    port.reset();
    EXPECT_EQ(interface->close_device(*device).code, GenTL::GC_ERR_SUCCESS);
    device.reset();
    interface.reset();
}

// --- Software auto functions on a tinted Bayer camera -------------------------

constexpr std::uint32_t k_bayer_rg8 = 0x01080009;
// The pattern gives red sites 60, green 120 and blue 30, the means the tests below compare with.
// The exposure default of 50 lies far below the maximum of 5000, which leaves the regulator room
// to raise it.
constexpr const char* k_tinted_camera_file = R"({
  "cameras": [{
    "name": "cam",
    "node": "/sim/service/video0",
    "product": "Sim Camera",
    "serial": "S1",
    "formats": [{"fourcc": "RGGB", "sizes": [{"width": 320, "height": 240, "fps": [120]}]}],
    "controls": [{"id": 10094850, "name": "Exposure Time, Absolute", "min": 1, "max": 5000, "default": 50}],
    "pattern": "tinted_bayer"
  }]
})";

// The remote device's node map reaches the camera through the GenTL port,
// as a consumer's GenApi does.
class gentl_device_port final : public GenICam::IDevicePort {
public:
    // Keeps a reference and owns nothing: the port must outlive this object, and this object the
    // document that is bound to it.
    explicit gentl_device_port(GenTL::Producer::IPort& port) : m_port(port) {}

    // The count the port reports is returned, which may differ from the length asked for. A
    // failure of any kind becomes io_error, so the GenTL code does not reach the node map.
    GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                        std::uint32_t) override
    {
        std::size_t size = length;
        const auto result = m_port.read_port(address, buffer, &size);
        if (!result.ok())
            return std::unexpected(std::make_error_code(std::errc::io_error));
        return size;
    }

    // An empty error code means success, the opposite sense of a bool; that is why callers of the
    // node map check with ASSERT_FALSE.
    std::error_code write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t) override
    {
        std::size_t size = length;
        return m_port.write_port(address, data, &size).ok() ? std::error_code{}
                                                             : std::make_error_code(std::errc::io_error);
    }

private:
    GenTL::Producer::IPort& m_port;
};

// The document a "local:" URL of the port names, read from the port.
std::string remote_document_text(GenTL::Producer::IPort& port)
{
    // The URL has the form name;address;size with both numbers in hexadecimal and perhaps a query
    // behind. For "local:cam.xml;10000;2A00?SchemaVersion=1.1.0" the function reads 0x2A00 = 10752
    // bytes at 0x10000 = 65536. A failed port call or a URL without two semicolons gives an empty
    // text.
    std::array<char, 512> url{};
    std::size_t url_size = url.size();
    GenTL::INFO_DATATYPE type = 0;
    if (!port.get_port_url_info(0, GenTL::URL_INFO_URL, &type, url.data(), &url_size).ok())
        return {};
    std::string text(url.data());
    // Without a '?' find returns npos, and substr then keeps the whole text.
    text = text.substr(0, text.find('?'));
    // Searched from the end, so the file name in front need not be looked at. Both positions are
    // checked below before either is used.
    const auto size_at = text.rfind(';');
    const auto address_at = text.rfind(';', size_at - 1);
    if (size_at == std::string::npos || address_at == std::string::npos)
        return {};
    // Base 16 is given explicitly, as the URL's numbers carry no 0x prefix and "10000" would
    // otherwise be read as decimal.
    const auto address = std::stoull(text.substr(address_at + 1, size_at - address_at - 1), nullptr, 16);
    std::string document(std::stoull(text.substr(size_at + 1), nullptr, 16), '\0');
    std::size_t length = document.size();
    if (!port.read_port(address, document.data(), &length).ok())
        return {};
    // Cuts the text to the bytes that were read, so no zero bytes trail the document if the port
    // returns fewer.
    document.resize(length);
    return document;
}

// Means of the red, green and blue sites of an 8-bit "RGGB" frame.
struct bayer_means {
    double red = 0;
    double green = 0;
    double blue = 0;
};

// Expects rows packed without padding and an even width and height, so that a quarter of the
// pixels are red, a quarter blue and half green.
bayer_means means_of_rggb(const std::uint8_t* pixels, std::size_t width, std::size_t height)
{
    double sums[3] = {};
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // Even rows run red, green and odd rows green, blue. So (x 2, y 0) is red, (3, 0) and
            // (2, 1) are green and (3, 1) is blue.
            const int site = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
            sums[site] += pixels[y * width + x];
        }
    }
    // For 320 by 240 that is 19200 red and 19200 blue sites and 38400 green ones, hence the factor
    // 2 for green below.
    const double sites = double(width * height) / 4;
    return {sums[0] / sites, sums[1] / (2 * sites), sums[2] / sites};
}

// Adds what a consumer of the auto functions needs: a node map bound to the device's port, and a
// stream whose buffers circulate. The auto functions are reached through features of the node map,
// their effect is read from frames or from features again. Opening and closing are separate steps,
// so a test can open the device twice.
class TintedBayerFramesTest : public FirstFramesTest {
protected:
    std::string camera_file() const override { return k_tinted_camera_file; }

    void TearDown() override
    {
        // Harmless after a test that has closed the device itself, as close_device leaves its
        // members empty. The interface is dropped before the base class closes the system it came
        // from.
        close_device();
        m_interface.reset();
        FirstFramesTest::TearDown();
    }

    // Stream, node map and device closed as a consumer closes them; the
    // interface stays open.
    void close_device()
    {
        // Also runs after an open_acquiring that failed halfway, so results are ignored and
        // missing objects skipped. The order is fixed: stop, flush, then revoke, since a queued
        // buffer cannot be revoked, and the event goes before its stream.
        if (m_stream) {
            m_stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT);
            m_stream->flush_queue(GenTL::ACQ_QUEUE_ALL_DISCARD);
            for (auto* buffer : m_buffers) {
                void* memory = nullptr;
                void* user = nullptr;
                m_stream->revoke_buffer(buffer, &memory, &user);
            }
            m_new_buffer.reset();
            m_device->close_data_stream(*m_stream);
        }
        m_stream.reset();
        // The document is bound to the device port, which in turn refers to m_port; they are
        // released in that order so that none is left with a dangling reference.
        m_document.reset();
        m_device_port.reset();
        m_port.reset();
        if (m_interface && m_device)
            m_interface->close_device(*m_device);
        m_device.reset();
        // The handles belong to the closed stream; kept, they would be revoked on the next stream
        // after another open.
        m_buffers.clear();
    }

    // Device, remote node map, data stream with its buffers queued; the
    // camera streams afterwards.
    void open_and_start()
    {
        ASSERT_NO_FATAL_FAILURE(open_acquiring());
        ASSERT_NO_FATAL_FAILURE(start_camera());
    }

    // As open_and_start, with the camera not yet streaming: no frame has
    // reached an automatic function.
    void open_acquiring()
    {
        // After close_device the interface is still open, so a second open of the device goes on
        // from here instead of opening the interface twice.
        if (!m_interface) {
            ASSERT_EQ(m_system->update_interface_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
            GenTL::IF_HANDLE interface_handle = nullptr;
            ASSERT_EQ(m_system->open_interface(k_sim_adapter, &interface_handle).code, GenTL::GC_ERR_SUCCESS);
            m_interface = lookup<GenTL::Producer::IInterface>(interface_handle);
            ASSERT_TRUE(m_interface);
        }
        // Done on each open, also the second one, so that the device is looked up in a current
        // list.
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
        // The node map is built from the description the device itself offers through its port, so
        // features are found by name and their addresses need not be known here.
        m_document = GenICam::create_genicam_doc(remote_document_text(*m_port), 0);
        ASSERT_TRUE(m_document);
        GenICam::IPort* remote = nullptr;
        // The walk has no early exit; the check of `remote` keeps the first Port node found and
        // passes over later ones.
        m_document->for_each_node([&](GenICam::INode* node) {
            if (!remote && node->node_type() == GenICam::NodeType_t::Port)
                remote = dynamic_cast<GenICam::IPort*>(node);
        });
        ASSERT_NE(remote, nullptr);
        // Must be bound before the first feature access, since the nodes read and write registers
        // through this object.
        m_device_port = std::make_unique<gentl_device_port>(*m_port);
        ASSERT_FALSE(remote->bind(m_device_port.get(), 0));

        std::array<char, 256> stream_id{};
        std::size_t id_size = stream_id.size();
        ASSERT_EQ(m_device->get_data_stream_id(0, stream_id.data(), &id_size).code, GenTL::GC_ERR_SUCCESS);
        GenTL::DS_HANDLE stream_handle = nullptr;
        ASSERT_EQ(m_device->open_data_stream(stream_id.data(), &stream_handle).code, GenTL::GC_ERR_SUCCESS);
        m_stream = lookup<GenTL::Producer::DataStreamImpl>(stream_handle);
        ASSERT_TRUE(m_stream);
        // Six buffers from the producer, queued at once. The handles are kept because close_device
        // revokes them one by one.
        for (int i = 0; i < 6; ++i) {
            GenTL::BUFFER_HANDLE buffer = nullptr;
            ASSERT_EQ(m_stream->alloc_and_announce_buffer(k_frame_bytes, nullptr, &buffer).code,
                      GenTL::GC_ERR_SUCCESS);
            m_buffers.push_back(buffer);
            ASSERT_EQ(m_stream->queue_buffer(buffer).code, GenTL::GC_ERR_SUCCESS);
        }
        GenTL::EVENT_HANDLE event_handle = nullptr;
        ASSERT_EQ(m_stream->register_event(GenTL::EVENT_NEW_BUFFER, &event_handle).code, GenTL::GC_ERR_SUCCESS);
        m_new_buffer = lookup<GenTL::Producer::IEvent>(event_handle);
        ASSERT_TRUE(m_new_buffer);
        ASSERT_EQ(m_stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE).code,
                  GenTL::GC_ERR_SUCCESS);
    }

    // Separate from open_acquiring so that a test can read or set features while no frame has been
    // sent yet.
    void start_camera()
    {
        const std::uint8_t one = 1;
        std::size_t written = 1;
        ASSERT_EQ(m_port->write_port(k_sim_start_register, &one, &written).code, GenTL::GC_ERR_SUCCESS);
    }

    // Entries are looked up by name, and a missing feature or entry fails with that name in the
    // message. Wrap the call in ASSERT_NO_FATAL_FAILURE: a failure ends this helper, not the test.
    void select(const char* feature, const char* entry)
    {
        auto* node = dynamic_cast<GenICam::IEnumeration*>(m_document->find_node(feature));
        ASSERT_NE(node, nullptr) << feature;
        ASSERT_NE(node->find_entry(entry), nullptr) << feature << " " << entry;
        ASSERT_FALSE(node->set_selected_entry(node->find_entry(entry), GenICam::op_flags::none)) << feature;
    }

    // The value changes without a write through this node map, as the auto function drives the
    // exposure, so a cached value could be stale and the read goes to the device. A missing node
    // or a failed read gives nullopt.
    std::optional<double> exposure_time()
    {
        auto* node = dynamic_cast<GenICam::IFloat*>(m_document->find_node("ExposureTime"));
        if (!node)
            return std::nullopt;
        const auto value = node->get_val(GenICam::op_flags::bypass_cache);
        return value ? std::optional<double>(*value) : std::nullopt;
    }

    // The means of the next delivered frame, which goes back to the queue.
    std::optional<bayer_means> next_frame_means()
    {
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t size = sizeof data;
        // No buffer was handed out in this case, so there is none to queue again.
        if (m_new_buffer->get_data(&data, &size, k_event_wait_ms).code != GenTL::GC_ERR_SUCCESS)
            return std::nullopt;
        auto* buffer = data.BufferHandle;
        std::optional<bayer_means> means;
        // Means are taken just from a full frame in the expected Bayer format. Another frame gives
        // nullopt, but its buffer still goes back below, so the stream does not run out of
        // buffers.
        if (buffer_info<std::size_t>(*m_stream, buffer, GenTL::BUFFER_INFO_SIZE_FILLED) == k_frame_bytes
            && buffer_info<std::uint64_t>(*m_stream, buffer, GenTL::BUFFER_INFO_PIXELFORMAT) == k_bayer_rg8) {
            auto* base = buffer_info<const std::uint8_t*>(*m_stream, buffer, GenTL::BUFFER_INFO_BASE);
            if (base)
                means = means_of_rggb(base, k_sim_width, k_sim_height);
        }
        // After the means, not before: once queued, the buffer may be filled anew while it is
        // being read.
        EXPECT_EQ(m_stream->queue_buffer(buffer).code, GenTL::GC_ERR_SUCCESS);
        return means;
    }

    // Declared from parent to child. Members are destroyed in reverse, so even without
    // close_device the document would go before the device port, and that before the port.
    std::shared_ptr<GenTL::Producer::IInterface> m_interface;
    std::shared_ptr<GenTL::Producer::IDevice> m_device;
    std::shared_ptr<GenTL::Producer::IPort> m_port;
    std::unique_ptr<gentl_device_port> m_device_port;
    std::unique_ptr<GenICam::IGenICamDoc> m_document;
    std::shared_ptr<GenTL::Producer::DataStreamImpl> m_stream;
    std::vector<GenTL::BUFFER_HANDLE> m_buffers;
    std::shared_ptr<GenTL::Producer::IEvent> m_new_buffer;
};

// Works in two phases: first the raw tint has to arrive with the balance off, then Continuous has
// to bring the channels together. Without the first phase, equal channels at the end could not be
// put down to the auto function.
TEST_F(TintedBayerFramesTest, ContinuousWhiteBalanceBalancesTheDeliveredFrames)
{
    ASSERT_NO_FATAL_FAILURE(open_and_start());
    // Continuous is the camera's default: switch it off with unit ratios
    // first, so that the camera's tint reaches the consumer unchanged.
    ASSERT_NO_FATAL_FAILURE(select("BalanceWhiteAuto", "Off"));
    // BalanceRatio is one feature for three channels; the selector decides which of them the next
    // write reaches, so it is set before each write.
    for (const char* channel : {"Red", "Green", "Blue"}) {
        ASSERT_NO_FATAL_FAILURE(select("BalanceRatioSelector", channel));
        auto* ratio = dynamic_cast<GenICam::IFloat*>(m_document->find_node("BalanceRatio"));
        ASSERT_NE(ratio, nullptr);
        ASSERT_FALSE(ratio->set_val(1.0, GenICam::op_flags::none)) << channel;
    }
    // Kept outside the lambdas so that a failure message can show the last means seen.
    bayer_means last;
    const auto take_frame = [&] {
        const auto means = next_frame_means();
        if (means)
            last = *means;
        return means.has_value();
    };
    // Frames from before the switch may still arrive with other ratios, hence the repeated tries.
    // Exact comparison works here: sums of 8-bit values are exact in a double, and 1152000 / 19200
    // is exactly 60.
    EXPECT_TRUE(test_support::eventually(
        [&] { return take_frame() && last.red == 60.0 && last.green == 120.0 && last.blue == 30.0; },
        test_support::k_process_wait))
        << "red " << last.red << " green " << last.green << " blue " << last.blue;

    ASSERT_NO_FATAL_FAILURE(select("BalanceWhiteAuto", "Continuous"));
    const bool balanced = test_support::eventually(
        [&] {
            // Within 3 grey levels of green: 118, 120, 122 passes, 116, 120, 122 does not. The
            // regulator approaches balance and need not hit it exactly.
            return take_frame() && std::abs(last.red - last.green) <= 3.0 && std::abs(last.blue - last.green) <= 3.0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(balanced) << "red " << last.red << " green " << last.green << " blue " << last.blue;
}

TEST_F(TintedBayerFramesTest, ContinuousExposureMovesTheCameraExposureControl)
{
    // Read before the first frame: ExposureAuto is Continuous from the
    // start, and a frame may move the exposure before any later read.
    ASSERT_NO_FATAL_FAILURE(open_acquiring());
    const auto start = exposure_time();
    // Fatal, since the value is dereferenced from here on and is the mark that later reads are
    // compared with.
    ASSERT_TRUE(start.has_value());
    EXPECT_DOUBLE_EQ(*start, 5000.0); // the control's default of 50 in 100 us units
    // Selects the mode explicitly, so the test does not hang on the default; no frame has been
    // seen by then.
    ASSERT_NO_FATAL_FAILURE(select("ExposureAuto", "Continuous"));
    ASSERT_NO_FATAL_FAILURE(start_camera());
    // The frames are too dark for the regulator: it asks for more light.
    double now = *start;
    const bool moved = test_support::eventually(
        [&] {
            // Each try takes a frame and queues its buffer again, so frames keep flowing to the
            // regulator while the exposure is polled.
            if (!next_frame_means())
                return false;
            // A failed read counts as no movement and leads to another try.
            now = exposure_time().value_or(*start);
            return now > *start;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(moved) << "exposure time stays at " << now;
}

// The tinted camera with a focus control: V4L2's absolute focus, 0 to 1023.
constexpr const char* k_focus_camera_file = R"({
  "cameras": [{
    "name": "cam",
    "node": "/sim/service/video0",
    "product": "Sim Camera",
    "serial": "S1",
    "formats": [{"fourcc": "RGGB", "sizes": [{"width": 320, "height": 240, "fps": [120]}]}],
    "controls": [{"id": 10094850, "name": "Exposure Time, Absolute", "min": 1, "max": 5000, "default": 50},
                 {"id": 10094858, "name": "Focus, Absolute", "min": 0, "max": 1023, "default": 500}],
    "pattern": "tinted_bayer"
  }]
})";

// Differs from its base in the camera alone: with the focus control present, the tests can use the
// Focus and FocusAuto features.
class FocusSearchFramesTest : public TintedBayerFramesTest {
protected:
    std::string camera_file() const override { return k_focus_camera_file; }
};

// FocusAuto Off ends a running search at once: the Focus a client writes
// then stands, while ExposureAuto (Continuous, the camera's default) keeps
// the producer's auto passes going on every frame.
TEST_F(FocusSearchFramesTest, FocusWrittenAfterOffStandsWhileTheSearchWouldRunOn)
{
    ASSERT_NO_FATAL_FAILURE(open_and_start());
    auto* focus = dynamic_cast<GenICam::IInteger*>(m_document->find_node("Focus"));
    ASSERT_NE(focus, nullptr);
    // Read past the cache, since the search moves the lens without a write through this node map.
    // -1 lies outside the control's range of 0 to 1023, so a failed read cannot pass for a real
    // position.
    const auto read_focus = [&] { return focus->get_val(GenICam::op_flags::bypass_cache).value_or(-1); };
    const std::int64_t start = read_focus();
    // The default from the camera file; the loop below recognizes the first movement by its
    // difference from this value.
    ASSERT_EQ(start, 500);
    ASSERT_NO_FATAL_FAILURE(select("FocusAuto", "Once"));
    // The search moves the lens towards its farther limit from its first frame on.
    constexpr int k_search_frames = 300;
    int frame = 0;
    // Counts the frames during which the lens stays where it was and leaves the loop at the first
    // other position, so that Off comes while the search is under way.
    while (frame < k_search_frames && next_frame_means() && read_focus() == start)
        ++frame;
    ASSERT_LT(frame, k_search_frames) << "the search never moved the lens";

    ASSERT_NO_FATAL_FAILURE(select("FocusAuto", "Off"));
    constexpr std::int64_t k_client_focus = 123;
    // Written after Off, at a value away from the start of 500, so a later step of the search
    // would replace it with something else.
    ASSERT_FALSE(focus->set_val(k_client_focus, GenICam::op_flags::none));
    constexpr int k_frames_after_off = 400;
    // Stray positions are collected rather than failing at the first one, so the message shows how
    // many there were and which, for instance a lens that went on stepping.
    std::vector<std::int64_t> others;
    for (int i = 0; i < k_frames_after_off; ++i) {
        // Taking a frame before each read lets the auto passes go on; at 120 fps, 400 frames cover
        // more than three seconds.
        ASSERT_TRUE(next_frame_means().has_value()) << "frame " << i << " after Off";
        if (const auto now = read_focus(); now != k_client_focus)
            others.push_back(now);
    }
    EXPECT_EQ(others, std::vector<std::int64_t>{}) << others.size() << " of " << k_frames_after_off << " reads";
    auto* mode = dynamic_cast<GenICam::IEnumeration*>(m_document->find_node("FocusAuto"));
    ASSERT_NE(mode, nullptr);
    // The mode is read from the device as well: neither the Focus write nor the frames since may
    // have switched it back on.
    const auto entry = mode->get_selected_entry(GenICam::op_flags::bypass_cache);
    // Two checks in one: the read has to succeed, and the entry it yields must not be null.
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->name(), "Off");
}

// The software-property block of a device is the group's to write, so any
// member may shrink or grow it, here while a consumer streams through the
// software transform that reads it. The service and that consumer live on;
// the next client that opens the device finds the block at its size again,
// maps it, and its settings reach its frames.
class SoftwarePropertyBlockResized : public TintedBayerFramesTest, public ::testing::WithParamInterface<off_t> {};

TEST_P(SoftwarePropertyBlockResized, ByAMemberEndsNoProcessAndTheNextClientsSettingsWork)
{
    const off_t size = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "the member is another user, which only root can become";
    // The stream runs before the block is looked for, and a frame has come through, so the
    // transform is already at work when the size changes.
    ASSERT_NO_FATAL_FAILURE(open_and_start());
    ASSERT_TRUE(next_frame_means().has_value());
    const auto blocks = new_shared_memory();
    const auto block = std::find_if(blocks.begin(), blocks.end(),
                                    [](const std::string& name) { return name.starts_with("v4l2-device_shm-softprop_"); });
    ASSERT_NE(block, blocks.end()) << testing::PrintToString(blocks);
    // On Linux, POSIX shared memory objects appear as files under /dev/shm, so the member can open
    // the block by path and the test can check its size with stat.
    const std::string path = "/dev/shm/" + *block;

    // Only system calls in the child: this process runs threads.
    const gid_t group = gds_helper::shared_object_group();
    test_support::child_process member([&] {
        constexpr uid_t member_uid = 4297;
        // Groups first and the user last: after setuid the process is no longer root and could not
        // change its groups. The block's group stays as the supplementary group, so access comes
        // from group membership alone. Exit code 90 means this step failed, 91 the open or the
        // resize.
        if (::setgroups(1, &group) != 0 || ::setgid(member_uid) != 0 || ::setuid(member_uid) != 0)
            return 90;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        // Growing to a pebibyte takes no memory, as ftruncate leaves the new range a hole;
        // shrinking to zero takes the pages away from those who have them mapped.
        return fd >= 0 && ::ftruncate(fd, size) == 0 ? 0 : 91;
    });
    ASSERT_EQ(member.wait(), 0) << "the member resized the block";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Confirms from outside the child that the new size is in place, so the frames below do run
    // against the resized block.
    ASSERT_EQ(st.st_size, size);

    // The consumer's transform meets the resized block on every frame.
    for (int frame = 0; frame < 5; ++frame)
        ASSERT_TRUE(next_frame_means().has_value()) << "frame " << frame << " after the resize";
    // The service has to have survived as well as this process; its error output goes into the
    // message if it has not.
    ASSERT_TRUE(m_program->running()) << m_program->err();
    EXPECT_TRUE(lists_camera(m_first));

    // The old client lets go of the device entirely; the open that follows is the one that must
    // bring the block back to its size.
    close_device();
    ASSERT_NO_FATAL_FAILURE(open_and_start());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(gds_shared::k_software_property_block_size))
        << "the block has its size again";
    ASSERT_NO_FATAL_FAILURE(select("BalanceWhiteAuto", "Off"));
    // Red gets a ratio unlike the others, so the effect on the frames can come from this client's
    // settings and not from unit ratios.
    for (const auto& [channel, value] : {std::pair{"Red", 2.0}, std::pair{"Green", 1.0}, std::pair{"Blue", 1.0}}) {
        ASSERT_NO_FATAL_FAILURE(select("BalanceRatioSelector", channel));
        auto* ratio = dynamic_cast<GenICam::IFloat*>(m_document->find_node("BalanceRatio"));
        ASSERT_NE(ratio, nullptr);
        ASSERT_FALSE(ratio->set_val(value, GenICam::op_flags::none)) << channel;
        // Read past the cache, so the value comes back through the device. 1.0 and 2.0 are exact
        // in binary, which allows a plain comparison.
        EXPECT_EQ(ratio->get_val(GenICam::op_flags::bypass_cache).value_or(-1), value) << channel;
    }
    // The camera's tint is red 60, green 120, blue 30: twice the red.
    bayer_means last;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            const auto means = next_frame_means();
            if (means)
                last = *means;
            // 60 times 2 gives 120, while green and blue stay at 120 and 30. Earlier frames may
            // not carry the ratios yet, so frames are taken until one matches or the time is up.
            return means && last.red == 120.0 && last.green == 120.0 && last.blue == 30.0;
        },
        test_support::k_process_wait))
        << "red " << last.red << " green " << last.green << " blue " << last.blue;
}

// The two extremes: zero leaves nothing of the block, and 1 << 50 bytes go far beyond it. The
// shift needs an off_t of 64 bits.
INSTANTIATE_TEST_SUITE_P(ToZeroAndToAPebibyte, SoftwarePropertyBlockResized,
                         ::testing::Values(off_t{0}, off_t{1} << 50),
                         [](const auto& info) { return std::string(info.param == 0 ? "ToZero" : "ToAPebibyte"); });

} // namespace
} // namespace v4l2drv_service_test
