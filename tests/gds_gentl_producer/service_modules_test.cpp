// The system and interface objects against the scripted fake service on the
// real RPC server endpoint.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "gds_gentl_producer/notification_entry.h"
#include "gds_gentl_producer/producer_system_base.h"
#include "gds_helper/logger_table.h"
#include "gds_helper/property_store_map.h"
#include "genicam_parser/genicam_error.h"
#include "gentl_producer/GenApiEvent.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/IEvent.h"
#include "ipc_rpc/executor_thread_pool_interface.h"
#include "support/eventually.h"
#include "support/patient_system.h"
#include "v4l2drv_gentl_producer/interface_instance.h"
#include "v4l2drv_gentl_producer/system_instance.h"

#include "fake_service.h"

namespace {

using GenTL::Producer::GenApiEvent;
using GenTL::Producer::HandleMap;
using test_support::eventually;

// Ids of this process's threads now.
std::set<std::string> thread_ids()
{
    // Linux keeps one directory per thread under /proc/self/task, named after the thread id. With
    // the error code argument, a failure to open it gives an empty set instead of an exception.
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(task.path().filename().string());
    return ids;
}

// Threads that exist now and did not before: threads of earlier tests that
// end meanwhile do not count, only ones started since.
std::size_t threads_started_since(const std::set<std::string>& before)
{
    // Compares ids instead of totals: with 10 and 11 before and 10 and 12 now, the totals are
    // equal but the result is 1.
    std::size_t count = 0;
    for (const auto& id : thread_ids())
        count += !before.contains(id);
    return count;
}

// The Address of a register node in the port's own document, read as a
// consumer does: address and size from the "local:" URL.
template <class Port>
std::optional<std::uint64_t> register_address(Port& port, const char* name)
{
    std::array<char, 512> url{};
    // Goes in as the capacity of the buffer, as the GenTL size arguments do.
    std::size_t url_size = url.size();
    GenTL::INFO_DATATYPE type = 0;
    if (!port.get_port_url_info(0, GenTL::URL_INFO_URL, &type, url.data(), &url_size).ok())
        return std::nullopt;
    const std::string text(url.data());
    // Searched from the end, so a semicolon earlier in the URL does no harm. For
    // "local:a.xml;1000;20" the last two fields are read as hexadecimal: address 0x1000 and size
    // 0x20, which is 32 bytes.
    const auto size_at = text.rfind(';');
    const auto address_at = text.rfind(';', size_at - 1);
    if (size_at == std::string::npos || address_at == std::string::npos)
        return std::nullopt;
    const auto address = std::stoull(text.substr(address_at + 1, size_at - address_at - 1), nullptr, 16);
    const auto size = std::stoull(text.substr(size_at + 1), nullptr, 16);
    std::vector<char> document(size);
    std::size_t length = document.size();
    // The document is read through the same port as the registers, so finding an address also
    // exercises read_port.
    if (!port.read_port(address, document.data(), &length).ok())
        return std::nullopt;
    pugi::xml_document xml;
    // Parses only the length that read_port reported back, not the size of the vector.
    if (!xml.load_buffer(document.data(), length))
        return std::nullopt;
    const auto node = xml.find_node(
        [&](const pugi::xml_node& n) { return std::string_view(n.attribute("Name").value()) == name; });
    if (!node)
        return std::nullopt;
    // Base 0 lets the prefix choose the base, so an address written with 0x is read as
    // hexadecimal.
    return std::stoull(node.child_value("Address"), nullptr, 0);
}

// One queued GenApi event: (id, data).
std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> next_event(GenTL::Producer::IEvent& event)
{
    // The record is a flat byte block: the id in the first 8 bytes, then the data length and the
    // data at the offsets that GenApiEvent publishes. memcpy is used because a byte array need not
    // be aligned for a 64-bit read. A failed get_data gives no value, which callers check before
    // they look at the event.
    std::array<std::uint8_t, GenApiEvent::k_record_size> record{};
    std::size_t size = record.size();
    if (!event.get_data(record.data(), &size, 30000).ok())
        return std::nullopt;
    std::uint64_t id = 0;
    std::uint64_t length = 0;
    std::memcpy(&id, record.data(), 8);
    std::memcpy(&length, record.data() + GenApiEvent::k_data_length_offset, 8);
    const auto* data = record.data() + GenApiEvent::k_data_offset;
    return std::pair{id, std::vector<std::uint8_t>(data, data + length)};
}

// Gives each test its own fake service with one interface, "if0", and a system connected to it.
// Tests steer the service and look at what reached it through the shared script, and hold
// script.mutex while they use its ids and recorded calls.
class ServiceModules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The converters and the interface list are set up before the system is created. started()
        // returns an error code, so false means that the service is up.
        register_producer_converters();
        script.interfaces = {make_interface("if0", "Adapter 0")};
        ASSERT_FALSE(service.started()) << service.started().message();
        auto created = test_support::create_system_within(tl, settings, service.id());
        ASSERT_TRUE(created.has_value()) << created.error().message;
        // Creation returns the general type. The cast gives access to the concrete system, and the
        // assertion after it catches any other type, for which the cast yields null.
        system = std::dynamic_pointer_cast<v4l2drv::gentl::system_instance>(*created);
        ASSERT_TRUE(system);
    }

    void TearDown() override
    {
        // SetUp may have stopped before it made a system, and TearDown still runs then. The system
        // is closed while the service is still a live member of the fixture.
        if (system)
            system->close();
        system.reset();
    }

    static interface_info make_interface(std::string id, std::string name)
    {
        interface_info info;
        info.id = std::move(id);
        info.display_name = std::move(name);
        info.tl_type = "UVC";
        return info;
    }

    static device_info make_device(std::string id, std::uint32_t status, std::uint32_t access)
    {
        device_info info;
        info.id = std::move(id);
        info.model_name = "Model";
        info.status = status;
        info.access_mode = access;
        return info;
    }

    // Updates the interface list before opening, so that the system has fetched "if0" from the
    // service. The GenTL call hands back an opaque handle, and the handle map turns it into the
    // object. Each failure gives null, which callers assert on.
    std::shared_ptr<v4l2drv::gentl::interface_instance> open_interface()
    {
        if (!system->update_interface_list(nullptr, 0).ok())
            return nullptr;
        GenTL::IF_HANDLE handle = nullptr;
        if (!system->open_interface("if0", &handle).ok())
            return nullptr;
        return std::dynamic_pointer_cast<v4l2drv::gentl::interface_instance>(
            HandleMap::instance().lookup_as<GenTL::Producer::IInterface>(handle));
    }

    // Works for the system and for an interface alike, since both offer register_event. Register
    // before raising a notification, as the tests do, so that the event is there to receive it.
    template <class Module>
    std::shared_ptr<GenTL::Producer::IEvent> module_event(Module& module)
    {
        GenTL::EVENT_HANDLE handle = nullptr;
        if (!module.register_event(GenTL::EVENT_MODULE, &handle).ok())
            return nullptr;
        return HandleMap::instance().lookup_as<GenTL::Producer::IEvent>(handle);
    }

    const GenTL::Producer::TransportLayerInfo tl = test_tl_info();
    gds_helper::property_store_map settings;
    service_script script;
    // Declared after the script it refers to and before the system. Members are destroyed in
    // reverse order, so the system goes first, then the service, then the script.
    fake_service service{script};
    std::shared_ptr<v4l2drv::gentl::system_instance> system;
};

TEST(ServiceConnection, NoServiceLeavesNoThreadBehind)
{
    register_producer_converters();
    // A sanitizer runtime starts a helper thread of its own with the first
    // thread of the process; start one first so that it is there before.
    std::thread([] {}).join();
    const auto before = thread_ids();
    scratch_dir dir;
    ipc_rpc::service_id id(unique_fake_name(), "1");
    // The path lies in a scratch directory where nothing creates a socket, so the connection has
    // to fail with the "no such socket" text checked below.
    id.socket_path = (dir.path() / "absent.socket").string();
    const auto tl = test_tl_info();
    gds_helper::property_store_map settings;
    const auto system = test_support::create_system_within(tl, settings, id);
    ASSERT_FALSE(system.has_value());
    EXPECT_EQ(system.error().code, GenTL::GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(system.error().message,
              fmt::format("Failed to connect to service via service-pipe '{}' (no such socket: is the service "
                          "running?). CTI version '9.9.9'.",
                          id.socket_path));
    // A thread may need a moment to disappear from /proc after it is told to stop, so the check is
    // repeated instead of made once.
    EXPECT_TRUE(eventually([&] { return threads_started_since(before) == 0; }));
}

TEST(ServiceConnection, EmptyCreateReplyIsNoData)
{
    register_producer_converters();
    service_script script;
    // Here the service does start and accepts the connection, but its create reply has no content.
    // The failure is therefore no data, not the access denied of a missing socket.
    fake_service service(script, create_answer::empty);
    ASSERT_FALSE(service.started());
    const auto tl = test_tl_info();
    gds_helper::property_store_map settings;
    const auto system = test_support::create_system_within(tl, settings, service.id());
    ASSERT_FALSE(system.has_value());
    EXPECT_EQ(system.error().code, GenTL::GC_ERR_NO_DATA);
    EXPECT_EQ(system.error().message, "Failed to deserialize create function result.");
}

TEST_F(ServiceModules, InterfaceListNotificationRaisesTheModuleEvent)
{
    auto event = module_event(*system);
    ASSERT_TRUE(event);
    std::uint64_t id = 0;
    {
        // The id is copied out under the lock, and the lock is released before raise_notification,
        // which is given the same script.
        std::lock_guard lock(script.mutex);
        id = script.interface_list_id;
    }
    ASSERT_TRUE(raise_notification(script, id));
    const auto raised = next_event(*event);
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->first, 0x4001u);
}

TEST_F(ServiceModules, ReadsOutsideTheLocalMapReachTheService)
{
    // Lies outside the register map that the producer serves itself, so both the read and the
    // write must be forwarded.
    const std::uint64_t address = 0x400000000010;
    std::array<std::uint8_t, 12> buffer{};
    std::size_t size = buffer.size();
    ASSERT_EQ(system->read_port(address, buffer.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(size, buffer.size());
    const auto expected = numbered_bytes(buffer.size(), 5);
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), buffer.size()), 0);
    const std::array<std::uint8_t, 3> written{1, 2, 3};
    size = written.size();
    ASSERT_EQ(system->write_port(address, written.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(size, written.size());
    // A register of the local map stays local.
    const auto local = register_address(*system, "ProducerLogLevel_Register");
    ASSERT_TRUE(local.has_value());
    std::uint32_t level = 0;
    size = sizeof(level);
    ASSERT_EQ(system->read_port(*local, &level, &size).code, GenTL::GC_ERR_SUCCESS);
    // Taken only after the last port call, so the test does not hold the script's lock while it
    // waits for the service.
    std::lock_guard lock(script.mutex);
    // One read in total shows that the URL lookup, the document read and the log level read were
    // answered locally. Had any of them been forwarded, the count would be higher.
    ASSERT_EQ(script.system_reads.size(), 1u);
    EXPECT_EQ(script.system_reads[0], (mem_call{address, 12, 0, 0}));
    ASSERT_EQ(script.system_writes.size(), 1u);
    EXPECT_EQ(script.system_writes[0].first, address);
    EXPECT_EQ(script.system_writes[0].second.size(), 3u);
}

TEST_F(ServiceModules, ProducerLogLevelRegisterReadsAndSetsTheDefaultLogger)
{
    const auto logger = gds_helper::log::get_logger(gds_helper::log::k_category_default);
    ASSERT_TRUE(logger);
    // The test changes the level of the real default logger, so the old level is kept and put back
    // at the end.
    const auto saved = logger->level();
    const auto address = register_address(*system, "ProducerLogLevel_Register");
    ASSERT_TRUE(address.has_value());
    // The register holds the spdlog level number. 6 is off, the highest level, so 7 is the first
    // value to be refused, and a refusal must leave the logger as it was.
    std::uint32_t value = 6;
    std::size_t size = sizeof(value);
    EXPECT_EQ(system->write_port(*address, &value, &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(logger->level(), spdlog::level::off);
    value = 0;
    size = sizeof(value);
    ASSERT_EQ(system->read_port(*address, &value, &size).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(value, 6u);
    value = 7;
    size = sizeof(value);
    const auto refused = system->write_port(*address, &value, &size);
    EXPECT_EQ(refused.code, GenTL::GC_ERR_INVALID_VALUE);
    EXPECT_EQ(logger->level(), spdlog::level::off);
    logger->set_level(saved);
}

TEST_F(ServiceModules, ServiceSettingsAreReadOverTheConnection)
{
    std::int64_t number = 0;
    // The getters return an error code, so false means success here. For has_key below, true means
    // that the key exists.
    EXPECT_FALSE(system->get_int64("answer", number));
    EXPECT_EQ(number, 42);
    std::string text;
    EXPECT_FALSE(system->get_string("name", text));
    EXPECT_EQ(text, "fake");
    EXPECT_EQ(system->get_int64("absent", number), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(system->has_key("answer"));
    EXPECT_FALSE(system->has_key("absent"));
}

TEST_F(ServiceModules, AfterTheServiceExitsUpdatesFailAndTheListStays)
{
    ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
    // The list is fetched once before the service stops. The later update fails with an I/O error
    // but must not empty the list, so the count is still 1.
    service.stop();
    const auto failed = system->update_interface_list(nullptr, 0);
    EXPECT_EQ(failed.code, GenTL::GC_ERR_IO);
    EXPECT_EQ(failed.message, "Connection was closed");
    std::uint32_t count = 0;
    ASSERT_EQ(system->get_num_interfaces(&count).code, GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    // With the connection gone, a key that exists in the service is reported as absent instead of
    // raising an error.
    EXPECT_FALSE(system->has_key("answer"));
}

struct store_case {
    const char* name;
    const char* display_name;
    const char* file_name;
};

// Each slash becomes an underscore and the dots stay, so "../up/and/away" turns into one file
// name, ".._up_and_away_TLSystem.xml", and no longer names a parent directory.
const store_case k_store_cases[] = {
    {"plain_name", "Test Producer", "Test Producer_TLSystem.xml"},
    {"slashes_sanitised", "../up/and/away", ".._up_and_away_TLSystem.xml"},
};

class SystemStoreCommand : public ::testing::TestWithParam<store_case> {};

TEST_P(SystemStoreCommand, WritesTheDocumentIntoTheDebugDirectory)
{
    register_producer_converters();
    scratch_dir dir;
    gds_helper::property_store_map settings;
    // Set before the system is created, since the settings are handed over at creation.
    settings.set_string("debug_directory", dir.path().string());
    auto tl = test_tl_info();
    tl.display_name = GetParam().display_name;
    service_script script;
    fake_service service(script);
    auto created = test_support::create_system_within(tl, settings, service.id());
    ASSERT_TRUE(created.has_value());
    auto system = std::dynamic_pointer_cast<v4l2drv::gentl::system_instance>(*created);
    const auto address = register_address(*system, "StoreTLsystemGenICamDocument_Register");
    ASSERT_TRUE(address.has_value());
    // Writing 1 to the register is the command. The file is looked for right after the write
    // returns, so storing must be finished by then.
    std::uint8_t one = 1;
    std::size_t size = 1;
    ASSERT_EQ(system->write_port(*address, &one, &size).code, GenTL::GC_ERR_SUCCESS);
    std::ifstream file(dir.path() / GetParam().file_name);
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("StoreTLSystemGenICamDocument"), std::string::npos);
    EXPECT_NE(text.str().find("DebugCategory"), std::string::npos);
    // Nothing landed outside the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(All, SystemStoreCommand, ::testing::ValuesIn(k_store_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the interface

TEST_F(ServiceModules, DevicesCarryTheirAccessStatus)
{
    // The first number is the device status and the second the access mode. "gone" has the
    // exclusive mode 3 but status 1, so it reports no access and not busy.
    set_devices(script, {make_device("free", 2, 0), make_device("held", 2, 3), make_device("gone", 1, 3)});
    auto interface = open_interface();
    ASSERT_TRUE(interface);
    ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
    const std::pair<const char*, std::int32_t> expected[] = {
        {"free", GenTL::DEVICE_ACCESS_STATUS_READWRITE},
        {"held", GenTL::DEVICE_ACCESS_STATUS_BUSY},
        {"gone", GenTL::DEVICE_ACCESS_STATUS_NOACCESS},
    };
    for (const auto& [id, status] : expected) {
        // Starts at -1, which none of the expected statuses uses, so a call that succeeds without
        // writing is noticed.
        std::int32_t value = -1;
        std::size_t size = sizeof(value);
        GenTL::INFO_DATATYPE type = 0;
        ASSERT_EQ(interface->get_device_info(id, GenTL::DEVICE_INFO_ACCESS_STATUS, &type, &value, &size).code,
                  GenTL::GC_ERR_SUCCESS)
            << id;
        EXPECT_EQ(value, status) << id;
    }
}

struct open_case {
    const char* name;
    GenTL::DEVICE_ACCESS_FLAGS flags;
    std::error_code refusal;
    GenTL::GC_ERROR code;
    std::optional<std::uint32_t> mode;  // what reached the service; nothing: no call
};

// The GenTL flags for read-only, control and exclusive are 2, 3 and 4, while the service expects
// 1, 2 and 3. Flags 0, 1 and 5 lie outside that range and are refused before any call is made. In
// the other rows the service refuses, and its error must come back as the matching GenTL code.
const open_case k_open_cases[] = {
    {"flags_unknown", 0, {}, GenTL::GC_ERR_INVALID_PARAMETER, std::nullopt},
    {"flags_none", 1, {}, GenTL::GC_ERR_INVALID_PARAMETER, std::nullopt},
    {"flags_past_exclusive", 5, {}, GenTL::GC_ERR_INVALID_PARAMETER, std::nullopt},
    {"unreachable", GenTL::DEVICE_ACCESS_READONLY, std::make_error_code(std::errc::host_unreachable),
     GenTL::GC_ERR_NOT_AVAILABLE, 1},
    {"denied", GenTL::DEVICE_ACCESS_CONTROL, std::error_code(-4, get_driver_error_category()),
     GenTL::GC_ERR_ACCESS_DENIED, 2},
    {"lost", GenTL::DEVICE_ACCESS_EXCLUSIVE, GenICam::make_error_code(GenICam::error::device_lost),
     GenTL::GC_ERR_ERROR, 3},
};

// ServiceModules is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class InterfaceOpen : public ServiceModules, public ::testing::WithParamInterface<open_case> {};

TEST_P(InterfaceOpen, FlagsAndRefusalsAsGenTLCodes)
{
    const auto& c = GetParam();
    set_devices(script, {make_device("cam", 2, 0)});
    script.open_device_error = c.refusal;
    auto interface = open_interface();
    ASSERT_TRUE(interface);
    ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
    GenTL::DEV_HANDLE handle = nullptr;
    const auto result = interface->open_device("cam", c.flags, &handle);
    EXPECT_EQ(result.code, c.code);
    if (c.code == GenTL::GC_ERR_NOT_AVAILABLE) {
        EXPECT_EQ(result.message, "Failed to open unreachable device.");
    }
    if (c.code == GenTL::GC_ERR_INVALID_PARAMETER) {
        EXPECT_EQ(result.message, "iOpenFlags has invalid value for this operation");
    }
    // A refused open must leave the caller's handle untouched.
    EXPECT_EQ(handle, nullptr);
    std::lock_guard lock(script.mutex);
    // Rows without a mode end here, once it is clear that nothing was sent to the service.
    if (!c.mode) {
        EXPECT_TRUE(script.open_device_calls.empty());
        return;
    }
    ASSERT_EQ(script.open_device_calls.size(), 1u);
    EXPECT_EQ(script.open_device_calls[0], (std::pair<std::string, std::uint32_t>{"cam", *c.mode}));
}

INSTANTIATE_TEST_SUITE_P(All, InterfaceOpen, ::testing::ValuesIn(k_open_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer is either the value the service reports or the error it refuses with. The value 77
// stands for a register that was not filled, and it is compared only when the read succeeds.
struct reach_case {
    const char* name;
    bool with_device;
    std::expected<std::uint32_t, std::error_code> answer;
    GenTL::GC_ERROR code;
    std::uint32_t value;
};

// 0 to 2 pass through unchanged. 3 is not a known state, so the read fails instead of handing it
// on, and driver error -5 becomes a timeout.
const reach_case k_reach_cases[] = {
    {"no_device_selected", false, 2u, GenTL::GC_ERR_INVALID_INDEX, 77},
    {"discovered", true, 0u, GenTL::GC_ERR_SUCCESS, 0},
    {"unreachable", true, 1u, GenTL::GC_ERR_SUCCESS, 1},
    {"reachable", true, 2u, GenTL::GC_ERR_SUCCESS, 2},
    {"unknown_value_is_an_error", true, 3u, GenTL::GC_ERR_ERROR, 77},
    {"service_refusal_converted", true, std::unexpected(std::error_code(-5, get_driver_error_category())),
     GenTL::GC_ERR_TIMEOUT, 77},
};

class InterfaceReachability : public ServiceModules, public ::testing::WithParamInterface<reach_case> {};

TEST_P(InterfaceReachability, RegisterAsksTheServiceOnEveryRead)
{
    const auto& c = GetParam();
    if (c.with_device)
        set_devices(script, {make_device("cam", 2, 0)});
    script.reachability = c.answer;
    auto interface = open_interface();
    ASSERT_TRUE(interface);
    ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
    const auto address = register_address(*interface, "DeviceReachableStatus_Register");
    ASSERT_TRUE(address.has_value());
    // Read twice on purpose: a cached answer would leave one recorded call instead of two. With no
    // device selected, the read fails before it reaches the service, so the count is 0.
    for (int read = 0; read < 2; ++read) {
        std::uint32_t value = 77;
        std::size_t size = sizeof(value);
        EXPECT_EQ(interface->read_port(*address, &value, &size).code, c.code);
        if (c.code == GenTL::GC_ERR_SUCCESS) {
            EXPECT_EQ(value, c.value);
        }
    }
    std::lock_guard lock(script.mutex);
    EXPECT_EQ(script.reachability_calls.size(), c.with_device ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(All, InterfaceReachability, ::testing::ValuesIn(k_reach_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the deliveries of one notification id through a registration of its
// own. Dispatch runs an id's registrations in the order they were made, so a
// delivery counted here has already reached every registration made before.
class delivery_counter {
public:
    delivery_counter(const std::shared_ptr<gds_producer::notification_registry>& registry, std::uint64_t id)
        : m_entry(registry)
    {
        m_entry.register_notification(id, [this] {
            std::lock_guard lock(m_mutex);
            ++m_count;
            m_changed.notify_all();
        });
    }

    // Waits for at least the given count, so a delivery that came before the call is not missed.
    // Returns false if the count is not reached within 30 seconds.
    bool reaches(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_count >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    gds_producer::notification_entry m_entry;  // last: withdrawn before what its callback uses goes
};

// True once every task posted to the pool before has ended: one task per
// pool thread, each waiting until all of them run, can all run only when no
// earlier task still holds a thread.
bool earlier_pool_tasks_ended(const std::weak_ptr<ipc_rpc::executor_thread_pool_interface>& weak,
                              std::size_t threads)
{
    // The pool is held only weakly, so it may be gone already; that counts as a failure. The
    // thread count must match the pool: with fewer tasks than threads they could all run beside an
    // earlier task, and with more they could never all run at once.
    const auto pool = weak.lock();
    if (!pool)
        return false;
    struct meeting {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t arrived = 0;
        bool released = false;
    };
    // Shared with the tasks, because they may still be waking up after this function has returned
    // and its locals are gone.
    const auto place = std::make_shared<meeting>();
    for (std::size_t i = 0; i < threads; ++i) {
        pool->post([place] {
            std::unique_lock lock(place->mutex);
            ++place->arrived;
            place->changed.notify_all();
            // Waiting gives up the lock, so the next task can arrive. The time limit frees the
            // thread even if the meeting never fills.
            place->changed.wait_for(lock, std::chrono::seconds(30), [&] { return place->released; });
        });
    }
    std::unique_lock lock(place->mutex);
    const bool all = place->changed.wait_for(lock, std::chrono::seconds(30),
                                             [&] { return place->arrived == threads; });
    // Set even when not all tasks arrived, so that those already waiting let go of their threads.
    place->released = true;
    place->changed.notify_all();
    return all;
}

TEST_F(ServiceModules, EventMessagesDuringAFetchLeadToOneMoreFetch)
{
    auto interface = open_interface();
    ASSERT_TRUE(interface);
    auto event = module_event(*interface);
    ASSERT_TRUE(event);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(script.mutex);
        id = script.event_messages_id;
        // The events are in place before the first notification, so the first fetch already has
        // something to find.
        script.events = {{0x9001, 0, 0, {std::byte{1}}}, {0x9002, 0, 0, {std::byte{2}, std::byte{3}}}};
    }
    // Made after the interface has been opened, so by the dispatch order a counted delivery has
    // already reached the interface.
    delivery_counter deliveries(system->registry(), id);
    {
        std::lock_guard gate(script.gate_mutex);
        // Makes fetches wait inside the fake service until the gate opens. The wait below then
        // confirms that the first fetch is really held there before the burst starts.
        script.hold_fetches = true;
    }
    ASSERT_TRUE(raise_notification(script, id));
    {
        std::unique_lock gate(script.gate_mutex);
        ASSERT_TRUE(script.gate_changed.wait_for(gate, std::chrono::seconds(30),
                                                 [&] { return script.fetches_waiting == 1; }));
    }
    // While the first fetch is in the service, a burst reaches the interface,
    // each one delivered before the next is raised (raised together, the
    // connection may hand them over as one, or only after the fetch's answer).
    constexpr int k_burst = 5;
    for (int i = 1; i <= k_burst; ++i) {
        ASSERT_TRUE(raise_notification(script, id));
        // The first notification counts as well, so the burst's first delivery is number 2 and its
        // fifth is number 6.
        ASSERT_TRUE(deliveries.reaches(1 + i)) << "delivery " << i << " of the burst";
    }
    {
        std::lock_guard gate(script.gate_mutex);
        script.hold_fetches = false;
        script.gate_changed.notify_all();
    }
    const auto first = next_event(*event);
    const auto second = next_event(*event);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, 0x9001u);
    EXPECT_EQ(first->second, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(second->first, 0x9002u);
    EXPECT_EQ(second->second, (std::vector<std::uint8_t>{2, 3}));
    // First waits for the second fetch to happen. Only after the pool has drained is the exact
    // count checked; checked earlier, a late third fetch could be missed.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script.mutex);
        return script.event_fetches >= 2;
    }));
    // Every run the burst posted has ended, fetching or not.
    ASSERT_TRUE(earlier_pool_tasks_ended(system->registry()->pool(),
                                         gds_producer::producer_system_base::k_pool_threads));
    {
        // The whole burst came during the first fetch: it asks for one more, not one each.
        std::lock_guard lock(script.mutex);
        EXPECT_EQ(script.event_fetches, 2);
    }
    // Gives up the test's interface reference before closing the system. TearDown then closes the
    // same system again, so close must accept a second call.
    interface.reset();
    system->close();
}

TEST_F(ServiceModules, DeviceListNotificationRaisesTheModuleEvent)
{
    auto interface = open_interface();
    ASSERT_TRUE(interface);
    auto event = module_event(*interface);
    ASSERT_TRUE(event);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(script.mutex);
        id = script.device_list_id;
    }
    // The interface object is given no direct call here: the event can only come from the
    // service's notification through the connection.
    ASSERT_TRUE(raise_notification(script, id));
    const auto raised = next_event(*event);
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->first, 0x3001u);
}

TEST_F(ServiceModules, InterfaceReadsOutsideItsMapReachTheService)
{
    auto interface = open_interface();
    ASSERT_TRUE(interface);
    std::array<std::uint8_t, 4> buffer{};
    std::size_t size = buffer.size();
    ASSERT_EQ(interface->read_port(0x400000000100, buffer.data(), &size).code, GenTL::GC_ERR_SUCCESS);
    std::lock_guard lock(script.mutex);
    // Exactly one recorded read, in the interface's own list, shows that the read was forwarded
    // once and as an interface read, not a system read.
    ASSERT_EQ(script.interface_reads.size(), 1u);
    EXPECT_EQ(script.interface_reads[0], (mem_call{0x400000000100, 4, 0, 0}));
}

} // namespace
