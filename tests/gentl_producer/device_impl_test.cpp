/*
 * Opens a device through a scripted system and interface and checks its answers about information,
 * errors, the remote port, data streams and the node map. Tests call open() first, which leaves
 * the device registered in the process-wide HandleMap; they then work through the device pointer
 * or look objects up by handle, as a client of the C interface would. Because the map is shared, a
 * test has to leave it empty, and TearDown() checks that. The last test closes a device while
 * another thread is opening streams on it.
 */
#include "gentl_producer/DeviceImpl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/api_trace.h"
#include "gentl_producer/default_error_message.h"
#include "scripted_modules.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using namespace scripted_modules;

// A device opened through a scripted interface, as IFOpenDevice does it.
class DevFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Goes from child to parent: the interface was built on a reference to the system, so the
        // system is released last. Once the owners are gone, a handle still in the map was leaked
        // by the test or by the code under test.
        device.reset();
        interface.reset();
        system.reset();
        EXPECT_EQ(HandleMap::instance().size(), 0u);
    }

    void open(DeviceInfo info, DEVICE_ACCESS_FLAGS flags = DEVICE_ACCESS_CONTROL)
    {
        // A test may call open() more than once, so the previous device is dropped before its
        // interface is replaced.
        device.reset();
        interface = std::make_shared<scripted_interface>(*system, make_interface_info("if0"),
                                                         std::vector<DeviceInfo>{info});
        // The device list is brought up to date first, because the device is then opened by its
        // ID.
        ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GC_ERR_SUCCESS);
        ASSERT_EQ(interface->open_device(info.id.c_str(), flags, &handle).code, GC_ERR_SUCCESS);
        // Locking makes the fixture a co-owner of the device. A test that wants to see the device
        // destroyed must therefore reset this pointer as well as close the device.
        device = interface->last_device.lock();
        ASSERT_TRUE(device);
    }

    // Returns the text, or the complete error when the command is refused, so that a test can
    // compare the result with a literal or look into error().
    std::expected<std::string, Error> info_text(DEVICE_INFO_CMD command)
    {
        std::array<char, 256> text{};
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        std::size_t size = text.size();
        auto result = device->get_info(command, &type, text.data(), &size);
        if (!result.ok())
            return std::unexpected(result);
        return std::string(text.data());
    }

    std::int32_t access_status()
    {
        // -1 is not an access status, so a call that reports success without writing the value is
        // noticed.
        std::int32_t status = -1;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        std::size_t size = sizeof(status);
        EXPECT_EQ(device->get_info(DEVICE_INFO_ACCESS_STATUS, &type, &status, &size).code, GC_ERR_SUCCESS);
        return status;
    }

    // Members are initialised in the order of declaration, so tl must stay in front of system,
    // which is built from it.
    TransportLayerInfo tl = make_tl_info("BRM");
    std::shared_ptr<scripted_system> system = std::make_shared<scripted_system>(tl);
    std::shared_ptr<scripted_interface> interface;
    std::shared_ptr<scripted_device> device;
    DEV_HANDLE handle = nullptr;
};

// ---- information

struct dev_access_case {
    const char* name;
    DEVICE_ACCESS_FLAGS flags;
    // The status in the device record before opening. The rows pick values that differ from the
    // expected answer, so a device that merely repeats its record fails.
    DEVICE_ACCESS_STATUS listed;
    std::int32_t answered;
};

// Control and exclusive access both answer OPEN_READWRITE. In the control row, for example, the
// record says BUSY, yet the opened device must answer OPEN_READWRITE.
const dev_access_case k_dev_access_cases[] = {
    {"read_only", DEVICE_ACCESS_READONLY, DEVICE_ACCESS_STATUS_READWRITE, DEVICE_ACCESS_STATUS_OPEN_READONLY},
    {"control", DEVICE_ACCESS_CONTROL, DEVICE_ACCESS_STATUS_BUSY, DEVICE_ACCESS_STATUS_OPEN_READWRITE},
    {"exclusive", DEVICE_ACCESS_EXCLUSIVE, DEVICE_ACCESS_STATUS_NOACCESS, DEVICE_ACCESS_STATUS_OPEN_READWRITE},
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from DevFixture.
class DevAccessStatus : public DevFixture, public ::testing::WithParamInterface<dev_access_case> {};

TEST_P(DevAccessStatus, FollowsTheOpenFlagNotTheListedStatus)
{
    auto info = make_device_info("d0");
    info.access_status = GetParam().listed;
    open(info, GetParam().flags);
    EXPECT_EQ(access_status(), GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(Table, DevAccessStatus, ::testing::ValuesIn(k_dev_access_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevFixture, AnswersTheRecordAndRefusesMissingSerialAndVersion)
{
    auto info = make_device_info("d0");
    info.serial_number.clear();
    info.version.clear();
    open(info);
    EXPECT_EQ(info_text(DEVICE_INFO_ID), "d0");
    EXPECT_EQ(info_text(DEVICE_INFO_TLTYPE), "BRM");
    EXPECT_EQ(info_text(DEVICE_INFO_SERIAL_NUMBER).error().message, "Device without serial number");
    EXPECT_EQ(info_text(DEVICE_INFO_SERIAL_NUMBER).error().code, GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(info_text(DEVICE_INFO_VERSION).error().message, "Device without version");
    EXPECT_EQ(info_text(DEVICE_INFO_USER_DEFINED_NAME).error().code, GC_ERR_NOT_IMPLEMENTED);
    std::uint64_t frequency = 0;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t size = sizeof(frequency);
    ASSERT_EQ(device->get_info(DEVICE_INFO_TIMESTAMP_FREQUENCY, &type, &frequency, &size).code, GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_UINT64);
    // 1,000,000,000 ticks per second means that timestamps count nanoseconds.
    EXPECT_EQ(frequency, 1'000'000'000u);
    IF_HANDLE parent = nullptr;
    ASSERT_EQ(device->get_parent_if(&parent).code, GC_ERR_SUCCESS);
    // The handle is the address of the IHandleTarget base. Without the cast the comparison would
    // use the address of the complete object, which can differ from that of its base.
    EXPECT_EQ(parent, static_cast<IHandleTarget*>(interface.get()));
    EXPECT_EQ(device->get_parent_if(nullptr).message, "phIface == nullptr");
}

TEST_F(DevFixture, AfterLossEveryInformationCommandAndTheErrorEventAnswerDeviceLost)
{
    open(make_device_info("d0"));
    EVENT_HANDLE event_handle = nullptr;
    // Registered before the loss is reported, since an error raised while nobody is registered is
    // dropped.
    ASSERT_EQ(device->register_event(EVENT_ERROR, &event_handle).code, GC_ERR_SUCCESS);
    auto event = HandleMap::instance().lookup_as<IEvent>(event_handle);
    ASSERT_TRUE(event);
    device->notify_device_lost();
    // DEVICE_INFO_USER_DEFINED_NAME is refused as not implemented on a live device. Its "Device
    // lost" answer here shows that the loss takes precedence over what the command would otherwise
    // give.
    for (int command : {int{DEVICE_INFO_ID}, int{DEVICE_INFO_ACCESS_STATUS}, int{DEVICE_INFO_USER_DEFINED_NAME},
                        int{DEVICE_INFO_TIMESTAMP_FREQUENCY}, 77}) {
        std::array<char, 64> buffer{};
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        std::size_t size = buffer.size();
        const auto result = device->get_info(static_cast<DEVICE_INFO_CMD>(command), &type, buffer.data(), &size);
        EXPECT_EQ(result.code, GC_ERR_CUSTOM_ID) << command;
        EXPECT_EQ(result.message, "Device lost") << command;
    }
    ErrorEvent::ErrorData record{};
    // One byte short, 259 instead of 260. The failed call must leave the record in the queue,
    // because the next call with the full size still has to fetch it.
    std::size_t size = sizeof(record) - 1;
    const auto small = event->get_data(&record, &size, 0);
    EXPECT_EQ(small.code, GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.message, "Buffer too small, expected 260 bytes (259 provided)");
    size = sizeof(record);
    ASSERT_EQ(event->get_data(&record, &size, 0).code, GC_ERR_SUCCESS);
    EXPECT_EQ(size, 260u);
    EXPECT_EQ(record.code, -10000);
    EXPECT_STREQ(record.text, "Device lost");
    std::uint64_t numid = 0;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t out = sizeof(numid);
    ASSERT_EQ(event->get_data_info(&record, sizeof(record), EVENT_DATA_NUMID, &type, &numid, &out).code,
              GC_ERR_SUCCESS);
    // The code is widened with its sign: -10000 becomes 2^64 - 10000, which is 0xFFFFFFFFFFFFD8F0.
    // Widening without the sign would give 0x00000000FFFFD8F0.
    EXPECT_EQ(numid, 0xFFFFFFFFFFFFD8F0u);

    // The registers behind the node map answer the same.
    module_registers registers(*device);
    EXPECT_EQ(registers.read_text("DeviceIDRegister").error().message, "Device lost");
    EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceTypeRegister").error().code, GC_ERR_CUSTOM_ID);
}

TEST_F(DevFixture, RaiseErrorFillsAnEmptyTextWithTheDefaultOne)
{
    open(make_device_info("d0"));
    device->raise_error({GC_ERR_IO, "dropped"});  // nobody registered
    EVENT_HANDLE event_handle = nullptr;
    ASSERT_EQ(device->register_event(EVENT_ERROR, &event_handle).code, GC_ERR_SUCCESS);
    device->raise_error({GC_ERR_IO, {}});
    auto event = HandleMap::instance().lookup_as<IEvent>(event_handle);
    ErrorEvent::ErrorData record{};
    std::size_t size = sizeof(record);
    ASSERT_EQ(event->get_data(&record, &size, 0).code, GC_ERR_SUCCESS);
    EXPECT_EQ(record.code, GC_ERR_IO);
    EXPECT_EQ(std::string(record.text), default_error_message(GC_ERR_IO));
    // The queue is empty after one record, which proves that the error raised before registration
    // was not kept for later delivery.
    EXPECT_EQ(event->get_data(&record, &size, 0).code, GC_ERR_TIMEOUT);
}

// ---- the remote port

TEST_F(DevFixture, RemotePortHandleIsStableAndRegisteredUnderTheDevicesName)
{
    open(make_device_info("d0"));
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // The pattern keeps the bare message, so the search below sees the text without time or level.
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("dev_port_names", sink);
    install_loggers(logger, nullptr);
    PORT_HANDLE first = nullptr;
    PORT_HANDLE second = nullptr;
    ASSERT_EQ(device->get_port(&first).code, GC_ERR_SUCCESS);
    ASSERT_EQ(device->get_port(&second).code, GC_ERR_SUCCESS);
    // Both calls must give the same handle, and the creation count of 1 shows that the port is
    // kept rather than built again.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, static_cast<IHandleTarget*>(device->remote_port.get()));
    EXPECT_EQ(device->port_creations, 1);
    EXPECT_EQ(HandleMap::instance().lookup(first).kind, handle_kind_port);
    HandleMap::instance().dump();
    // The logger is not tied to this fixture, so it is taken out before the checks; otherwise
    // later tests could go on writing to this sink.
    install_loggers(nullptr, nullptr);
    const auto lines = sink->last_formatted();
    // The port's name is the device ID followed by "_remotePortId", and the dump puts " @" after
    // it.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.find("d0_remotePortId @") != std::string::npos;
    }));
    EXPECT_EQ(device->get_port(nullptr).message, "ppRemoteDevice == nullptr");
}

// ---- data streams

TEST_F(DevFixture, StreamOpensOnceClosesAndReopens)
{
    open(make_device_info("d0"));
    std::uint32_t count = 0;
    ASSERT_EQ(device->get_num_data_streams(&count).code, GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    std::array<char, 32> id{};
    std::size_t size = id.size();
    ASSERT_EQ(device->get_data_stream_id(0, id.data(), &size).code, GC_ERR_SUCCESS);
    EXPECT_STREQ(id.data(), "Stream0");
    // The size includes the terminating null: 7 characters for "Stream0" plus 1.
    EXPECT_EQ(size, 8u);

    DS_HANDLE stream = nullptr;
    ASSERT_EQ(device->open_data_stream("Stream0", &stream).code, GC_ERR_SUCCESS);
    EXPECT_EQ(HandleMap::instance().lookup(stream).kind, handle_kind_data_stream);
    DS_HANDLE again = nullptr;
    // The stream is still open, so a second open is refused, with a code but no message of its
    // own.
    const auto twice = device->open_data_stream("Stream0", &again);
    EXPECT_EQ(twice.code, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(twice.message, "");

    auto opened = HandleMap::instance().lookup_as<IDataStream>(stream);
    ASSERT_TRUE(opened);
    ASSERT_EQ(device->close_data_stream(*opened).code, GC_ERR_SUCCESS);
    EXPECT_EQ(device->streams["Stream0"]->shutdowns.load(), 1);
    // The pointer in opened still keeps the stream alive here. The handle must be gone all the
    // same, so closing has to remove it and cannot leave that to the destructor.
    EXPECT_FALSE(HandleMap::instance().lookup(stream).object);
    // Gives up the test's own share of the old stream before the same ID is opened again.
    opened.reset();
    ASSERT_EQ(device->open_data_stream("Stream0", &again).code, GC_ERR_SUCCESS);
}

struct dev_stream_refusal {
    const char* name;
    const char* id;
    // When true, the test passes a null pointer in place of the address for the new handle.
    bool null_handle;
    GC_ERROR code;
    const char* message;
};

// The first row uses a valid ID, so the null pointer alone can cause its refusal. The last row
// shows that IDs are compared with regard to case.
const dev_stream_refusal k_dev_stream_refusals[] = {
    {"null_handle", "Stream0", true, GC_ERR_INVALID_PARAMETER, "phDataStream == nullptr"},
    {"null_id", nullptr, false, GC_ERR_INVALID_ID, "Unknown sDataStreamID"},
    {"unknown_id", "Stream1", false, GC_ERR_INVALID_ID, "Unknown sDataStreamID"},
    {"other_case", "stream0", false, GC_ERR_INVALID_ID, "Unknown sDataStreamID"},
};

class DevStreamRefusal : public DevFixture, public ::testing::WithParamInterface<dev_stream_refusal> {};

TEST_P(DevStreamRefusal, RegistersNothing)
{
    const auto& c = GetParam();
    open(make_device_info("d0"));
    DS_HANDLE stream = nullptr;
    const auto result = device->open_data_stream(c.id, c.null_handle ? nullptr : &stream);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(HandleMap::instance().size(), 1u);  // the device alone
}

INSTANTIATE_TEST_SUITE_P(Table, DevStreamRefusal, ::testing::ValuesIn(k_dev_stream_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevFixture, StreamIndexPastTheListAndAFailingOpenHook)
{
    open(make_device_info("d0"));
    std::array<char, 32> id{};
    std::size_t size = id.size();
    // There is one stream, so index 1 is the first one out of range.
    const auto past = device->get_data_stream_id(1, id.data(), &size);
    EXPECT_EQ(past.code, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(past.message, "iIndex >= numDataStreams");
    EXPECT_EQ(device->get_num_data_streams(nullptr).message, "piNumDataStreams == nullptr");
    // The scripted hook makes the opening itself fail. Its code and message must come back
    // unchanged, and the map must still hold just the device, so a failed open leaves no handle
    // behind.
    device->open_error = Error{GC_ERR_BUSY, "channel taken"};
    DS_HANDLE stream = nullptr;
    const auto result = device->open_data_stream("Stream0", &stream);
    EXPECT_EQ(result.code, GC_ERR_BUSY);
    EXPECT_EQ(result.message, "channel taken");
    EXPECT_EQ(HandleMap::instance().size(), 1u);
}

TEST_F(DevFixture, ClosingTheDeviceShutsItsStreamsDownAndRemovesTheirHandles)
{
    open(make_device_info("d0"));
    {
        // The list is changed under the device's mutex, and the braces release it before the
        // device is called again.
        std::lock_guard lock(device->mutex);
        device->stream_ids = {"Stream0", "Stream1"};
    }
    DS_HANDLE s0 = nullptr;
    DS_HANDLE s1 = nullptr;
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(device->open_data_stream("Stream0", &s0).code, GC_ERR_SUCCESS);
    ASSERT_EQ(device->open_data_stream("Stream1", &s1).code, GC_ERR_SUCCESS);
    ASSERT_EQ(device->get_port(&port).code, GC_ERR_SUCCESS);
    // A share of the second stream keeps its shutdown counter readable after the device is
    // destroyed.
    auto kept = device->streams["Stream1"];
    ASSERT_EQ(interface->close_device(*device).code, GC_ERR_SUCCESS);
    device.reset();  // the last owner
    EXPECT_EQ(kept->shutdowns.load(), 1);
    // Four handles were registered: the device, two streams and the port. The test closed just the
    // device, so the other three must have gone with it.
    EXPECT_EQ(HandleMap::instance().size(), 0u);
}

// ---- the node map

struct dev_node_map_case {
    const char* name;
    const char* tl_type;
    std::uint32_t device_type;
    // Whether the nodes listed in the test, the Gev ones and DeviceChunkDataFormat, are expected
    // in the document.
    bool gev_nodes;
    bool empty_names;
};

// The transport layer type decides the number in DeviceTypeRegister: 0 for GEV, 4 for U3V and 5 in
// the other two rows. The last row checks that empty names still give a document that validates
// and loads.
const dev_node_map_case k_dev_node_map_cases[] = {
    {"gev", "GEV", 0, true, false},
    {"u3v", "U3V", 4, false, false},
    {"uvc", "UVC", 5, false, false},
    {"empty_model_and_vendor", "BRM", 5, false, true},
};

class DevNodeMap : public DevFixture, public ::testing::WithParamInterface<dev_node_map_case> {};

TEST_P(DevNodeMap, DocumentIsValidLoadsAndReadsTheDevice)
{
    const auto& c = GetParam();
    auto info = make_device_info("d0");
    info.tl_type = c.tl_type;
    info.family_name = "Family";
    if (c.empty_names) {
        info.model.clear();
        info.vendor.clear();
        info.display_name.clear();
    }
    info.ip_address = 0xC0A80105;
    // Opened read-only so that the access status register has to show OPEN_READONLY, which the
    // default flags would not give.
    open(info, DEVICE_ACCESS_READONLY);
    module_registers registers(*device);
    // Two separate checks: the text follows the schema, and the node map can load it with
    // "DevicePort" as its port.
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(registers.text));
    EXPECT_TRUE(loads_in_our_node_map(registers.text, "DevicePort"));
    EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceTypeRegister"), c.device_type);
    EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceAccessStatusRegister"),
              std::uint32_t{DEVICE_ACCESS_STATUS_OPEN_READONLY});
    EXPECT_EQ(registers.read_value<std::uint64_t>("DeviceTimestampFrequencyRegister"), 1'000'000'000u);
    EXPECT_EQ(registers.read_text("DeviceSerialNumberRegister"), "SNd0");
    EXPECT_EQ(registers.read_text("StreamIDRegister"), "Stream0");
    EXPECT_STREQ(registers.node("DeviceFamilyName").child_value("Value"), "Family");
    EXPECT_FALSE(registers.has("DeviceManufacturerInfo"));
    // Presence is compared in both directions, so a GEV device lacking one of these nodes fails,
    // and so does another type that has one.
    for (const char* gev : {"GevDeviceMACAddress", "GevDeviceIPAddress", "GevDeviceSubnetMask", "GevDeviceGateway",
                            "DeviceChunkDataFormat"})
        EXPECT_EQ(registers.has(gev), c.gev_nodes) << gev;
    if (c.gev_nodes) {
        // The document holds the address as one decimal number, not in dotted form.
        EXPECT_EQ(std::string(registers.node("GevDeviceIPAddress").child_value("Value")),
                  std::to_string(0xC0A80105));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DevNodeMap, ::testing::ValuesIn(k_dev_node_map_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- concurrency

TEST_F(DevFixture, DeviceClosedWhileAStreamIsBeingOpenedLeavesNoHandle)
{
    // The outcome depends on how the two threads interleave, so the race is run 20 times, each
    // with a newly opened device.
    for (int round = 0; round < 20; ++round) {
        open(make_device_info("d0"));
        // A local copy of the handle lets both threads work without reading the fixture's member.
        void* device_handle = handle;
        std::thread opener([device_handle] {
            for (int i = 0; i < 50; ++i) {
                // As an export does: the handle's object, alive for the call.
                auto held = HandleMap::instance().lookup_as<IDevice>(device_handle);
                // The closer has removed the device, so there is nothing left to open. If it
                // closes the device after this lookup, held keeps the object alive, and the open
                // may succeed or be refused; both are accepted.
                if (!held)
                    return;
                DS_HANDLE stream = nullptr;
                if (held->open_data_stream("Stream0", &stream).ok()) {
                    // Closing the device can remove the stream's handle right after it was opened,
                    // so a failed lookup is a normal outcome here.
                    if (auto opened = HandleMap::instance().lookup_as<IDataStream>(stream))
                        static_cast<void>(held->close_data_stream(*opened));
                }
            }
        });
        // Goes through the handle as well and closes the device by way of its parent interface,
        // while the opener may be in the middle of a call.
        std::thread closer([this, device_handle] {
            if (auto held = HandleMap::instance().lookup_as<IDevice>(device_handle))
                static_cast<void>(held->parent_interface().close_device(*held));
        });
        closer.join();
        opener.join();
        // Both threads have ended, so the fixture's pointer is the last share held by the test.
        // After it is dropped, no handle may remain, whichever thread came first.
        device.reset();
        EXPECT_EQ(HandleMap::instance().size(), 0u) << round;
        interface.reset();
    }
}

} // namespace
