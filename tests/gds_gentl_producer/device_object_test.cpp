// The producer's device object and its remote port against the scripted
// fake service's device object.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/env_settings.h"
#include "gds_helper/json_property_loader.h"
#include "gds_helper/mapping_guard.h"
#include "gds_helper/planted_entry.h"
#include "gds_shared/shm_software_properties.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/log_sink.h"
#include "gentl_producer/ErrorEvent.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/library_state.h"
#include "support/entry_state.h"
#include "support/eventually.h"

#include "device_fixture.h"

namespace {

using test_support::eventually;
using test_support::state_of;

// The default logger of this program, made before main and so before any
// test starts a service thread that logs through it: swapping spdlog's default
// logger while other threads log is a race. Captures hang their own sink on
// its distributing sink, which may change while others log.
std::shared_ptr<spdlog::sinks::dist_sink_mt> make_device_log_hub()
{
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_level(spdlog::level::info);   // the console keeps its usual amount of output
    auto hub = std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{console});
    auto logger = std::make_shared<spdlog::logger>("device-test", hub);
    // The logger lets every level through and leaves filtering to the sinks: the console drops
    // what is below info, while a capture's ring buffer keeps its default level and so also
    // receives trace and debug lines.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
    return hub;
}

// Built during static initialisation, so the default logger is replaced before any test body runs.
// The pointer shares the hub with the logger, which lets captures add and remove sinks without
// touching the logger itself.
const std::shared_ptr<spdlog::sinks::dist_sink_mt> g_device_log_hub = make_device_log_hub();

// The default logger's lines while the object lives.
class device_log_capture {
public:
    // The ring holds 64 lines and drops the oldest when full: the 65th line pushes out the first.
    // A test that asks for a line must do so before that many others follow it.
    device_log_capture() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64))
    {
        g_device_log_hub->add_sink(m_sink);
    }
    // A copy would share the same sink, and whichever object died first would take it off the hub,
    // leaving the other one without any further lines.
    device_log_capture(const device_log_capture&) = delete;
    device_log_capture& operator=(const device_log_capture&) = delete;
    ~device_log_capture() { g_device_log_hub->remove_sink(m_sink); }

    bool contains(const std::string& text) const
    {
        // The call hands back copies made under the sink's lock, so the search may run while
        // service threads keep logging. The lines carry the formatter's prefix, which is why the
        // text is looked for inside them and not compared whole.
        for (const auto& line : m_sink->last_formatted())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

// A module's own document through its port, as a consumer reads it.
std::string device_document(GenTL::Producer::PortImpl& port)
{
    // The usual two-step query: a null buffer asks for the size, the second call fills a string of
    // that size. Any failed step returns an empty string, which the callers notice because it is
    // empty or does not load as XML.
    std::size_t size = 0;
    if (!port.get_port_url(nullptr, &size).ok())
        return {};
    std::string url(size, '\0');
    if (!port.get_port_url(url.data(), &size).ok())
        return {};
    // The size covers the terminating zero as well, so the string is cut at the first zero;
    // otherwise its own length would include it.
    url.resize(std::strlen(url.c_str()));
    // The length is the hexadecimal field between ";F0000000;" and the question mark. The marker
    // has 10 characters, so +10 lands on the first digit: in "local:a.xml;F0000000;1A2B?..." the
    // field is "1A2B", which base 16 turns into 6699 bytes. The URL must have this form.
    const auto length_at = url.find(";F0000000;") + 10;
    const auto length = std::stoull(url.substr(length_at, url.find('?') - length_at), nullptr, 16);
    std::string text(length, '\0');
    // The size goes in as the room in the buffer and comes back as the count read, so it needs a
    // variable of its own beside the string.
    std::size_t read_size = text.size();
    if (!port.read_port(GenTL::Producer::VirtualPortImpl::k_document_address, text.data(), &read_size).ok())
        return {};
    return text;
}

::testing::AssertionResult device_doc_loads(std::string_view text)
{
    // Static so that the sink lambda, which captures nothing, can append to it. It outlives the
    // call and is therefore emptied at the start of each one.
    static std::string complaints;
    complaints.clear();
    // The first callback collects the lines; the second is true only for levels up to 2, which
    // limits what counts as a complaint.
    GenICam::set_log_sink([](std::source_location, int, const std::string& line) { complaints += line + "\n"; },
                          [](int level) { return level <= 2; });
    auto document = GenICam::create_genicam_doc(text, 0);
    // The sink is taken off before any of the checks, so no return path leaves it installed. It
    // also means that only the loading of the document can add complaints, not the node lookups
    // below.
    GenICam::set_log_sink(nullptr, nullptr);
    if (!document)
        return ::testing::AssertionFailure() << "does not load";
    // A document can load and still be of no use to a consumer, so the root category and the port
    // that registers refer to are checked separately, and before the collected complaints.
    if (!document->get_root_category() || !document->find_node("DevicePort", GenICam::NodeType_t::Port))
        return ::testing::AssertionFailure() << "no Root or no DevicePort";
    if (!complaints.empty())
        return ::testing::AssertionFailure() << complaints;
    return ::testing::AssertionSuccess();
}

// The element of that Name anywhere in the document.
pugi::xml_node named_node(const pugi::xml_document& xml, const char* name)
{
    // The search goes depth first and stops at the first match. An element without a Name yields
    // an empty string and simply does not match; if nothing matches, the result is a null node,
    // which tests as false and whose children and texts are empty.
    return xml.find_node(
        [&](const pugi::xml_node& n) { return std::string_view(n.attribute("Name").value()) == name; });
}

// The order of the result is the order of the pFeature elements, so comparing it with a list also
// checks the order. A category that does not exist gives an empty list, not an error.
std::vector<std::string> category_features(const pugi::xml_document& xml, const char* category)
{
    std::vector<std::string> out;
    for (auto feature : named_node(xml, category).children("pFeature"))
        out.emplace_back(feature.child_value());
    return out;
}

// The position of each node of the document, in document order.
std::vector<std::string> node_order(const pugi::xml_document& xml)
{
    // Only the direct children of RegisterDescription are walked, and those without a Name are
    // left out, so an index here is a rank among the named nodes and not among all elements.
    std::vector<std::string> out;
    for (auto node : xml.child("RegisterDescription").children())
        if (node.attribute("Name"))
            out.emplace_back(node.attribute("Name").value());
    return out;
}

// A register's value at its own length (at most 8 bytes, little-endian).
std::uint64_t read_register(GenTL::Producer::PortImpl& port, const pugi::xml_document& xml, const char* name)
{
    const auto node = named_node(xml, name);
    // Base 0 accepts both spellings: "0x10" and "16" are the same address. A missing node or
    // element gives an empty text, on which stoull throws, so a misspelt name ends the test
    // instead of quietly reading address 0.
    const auto address = std::stoull(node.child_value("Address"), nullptr, 0);
    std::size_t size = std::stoull(node.child_value("Length"), nullptr, 0);
    // Zeroed first because a register shorter than 8 bytes fills only the low ones: a 4-byte
    // register holding 1 delivers 01 00 00 00, and the upper four bytes must already be zero for
    // the result to be 1.
    std::uint64_t value = 0;
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used in
    // a function that returns one.
    EXPECT_LE(size, sizeof value) << name;
    EXPECT_EQ(port.read_port(address, &value, &size).code, GenTL::GC_ERR_SUCCESS) << name;
    return value;
}

// The counterpart of read_register: the low bytes of the value are sent at the register's own
// length, so 1 with Length 4 goes out as 01 00 00 00. The code is returned and not checked here,
// which leaves it to the caller what to expect.
GenTL::GC_ERROR write_register(GenTL::Producer::PortImpl& port, const pugi::xml_document& xml, const char* name,
                               std::uint64_t value)
{
    const auto node = named_node(xml, name);
    const auto address = std::stoull(node.child_value("Address"), nullptr, 0);
    std::size_t size = std::stoull(node.child_value("Length"), nullptr, 0);
    EXPECT_LE(size, sizeof value) << name;
    return port.write_port(address, &value, &size).code;
}

using ServiceDevice = ServiceDeviceFixture;

TEST_F(ServiceDevice, OffersOneDataStreamReopenedAsTheSameObject)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    std::uint32_t count = 0;
    ASSERT_EQ(dev->get_num_data_streams(&count).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    std::array<char, 64> id{};
    std::size_t size = id.size();
    ASSERT_EQ(dev->get_data_stream_id(0, id.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    // The stream's ID is the device's ID "cam" followed by "/Stream0".
    EXPECT_STREQ(id.data(), "cam/Stream0");

    auto first = open_stream();
    ASSERT_TRUE(first);
    // Kept as a bare address for the comparison below and not dereferenced after the stream is
    // closed.
    auto* const first_object = first.get();
    ASSERT_EQ(dev->close_data_stream(*first).code, GenTL::GC_ERR_SUCCESS);
    // The test lets go of its own reference before reopening, so the second open cannot find the
    // object merely because the test still holds it.
    first.reset();
    auto second = open_stream();
    ASSERT_TRUE(second);
    EXPECT_EQ(second.get(), first_object);
    EXPECT_EQ(second.get(), dev->get_data_stream());
}

TEST_F(ServiceDevice, RemotePortDescribesTheServiceUrlRecords)
{
    // The version numbers after the schema's differ from one another (2, 3, 4), so a query that
    // picks the neighbouring field gives a wrong number. Address and size repeat what the URL text
    // says: 6F51AA54F2400000 and 100, both hexadecimal.
    device_genicam_url_info record;
    record.schema_version_major = 1;
    record.schema_version_minor = 1;
    record.file_version_major = 2;
    record.file_version_minor = 3;
    record.file_version_subminor = 4;
    record.url = "local:cam.xml;6F51AA54F2400000;100?SchemaVersion=1.1.0";
    record.register_address = 0x6F51AA54F2400000;
    record.file_size = 0x100;
    record.sha1.bytes[0] = 0xAB;
    device.urls = {record};
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    auto port = remote_port();
    ASSERT_TRUE(port);

    std::array<char, 64> text{};
    std::size_t size = text.size();
    GenTL::INFO_DATATYPE type = 0;
    ASSERT_EQ(port->get_port_info(GenTL::PORT_INFO_MODULE, &type, text.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_STREQ(text.data(), "Device");
    std::uint32_t urls = 0;
    ASSERT_EQ(port->get_num_port_urls(&urls).code, GenTL::GC_ERR_SUCCESS);
    ASSERT_EQ(urls, 1u);

    std::array<char, 128> url{};
    size = url.size();
    ASSERT_EQ(port->get_port_url_info(0, GenTL::URL_INFO_URL, &type, url.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(url.data()), record.url);
    std::int32_t version = 0;
    // The size is both input and output, so it is set again to the size of the new target before
    // each query; a value left over from the last call would describe the wrong buffer.
    size = sizeof version;
    ASSERT_EQ(port->get_port_url_info(0, GenTL::URL_INFO_FILE_VER_SUBMINOR, &type, &version, &size).code,
              GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(version, 4);
    std::uint64_t address = 0;
    size = sizeof address;
    ASSERT_EQ(port->get_port_url_info(0, GenTL::URL_INFO_FILE_REGISTER_ADDRESS, &type, &address, &size).code,
              GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(address, record.register_address);
    // URL_SCHEME_LOCAL is 0 in the GenTL header, so the variable starts at -1: a call that
    // succeeds without writing anything would not pass.
    std::int32_t scheme = -1;
    size = sizeof scheme;
    ASSERT_EQ(port->get_port_url_info(0, GenTL::URL_INFO_SCHEME, &type, &scheme, &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(scheme, GenTL::URL_SCHEME_LOCAL);
    // An empty file name in the record is no file name.
    size = text.size();
    EXPECT_NE(port->get_port_url_info(0, GenTL::URL_INFO_FILENAME, &type, text.data(), &size).code,
              GenTL::GC_ERR_SUCCESS);
}

TEST_F(ServiceDevice, RemotePortWithAnEmptyUrlListHasNoUrl)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    auto port = remote_port();
    ASSERT_TRUE(port);
    // Starts at a number other than 0, so that the 0 checked below must have been written by the
    // call.
    std::uint32_t urls = 7;
    ASSERT_EQ(port->get_num_port_urls(&urls).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(urls, 0u);
}

TEST_F(ServiceDevice, RegisterAccessReachesTheServiceWithFlagsZeroAndTheTimeOut)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    auto port = remote_port();
    ASSERT_TRUE(port);
    std::array<std::byte, 8> data{};
    std::size_t size = data.size();
    ASSERT_EQ(port->read_port(0x1234, data.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(size, 8u);
    // The fake service's answer depends on the address, so equality shows that the right address
    // arrived as well as that the bytes came back in order.
    const auto expected = numbered_bytes(8, 0x1234);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), expected.begin()));

    const std::array<std::byte, 4> written{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    size = written.size();
    ASSERT_EQ(port->write_port(0x2000, written.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(size, 4u);

    // The fake service records calls from its own thread, so its lists are read under its mutex.
    std::lock_guard lock(device.mutex);
    ASSERT_EQ(device.reads.size(), 1u);
    // One call exactly: address 0x1234, 8 bytes, flags 0 and a time-out of 3000. Splitting the
    // read or repeating it would show as more entries.
    EXPECT_EQ(device.reads[0], (mem_call{0x1234, 8, 0, 3000}));
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0],
              (write_call{0x2000, std::vector<std::byte>(written.begin(), written.end()), 0, 3000}));
}

TEST_F(ServiceDevice, ShortAndLongRepliesNeverOverrunTheBuffer)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    auto port = remote_port();
    ASSERT_TRUE(port);
    {
        std::lock_guard lock(device.mutex);
        // The service now answers 3 bytes whatever is asked. For a request of 8 the port must
        // report 3 and leave the byte at index 3 untouched.
        device.read_answer_size = 3;
    }
    std::array<std::byte, 16> data{};
    // The buffer is twice the size of the request and filled with a mark, so a write past the
    // requested 8 bytes shows at index 8 instead of corrupting the stack.
    data.fill(std::byte{0xEE});
    std::size_t size = 8;
    ASSERT_EQ(port->read_port(0x10, data.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[3], std::byte{0xEE});

    {
        std::lock_guard lock(device.mutex);
        // The opposite case: 64 bytes for a request of 8, and a write said to have taken 1000
        // bytes of 4. Both counts must come back limited to what the caller passed, 8 and 4.
        device.read_answer_size = 64;
        device.write_answer = 1000;
    }
    size = 8;
    ASSERT_EQ(port->read_port(0x10, data.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(data[8], std::byte{0xEE});
    size = 4;
    ASSERT_EQ(port->write_port(0x10, data.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(size, 4u);
}

TEST_F(ServiceDevice, DepartedServiceAnswersConnectionClosed)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    auto port = remote_port();
    ASSERT_TRUE(port);
    // The device and its port are already open here, so the failure has to come from the access
    // itself and not from opening.
    service.stop();
    std::array<std::byte, 4> data{};
    std::size_t size = data.size();
    const auto read = port->read_port(0x10, data.data(), &size);
    EXPECT_EQ(read.code, GenTL::GC_ERR_IO);
    // A failed read leaves the caller's size as it was, which is also why the write below can use
    // the same variable again.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(port->write_port(0x10, data.data(), &size).code, GenTL::GC_ERR_IO);
}

TEST_F(ServiceDevice, StackedAccessStopsAtTheFailingMiddleEntry)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    auto port = remote_port();
    ASSERT_TRUE(port);
    {
        std::lock_guard lock(device.mutex);
        // Only the middle one of three entries fails, so the count can tell apart "none done",
        // "done up to the failure" and "all done".
        device.failing_address = 0x200;
    }
    std::array<std::array<std::byte, 4>, 3> buffers{};
    std::array<GenTL::PORT_REGISTER_STACK_ENTRY, 3> entries{{{0x100, buffers[0].data(), 4},
                                                             {0x200, buffers[1].data(), 4},
                                                             {0x300, buffers[2].data(), 4}}};
    // Goes in as the number of entries and comes back as the number completed: 3 in, 1 out. It has
    // to be set to 3 again before the stacked write, which would otherwise see one entry only.
    std::size_t count = entries.size();
    const auto read = port->read_port_stacked(entries.data(), &count);
    EXPECT_NE(read.code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    count = entries.size();
    EXPECT_NE(port->write_port_stacked(entries.data(), &count).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    std::lock_guard lock(device.mutex);
    // The entry after the failing one never reaches the service.
    ASSERT_EQ(device.reads.size(), 2u);
    // Two calls were recorded, the good one at 0x100 and the failing one at 0x200; a third would
    // mean that the stack went on after the error.
    EXPECT_EQ(std::get<0>(device.reads[1]), 0x200u);
    ASSERT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(std::get<0>(device.writes[1]), 0x200u);
}

TEST_F(ServiceDevice, DeviceLostRaisesOneErrorAndEveryInfoAnswersDeviceLost)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    // Registered before the notification is raised, so that the loss finds an event to be
    // delivered to.
    auto errors = module_event(*dev, GenTL::EVENT_ERROR);
    ASSERT_TRUE(errors);
    // The ID is copied out under the lock and the lock is released before raising, so the mutex is
    // not held while the service sends the notification.
    std::uint64_t lost_id = 0;
    {
        std::lock_guard lock(device.mutex);
        lost_id = device.info.device_lost_notification_id;
    }
    ASSERT_NE(lost_id, 0u);
    ASSERT_TRUE(raise_notification(script, lost_id));
    GenTL::Producer::ErrorEvent::ErrorData error{};
    std::size_t size = sizeof error;
    // The wait, with its limit of 30000 ms, is also what orders the test: once the error has
    // arrived the device knows of the loss, and the queries below cannot run ahead of it.
    ASSERT_EQ(errors->get_data(&error, &size, 30000).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(error.code, GenTL::Producer::DeviceImpl::k_device_lost);
    EXPECT_STREQ(error.text, "Device lost");
    for (const auto command : {GenTL::DEVICE_INFO_ID, GenTL::DEVICE_INFO_VENDOR, GenTL::DEVICE_INFO_MODEL,
                               GenTL::DEVICE_INFO_TLTYPE, GenTL::DEVICE_INFO_DISPLAYNAME,
                               GenTL::DEVICE_INFO_ACCESS_STATUS, GenTL::DEVICE_INFO_USER_DEFINED_NAME,
                               GenTL::DEVICE_INFO_SERIAL_NUMBER, GenTL::DEVICE_INFO_VERSION,
                               GenTL::DEVICE_INFO_TIMESTAMP_FREQUENCY}) {
        std::array<char, 64> buffer{};
        std::size_t length = buffer.size();
        GenTL::INFO_DATATYPE type = 0;
        EXPECT_EQ(dev->get_info(command, &type, buffer.data(), &length).code,
                  GenTL::Producer::DeviceImpl::k_device_lost)
            << command;
    }
    // Read after the ten failed queries, so the count of 1 covers both: the notification produced
    // one event, and asking a lost device for information added none.
    std::uint64_t fired = 0;
    size = sizeof fired;
    GenTL::INFO_DATATYPE type = 0;
    ASSERT_EQ(errors->get_info(GenTL::EVENT_NUM_FIRED, &type, &fired, &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(fired, 1u);
}

TEST_F(ServiceDevice, EventMessagesBecomeRemoteDeviceEventsInOrder)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    auto events = module_event(*dev, GenTL::EVENT_REMOTE_DEVICE);
    ASSERT_TRUE(events);
    std::uint64_t messages_id = 0;
    {
        std::lock_guard lock(device.mutex);
        messages_id = device.info.event_messages_notification_id;
        // Both messages are in place before the single notification, so one notification has to
        // fetch more than one message. The second has no data bytes, which must not keep it from
        // being delivered.
        device.events = {{0x9001, 1, 2, {std::byte{7}}}, {0x9002, 3, 4, {}}};
    }
    ASSERT_TRUE(raise_notification(script, messages_id));
    for (const std::uint64_t expected : {0x9001u, 0x9002u}) {
        std::array<std::uint8_t, GenTL::Producer::GenApiEvent::k_record_size> record{};
        std::size_t size = record.size();
        ASSERT_EQ(events->get_data(record.data(), &size, 30000).code, GenTL::GC_ERR_SUCCESS);
        std::uint64_t id = 0;
        // The event ID fills the first 8 bytes of the record. It is copied out because a byte
        // array gives no alignment for reading a 64-bit integer in place.
        std::memcpy(&id, record.data(), sizeof id);
        EXPECT_EQ(id, expected);
    }
}

// ---- the software-property block

struct block_name_case {
    const char* label;
    std::string name;  // "{}" is replaced by the name of the block the test made
    std::size_t block_size;
    // The expected outcome, which one flag settles for the whole test: whether the device holds
    // the block, whether the warning is absent, and whether a written property reads back.
    bool mapped;
    off_t grown_to = 0;  // another member of the group grew the object after it was made
};

class BlockNames : public ServiceDeviceFixture, public ::testing::WithParamInterface<block_name_case> {};

TEST_P(BlockNames, DeviceOpensAndRunsWithOrWithoutTheBlock)
{
    const auto& c = GetParam();
    // A block is made for every row, also for those whose name does not lead to it. Such rows
    // therefore fail because of the name and not because there was no block at all.
    auto block = gds_helper::shm_block::create(c.block_size, unique_shm_name("props"));
    ASSERT_TRUE(block.has_value());
    std::string name = c.name;
    if (const auto at = name.find("{}"); at != std::string::npos)
        name.replace(at, 2, block->name());
    device.info.software_properties_block_name = name;
    if (c.grown_to > 0) {
        // The object is reopened by name as another process would do it. Extending it with
        // ftruncate only changes its length and takes no memory, which makes the huge size of the
        // last row possible.
        const int fd = ::shm_open(block->name().c_str(), O_RDWR | O_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const bool grown = ::ftruncate(fd, c.grown_to) == 0;
        ::close(fd);
        ASSERT_TRUE(grown);
    }

    // Attached before the device opens, because the warning about the block is logged while it
    // does.
    device_log_capture log;
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(dev->software_properties_block() != nullptr, c.mapped);
    // Checked both ways: a refused block must be reported under the name the service gave, and a
    // mapped one must not be.
    EXPECT_EQ(log.contains(fmt::format("Failed to init shared memory '{}' block due to", name)), !c.mapped);

    // DropIncompleteFrames lives in the block: without one it reads false
    // and a write is harmless.
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(device_document(*dev).c_str()));
    EXPECT_EQ(write_register(*dev, xml, "DropIncompleteFrames_Register", 1), GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(read_register(*dev, xml, "DropIncompleteFrames_Register") != 0, c.mapped);
    // The record is looked up in the test's own mapping of the block, not through the device.
    // Finding the 1 here shows that the register write reached the shared memory and not a private
    // copy.
    const auto* record = gds_shared::software_properties_in({block->data().data(), block->data().size()});
    if (c.mapped) {
        ASSERT_NE(record, nullptr);
        // atomic_ref takes a reference to a non-const object, hence the cast; the value is only
        // loaded. Other members of the group may access the field at the same time, so it is read
        // atomically.
        EXPECT_EQ(std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(record->drop_incomplete_frames)).load(),
                  1u);
    }
}

// The good row is followed by names and sizes that must be refused. "too_long" is 256 characters
// with its slash. "segment_too_small" has a good name but only 1024 bytes. The last row must still
// map: the shift starts from off_t because 1 << 50 does not fit an int, and gives 1125899906842624
// bytes.
const block_name_case k_block_name_cases[] = {
    {"valid", "{}", 4096, true},
    {"no_leading_slash", "brumo-no-slash", 4096, false},
    {"further_slash", "/brumo/props", 4096, false},
    {"too_long", "/" + std::string(255, 'p'), 4096, false},
    {"segment_too_small", "{}", 1024, false},
    {"absent_segment", "/brumo-gp-absent-props", 4096, false},
    {"grown_to_a_pebibyte", "{}", 4096, true, off_t{1} << 50},
};

// The label becomes part of the test's name, so labels must be unique within the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, BlockNames, ::testing::ValuesIn(k_block_name_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// A consumer's thread that blocks every signal reads or writes a software
// property through the GenTL export after a member of the group shrank the
// block: the export unblocks SIGBUS for its call, so the access ends on
// zeros as on any other thread, and the thread keeps its mask. In a child,
// which the fault would end otherwise.
enum class port_access { read, write };

struct shrunk_block_case {
    const char* label;
    port_access access;
    // Failing rows print their name, not their bytes.
    friend void PrintTo(const shrunk_block_case& c, std::ostream* os) { *os << c.label; }
};

class ShrunkPropertyBlock : public ServiceDeviceFixture, public ::testing::WithParamInterface<shrunk_block_case> {
protected:
    // The export's answer for the register at `address`, called on a thread
    // that blocks every signal; whether that thread's mask came back whole.
    std::pair<GenTL::GC_ERROR, bool> access_from_a_thread_blocking_every_signal(std::uint64_t address,
                                                                                std::span<std::uint8_t> value)
    {
        // Starts as an error, so a success can only come from the export.
        GenTL::GC_ERROR result = GenTL::GC_ERR_ERROR;
        bool mask_kept = false;
        // A thread of its own, so that the blocked signals do not stay with the test's main
        // thread. It is joined in the same statement, which keeps the locals captured by reference
        // alive for as long as it runs.
        std::thread([&] {
            block_every_signal_of_this_thread();
            std::size_t size = value.size();
            result = GetParam().access == port_access::read
                         ? GenTL::GCReadPort(dev_handle, address, value.data(), &size)
                         : GenTL::GCWritePort(dev_handle, address, value.data(), &size);
            // With a null set the call changes nothing and only reports the current mask. SIGBUS
            // is the signal the export has to unblock for a while and must block again; SIGTERM
            // stands for the ones it has no reason to touch.
            sigset_t after;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
            mask_kept = sigismember(&after, SIGBUS) == 1 && sigismember(&after, SIGTERM) == 1;
        }).join();
        return {result, mask_kept};
    }
};

TEST_P(ShrunkPropertyBlock, AThreadBlockingEverySignalReachesItThroughTheExportAndLives)
{
    // In this style the child runs the test program again from the start instead of continuing a
    // plain fork. That matters because the fixture's service threads would not exist in a forked
    // copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Assertions in the child would not reach the parent, so each step that can fail ends it with
    // its own exit code: 80 to 82 for the preparation, 83 for the export's answer, 84 for bytes
    // that are not zero, 85 for the count of broken mappings, 86 for the signal mask.
    const auto child = [&] {
        auto block = gds_helper::shm_block::create(4096, unique_shm_name("props"));
        if (!block)
            end_child(80);
        device.info.software_properties_block_name = block->name();
        pugi::xml_document xml;
        // The property is set to 1 while the block is still whole. Without that, zeros read later
        // would prove nothing, since the block could have held zeros all along.
        if (open_device() != GenTL::GC_ERR_SUCCESS || !xml.load_string(device_document(*dev).c_str()) ||
            write_register(*dev, xml, "DropIncompleteFrames_Register", 1) != GenTL::GC_ERR_SUCCESS)
            end_child(81);
        const auto node = named_node(xml, "DropIncompleteFrames_Register");
        const auto address = std::stoull(node.child_value("Address"), nullptr, 0);
        const auto length = std::stoull(node.child_value("Length"), nullptr, 0);
        std::array<std::uint8_t, 8> value{};
        // The length is checked first because the register is read into the 8 bytes of the local
        // array.
        if (length > value.size() || !shrink_to_nothing(block->name()))
            end_child(82);
        // The counter belongs to the whole process, so the test compares with its value just
        // before the access and expects exactly one more.
        const auto broken_before = gds_helper::mapping_guard::broken_count();
        GenTL::g_iInitCount = 1;   // the exports answer only an initialised library
        // For a read the buffer starts as 0xff, so zeros in it must have been delivered by the
        // call. For a write it holds the zeros to be written.
        value.fill(GetParam().access == port_access::read ? 0xff : 0);
        const auto [result, mask_kept] = access_from_a_thread_blocking_every_signal(address, {value.data(), length});
        GenTL::g_iInitCount = 0;
        if (result != GenTL::GC_ERR_SUCCESS)
            end_child(83);
        // Written 1 before the shrink; zeros now, as the block is for every reader.
        if (GetParam().access == port_access::read &&
            std::any_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length),
                        [](std::uint8_t byte) { return byte != 0; }))
            end_child(84);
        if (gds_helper::mapping_guard::broken_count() != broken_before + 1)
            end_child(85);
        if (!mask_kept)
            end_child(86);
        *block = gds_helper::shm_block();
        end_child(0);
    };
    // Only the exit code decides: the empty pattern matches whatever the child prints. A child
    // ended by SIGBUS does not exit with 0 and fails here.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

const shrunk_block_case k_shrunk_block_cases[] = {
    {"read", port_access::read},
    {"write", port_access::write},
};

INSTANTIATE_TEST_SUITE_P(Table, ShrunkPropertyBlock, ::testing::ValuesIn(k_shrunk_block_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- DeviceUserID

TEST_F(ServiceDevice, UserDefinedNameUnsupportedHasNoNodesAndAnswersNotImplemented)
{
    // The service states the length of the user ID here, and 0 means that there is none. It is set
    // before opening, as the device's document and its answers both depend on it.
    device.info.device_user_id_supported = 0;
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    std::array<char, 64> name{};
    std::size_t size = name.size();
    GenTL::INFO_DATATYPE type = 0;
    // A feature the device lacks is told apart from an empty name: the query fails instead of
    // returning an empty string.
    EXPECT_EQ(dev->get_info(GenTL::DEVICE_INFO_USER_DEFINED_NAME, &type, name.data(), &size).code,
              GenTL::GC_ERR_NOT_IMPLEMENTED);
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(device_document(*dev).c_str()));
    EXPECT_FALSE(named_node(xml, "DeviceUserID"));
    EXPECT_FALSE(named_node(xml, "DeviceUserIDRegister"));
}

TEST_F(ServiceDevice, UserDefinedNameSupportedIsTheServiceValueOfThatLength)
{
    // The same number must turn up as the Length of the register below: 16 here, "16" in the
    // document.
    device.info.device_user_id_supported = 16;
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    std::array<char, 64> name{};
    std::size_t size = name.size();
    GenTL::INFO_DATATYPE type = 0;
    ASSERT_EQ(dev->get_info(GenTL::DEVICE_INFO_USER_DEFINED_NAME, &type, name.data(), &size).code,
              GenTL::GC_ERR_SUCCESS);
    EXPECT_STREQ(name.data(), "front camera");

    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(device_document(*dev).c_str()));
    ASSERT_TRUE(named_node(xml, "DeviceUserID"));
    const auto reg = named_node(xml, "DeviceUserIDRegister");
    ASSERT_TRUE(reg);
    EXPECT_STREQ(reg.child_value("Length"), "16");
    const auto address = std::stoull(reg.child_value("Address"), nullptr, 0);
    // The whole register is written: 4 letters followed by 12 zero bytes from the initialiser,
    // since the memcpy takes no terminator. The service must receive "rear" alone, without the
    // padding.
    std::array<char, 16> written{};
    std::memcpy(written.data(), "rear", 4);
    size = written.size();
    ASSERT_EQ(dev->write_port(address, written.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    std::lock_guard lock(device.mutex);
    ASSERT_EQ(device.user_id_writes.size(), 1u);
    EXPECT_EQ(device.user_id_writes[0], "rear");
}

// ---- the device document

struct device_doc_case {
    const char* label;
    const char* model;
    const char* merge;  // the service's device text
};

// Neither row adds device text from the service; they differ in the model name, and the empty one
// must still lead to a valid document.
const device_doc_case k_device_doc_cases[] = {
    {"named_model", "Model", ""},
    {"empty_model_name", "", ""},
};

class DeviceDocument : public ServiceDeviceFixture, public ::testing::WithParamInterface<device_doc_case> {};

TEST_P(DeviceDocument, CategoriesAndFeaturesInTheBuildOrderValidAndLoading)
{
    const auto& c = GetParam();
    // The fixture's device is replaced by one with this row's model, and the interface must update
    // its list before the device is opened, or it would still know the earlier record.
    set_devices(script, {device_record("cam", c.model)});
    ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
    device.tl_document = c.merge;
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    const auto text = device_document(*dev);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    EXPECT_TRUE(device_doc_loads(text));

    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(text.c_str()));
    const auto order = node_order(xml);
    const auto at = [&](const char* name) {
        // A name that is not in the document gets the position order.size(), which the loop below
        // rules out before it compares positions.
        return std::ranges::find(order, name) - order.begin();
    };
    // Stream hooks, then the device base's own nodes.
    const char* const built[] = {"StreamStatistics",
                                 "TransformQueueDropCount",
                                 "DropIncompleteFrames",
                                 "DataStreamControl",
                                 "StreamDeliveredFrameCount",
                                 "StreamLostFrameCount",
                                 "StreamPacketLossFrameCount",
                                 "ImageTransformQueueMode",
                                 "DataStreamTransformMaxConcurrency",
                                 "DataStreamTransformOptimizationLevel",
                                 "DataStreamTransformProfilerOverlay",
                                 "DataStreamTransformProfilerLog",
                                 "StoreRemoteDeviceGenICamDocument",
                                 "StoreOriginalRemoteDeviceGenICamDocument",
                                 "StoreTLDeviceGenICamDocument",
                                 "DebugControl"};
    // Each name is compared with the one before it, and 15 such steps settle the order of all 16.
    // Other nodes may stand in between, so a new node does not break the test unless it changes
    // this order.
    for (std::size_t i = 0; i < std::size(built); ++i) {
        ASSERT_LT(at(built[i]), static_cast<std::ptrdiff_t>(order.size())) << built[i];
        if (i > 0) {
            EXPECT_LT(at(built[i - 1]), at(built[i])) << built[i];
        }
    }
    EXPECT_EQ(category_features(xml, "StreamStatistics"),
              (std::vector<std::string>{"StreamDeliveredFrameCount", "StreamLostFrameCount",
                                        "StreamPacketLossFrameCount"}));
    EXPECT_EQ(category_features(xml, "DataStreamControl"),
              (std::vector<std::string>{"TransformQueueDropCount", "DropIncompleteFrames", "ImageTransformQueueMode"}));
    // The order within a category is independent of the order of the nodes:
    // StoreTLDeviceGenICamDocument comes first here although its node follows those of the other
    // two store commands.
    EXPECT_EQ(category_features(xml, "DebugControl"),
              (std::vector<std::string>{"StoreTLDeviceGenICamDocument", "StoreRemoteDeviceGenICamDocument",
                                        "StoreOriginalRemoteDeviceGenICamDocument",
                                        "DataStreamTransformMaxConcurrency", "DataStreamTransformOptimizationLevel",
                                        "DataStreamTransformProfilerOverlay", "DataStreamTransformProfilerLog"}));
    const auto root = category_features(xml, "Root");
    // Counted and not just looked for, because a category listed twice in Root would appear twice
    // in a consumer's feature tree.
    for (const char* category : {"StreamStatistics", "DataStreamControl", "DebugControl"})
        EXPECT_EQ(std::ranges::count(root, category), 1) << category;
    EXPECT_STREQ(named_node(xml, "StreamLostFrameCount").child_value("Description"),
                 "Number of lost frames due to queue under run. This number is initialized with zero at the time the "
                 "acquisition is started and incremented every time the data could not be acquired because there "
                 "was no buffer in the input buffer pool. It restarts at zero with every acquisition start.");
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceDocument, ::testing::ValuesIn(k_device_doc_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServiceDevice, SettingsAreAtomicsBehindTheirRegisters)
{
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(device_document(*dev).c_str()));
    EXPECT_EQ(write_register(*dev, xml, "DataStreamTransformMaxConcurrencyRegister", 2),
              GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(write_register(*dev, xml, "DataStreamTransformOptimizationLevelRegister", 1),
              GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(write_register(*dev, xml, "DataStreamTransformProfilerOverlayRegister", 1),
              GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(write_register(*dev, xml, "DataStreamTransformProfilerLogRegister", 1),
              GenTL::GC_ERR_SUCCESS);
    // The values differ between the settings, 2, 1 and 0, so a register wired to the wrong one of
    // these would show.
    EXPECT_EQ(write_register(*dev, xml, "ImageTransformQueueMode_Register", 0), GenTL::GC_ERR_SUCCESS);
    // Written through the registers and read through the device's own accessors, which shows that
    // both reach the same value. Two of the settings are also read back through their registers.
    EXPECT_EQ(dev->transform_max_concurrency(), 2u);
    EXPECT_EQ(dev->transform_optimization_level(), 1u);
    EXPECT_TRUE(dev->transform_profiler_overlay());
    EXPECT_TRUE(dev->transform_profiler_log());
    EXPECT_EQ(read_register(*dev, xml, "ImageTransformQueueMode_Register"), 0u);
    EXPECT_EQ(read_register(*dev, xml, "DataStreamTransformMaxConcurrencyRegister"), 2u);
}

TEST_F(ServiceDevice, SettingsAreLockedWhileAnAcquisitionRuns)
{
    stream_rig rig(2, 4096);
    ASSERT_TRUE(rig.ready(2));
    // The fake channel must know the rig's stream before the device opens and the stream is
    // started on it. The rig is a local declared first and lives until the end of the test.
    channel.open_info = rig.open_info();
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(device_document(*dev).c_str()));
    // Checks the link as well as the register: a consumer locks the feature only if its pIsLocked
    // names the register whose value is followed below.
    EXPECT_STREQ(named_node(xml, "ImageTransformQueueMode").child_value("pIsLocked"),
                 "IsLockedDueToStreamOpen_Register");
    EXPECT_EQ(read_register(*dev, xml, "IsLockedDueToStreamOpen_Register"), 0u);

    auto stream = open_stream();
    ASSERT_TRUE(stream);
    GenTL::BUFFER_HANDLE buffer = nullptr;
    // The handle is overwritten in each round, as the stream keeps track of the announced buffers
    // and the test needs none of them again.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(stream->alloc_and_announce_buffer(4096, nullptr, &buffer).code, GenTL::GC_ERR_SUCCESS);
    ASSERT_EQ(stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE).code,
              GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(read_register(*dev, xml, "IsLockedDueToStreamOpen_Register"), 1u);
    ASSERT_EQ(stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT).code, GenTL::GC_ERR_SUCCESS);
    // The stream is still open at this point, so the register follows the running acquisition and
    // not the opening of the stream, despite its name.
    EXPECT_EQ(read_register(*dev, xml, "IsLockedDueToStreamOpen_Register"), 0u);
}

// ---- the document store commands

TEST_F(ServiceDevice, StoreCommandsWriteNoFileWithoutADocument)
{
    scratch_dir dir;
    settings.set_string("debug_directory", dir.path().string());
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    // An error code alone is not enough: the two checks below also rule out that the command
    // created an empty file before it noticed that there was nothing to store.
    EXPECT_NE(dev->store_original_remote_device_document().code, GenTL::GC_ERR_SUCCESS);
    EXPECT_NE(dev->store_remote_device_document().code, GenTL::GC_ERR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Model_RemoteDevice_orig.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Model_RemoteDevice.xml"));

    {
        std::lock_guard lock(device.mutex);
        // The four bytes "<x/>" are no GenICam document, yet the file must have exactly 4 bytes:
        // the original is stored as it came, without being parsed or completed.
        device.original_document = std::vector<std::byte>{std::byte{'<'}, std::byte{'x'}, std::byte{'/'},
                                                          std::byte{'>'}};
    }
    ASSERT_EQ(dev->store_original_remote_device_document().code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "Model_RemoteDevice_orig.xml"), 4u);
    // The command is reached through the node map, so the document exists.
    ASSERT_FALSE(device_document(*dev).empty());
    ASSERT_EQ(dev->store_tl_device_document().code, GenTL::GC_ERR_SUCCESS);
    EXPECT_GT(std::filesystem::file_size(dir.path() / "Model_TLDevice.xml"), 100u);
}

// ---- the document store under the rule of named paths

constexpr uid_t k_other_user = 4242;
// Generous for a command that should end at once. It only decides when a blocked store counts as
// hanging, so a slow machine does not fail the test.
constexpr std::chrono::seconds k_store_bound{20};
// Made of the model name "Model" and a suffix, so it holds only as long as the fixture's device
// has that model.
constexpr const char* k_tl_document_name = "Model_TLDevice.xml";

// Sorted because a directory is listed in no particular order, while the callers compare with a
// fixed list.
std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The process works in the folder while it lives.
class working_in {
public:
    // The old folder is held by a descriptor and not by its path, so the way back does not depend
    // on names. The working folder belongs to the whole process, so while the object lives other
    // threads resolve relative paths there too.
    explicit working_in(const std::filesystem::path& folder) : m_before(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
        m_ok = m_before >= 0 && ::chdir(folder.c_str()) == 0;
    }
    working_in(const working_in&) = delete;
    working_in& operator=(const working_in&) = delete;
    ~working_in()
    {
        // Without a descriptor the constructor did not change the folder either, so there is
        // nothing to undo.
        if (m_before < 0)
            return;
        EXPECT_EQ(::fchdir(m_before), 0);
        ::close(m_before);
    }
    bool ok() const noexcept { return m_ok; }

private:
    int m_before;
    bool m_ok = false;
};

// Root as the consumer, with another user's folder and a private file of
// root's own (0600 in a 0700 folder) that the other user would have the
// store write over.
class DocumentStore : public ServiceDeviceFixture {
protected:
    void SetUp() override
    {
        // Checked before the fixture is set up: the skip returns from SetUp and the test body does
        // not run, so without root nothing is started for nothing.
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving entries to another user takes root";
        ServiceDeviceFixture::SetUp();
        // Opens the scratch folder for passing through, so that the only thing keeping the other
        // user from the private file is the mode of its own folder and file.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        theirs = dir.path() / "theirs";
        std::filesystem::create_directory(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), k_other_user, k_other_user), 0);
        const auto private_folder = dir.path() / "private";
        std::filesystem::create_directory(private_folder);
        ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
        target = private_folder / "kept.xml";
        // The stream is a temporary and closes at the end of the statement, so the text is in the
        // file before its mode is set.
        std::ofstream(target) << "root's own private file";
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    }

    // The other user's link at the document's name in `folder`, to root's file.
    void plant_link(const std::filesystem::path& folder)
    {
        const auto link = folder / k_tl_document_name;
        std::filesystem::create_symlink(target, link);
        // lchown changes the owner of the link itself. chown would follow it and give root's
        // private file to the other user, which would undo the setup.
        ASSERT_EQ(::lchown(link.c_str(), k_other_user, k_other_user), 0);
    }

    // The TL device's store command as a consumer's node map executes it:
    // a write of its register. Run on a thread of its own and waited for
    // with a bound; a store still blocked then (on a FIFO at the name) is
    // freed by a reader, which empties the FIFO until the command ends.
    std::optional<GenTL::GC_ERROR> execute_store(const std::filesystem::path& fifo = {})
    {
        // The document is read on the calling thread before the bound starts to count. If it does
        // not load there is no register to write, and the result is empty just as for a command
        // that ran too long.
        pugi::xml_document xml;
        if (!xml.load_string(device_document(*dev).c_str()))
            return std::nullopt;
        auto done = std::async(std::launch::async, [&] {
            return write_register(*dev, xml, "StoreTLDeviceGenICamDocument_Register", 1);
        });
        if (done.wait_for(k_store_bound) == std::future_status::ready)
            return done.get();
        if (!fifo.empty()) {
            // Opening a FIFO for writing blocks until there is a reader, so this open is what
            // frees the store. O_NONBLOCK keeps the open itself and the reads below from blocking
            // in turn.
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::array<char, 4096> drained{};
            // Read returns 0 when no writer is connected and -1 when the FIFO is empty for the
            // moment; both end the inner loop, and the outer one waits 10 ms before it looks
            // again.
            while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
                while (reader >= 0 && ::read(reader, drained.data(), drained.size()) > 0) {
                }
            if (reader >= 0)
                ::close(reader);
        }
        // The task uses the local document by reference, so the function must not return while it
        // runs. The result stays empty even if the command ended by now: it missed the bound.
        done.wait();
        return std::nullopt;
    }

    scratch_dir dir;
    std::filesystem::path theirs;
    std::filesystem::path target;
};

// How the consumer names the other user's folder.
enum class named_by { working_folder, trusted_file };

struct refused_store_case {
    const char* name;
    named_by folder;
    bool fifo;             // a FIFO of the other user at the name, else their link to root's file
    // The words the warning uses for such an entry, which the test puts into the text it expects.
    const char* kind;
};

const refused_store_case k_refused_store_cases[] = {
    {"link_in_the_working_folder", named_by::working_folder, false, "a symbolic link"},
    {"link_in_a_folder_a_trusted_file_names", named_by::trusted_file, false, "a symbolic link"},
    {"fifo_in_the_working_folder", named_by::working_folder, true, "a FIFO"},
    {"fifo_in_a_folder_a_trusted_file_names", named_by::trusted_file, true, "a FIFO"},
};

// In the namespace of the struct, where GoogleTest finds it through its argument; a failing row
// then prints its name instead of its bytes.
void PrintTo(const refused_store_case& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedDocumentStore : public DocumentStore, public ::testing::WithParamInterface<refused_store_case> {};

// Root working in the other user's folder, or root's own prop-init file
// (0644) naming it as "debug_directory": that user's entry at the
// document's name stays, root's file behind a link keeps its size, inode and
// bytes, the command fails at once with a warning that says why, and
// nothing is written into the folder.
TEST_P(RefusedDocumentStore, LeavesTheEntryAndItsTargetAndFails)
{
    const auto& c = GetParam();
    const auto document = theirs / k_tl_document_name;
    if (c.fifo) {
        ASSERT_EQ(::mkfifo(document.c_str(), 0644), 0);
        // The FIFO is made by root and then given away, since the entry must belong to the other
        // user, as the link in the other branch does.
        ASSERT_EQ(::lchown(document.c_str(), k_other_user, k_other_user), 0);
    } else {
        plant_link(theirs);
    }
    if (c.folder == named_by::trusted_file) {
        const auto init = dir.path() / "init.json";
        // The doubled braces are single ones after formatting, so the file holds one JSON object
        // with the key "debug_directory" and the other user's folder as its value.
        std::ofstream(init) << fmt::format(R"({{"debug_directory": "{}"}})", theirs.string());
        // Set explicitly, so that the mode does not depend on the umask the tests run with.
        ASSERT_EQ(::chmod(init.c_str(), 0644), 0);
        ASSERT_TRUE(gds_helper::load_property_store_from_json_file(settings, init,
                                                                   gds_helper::producer_paths_remedy("V4L2")));
        ASSERT_TRUE(settings.has_key("debug_directory"));
    }
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    // Both states are taken after the entry is planted and the device is open, so the comparison
    // at the end covers the store command alone.
    const auto entry = state_of(document);
    const auto kept = state_of(target);

    device_log_capture log;
    std::optional<GenTL::GC_ERROR> result;
    {
        // The rows that name the folder through the file work in the scratch folder instead, so
        // there the path can only come from the setting. The block ends the change of folder
        // before the checks that follow.
        const working_in work(c.folder == named_by::working_folder ? theirs : dir.path());
        ASSERT_TRUE(work.ok());
        // The path is passed only for a FIFO, because a link needs no reader to free a blocked
        // store.
        result = execute_store(c.fifo ? document : std::filesystem::path());
    }
    ASSERT_TRUE(result) << "the store command did not end within " << k_store_bound.count() << " s";
    EXPECT_EQ(*result, GenTL::GC_ERR_ERROR);
    EXPECT_TRUE(log.contains(fmt::format("Failed to store the GenICam document due to '{}' is {}, not a regular file.",
                                         document.string(), c.kind)));
    EXPECT_EQ(state_of(document), entry);
    EXPECT_EQ(state_of(target), kept);
    // The entry must be the only name left: a temporary file beside it would also count as
    // something written into the folder.
    EXPECT_EQ(names_in(theirs), std::vector<std::string>{k_tl_document_name});
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedDocumentStore, ::testing::ValuesIn(k_refused_store_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// In a folder every user may write with the sticky bit (as /tmp), the other
// user's link at the name is planted: root takes it away, says so, and
// writes its document there, never through the link.
TEST_F(DocumentStore, AnotherUsersLinkInAStickyFolderIsTakenAwayAndTheDocumentWritten)
{
    const auto shared = dir.path() / "shared";
    std::filesystem::create_directory(shared);
    // The leading 1 is the sticky bit: everyone may create entries, but only their owners, the
    // folder's owner or root may remove them. chmod is used because the mode given at creation
    // would be reduced by the umask.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    plant_link(shared);
    settings.set_string("debug_directory", shared.string());
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    const auto kept = state_of(target);

    device_log_capture log;
    EXPECT_EQ(execute_store(), GenTL::GC_ERR_SUCCESS);
    const auto document = shared / k_tl_document_name;
    EXPECT_TRUE(log.contains(gds_helper::planted_entry_removed_text(document, k_other_user)));
    const auto written = state_of(document);
    ASSERT_TRUE(written);
    // A regular file owned by root shows that the name no longer leads to the link. That the link
    // was not followed is shown by root's file being unchanged at the end.
    EXPECT_TRUE(S_ISREG(written->mode));
    EXPECT_EQ(written->owner, 0u);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two whole documents.
    EXPECT_TRUE(written->content == device_document(*dev)) << written->size << " bytes written";
    EXPECT_EQ(state_of(target), kept);
}

// The control: in a folder of the consumer's own, the command writes the
// document, over an older and longer one of its own, and it parses.
TEST_F(DocumentStore, InAFolderOfTheConsumersOwnTheDocumentIsWrittenAndParses)
{
    const auto own = dir.path() / "own";
    std::filesystem::create_directory(own);
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    const auto document = own / k_tl_document_name;
    settings.set_string("debug_directory", own.string());
    ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
    const auto served = device_document(*dev);
    ASSERT_FALSE(served.empty());
    // Twice as long as the document to come: a store that writes over the old bytes without
    // cutting the file would leave a tail of x's, which the comparison of the contents finds.
    std::ofstream(document) << std::string(2 * served.size(), 'x');
    const auto older = state_of(document);
    ASSERT_TRUE(older);

    EXPECT_EQ(execute_store(), GenTL::GC_ERR_SUCCESS);
    const auto written = state_of(document);
    ASSERT_TRUE(written);
    // The same inode means that the existing file was written over and not replaced by a new one
    // under the same name.
    EXPECT_EQ(written->inode, older->inode);
    EXPECT_TRUE(written->content == served) << written->size << " bytes written, " << served.size() << " served";
    pugi::xml_document xml;
    EXPECT_TRUE(xml.load_file(document.c_str()));
    EXPECT_TRUE(xml.child("RegisterDescription"));
    EXPECT_EQ(names_in(own), std::vector<std::string>{k_tl_document_name});
}

} // namespace
