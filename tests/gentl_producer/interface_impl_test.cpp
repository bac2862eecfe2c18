/*
 * Exercises an interface module through scripted_interface, whose device lists and open errors are
 * set by the tests. The fixture builds a system and an interface on it, but nothing is listed
 * until update_device_list runs, so tests that need devices update first, either themselves or
 * through make() or ItfOpen. Opened devices and registered events go into the process-wide
 * HandleMap, which must be empty again after each test. Later tests reach the same state through
 * the registers of the node map, and the last one reads them while another thread changes the
 * list.
 */
#include "gentl_producer/InterfaceImpl.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gentl_producer/HandleMap.h"
#include "scripted_modules.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using namespace scripted_modules;

// Keeps the order of the ids, which matters because the change tests count a different order as a
// change.
std::vector<DeviceInfo> itf_devices(std::initializer_list<const char*> ids)
{
    std::vector<DeviceInfo> devices;
    for (const char* id : ids)
        devices.push_back(make_device_info(id));
    return devices;
}

// Gives each test a fresh system and an interface scripted with d0 and d1 but not yet updated.
class ItfFixture : public ::testing::Test {
protected:
    // The interface goes before the system it was built on. The test's own local references are
    // gone by now, so a handle still in the map was left behind by this test, and it fails here
    // instead of upsetting a later one.
    void TearDown() override
    {
        interface.reset();
        system.reset();
        EXPECT_EQ(HandleMap::instance().size(), 0u);
    }

    // Replaces the interface with one of the given type and lists its devices at once. From extra,
    // only the MAC address, gateways and subnets are used; its id and type are ignored. References
    // to the earlier interface are invalid afterwards.
    void make(std::string tl_type, std::vector<DeviceInfo> devices, InterfaceInfo extra = {})
    {
        // Lets go of the fixture's old interface before the new one with the same id is built.
        interface.reset();
        auto info = make_interface_info("if0", tl_type);
        info.mac_address = extra.mac_address;
        info.gateways = extra.gateways;
        info.subnets = extra.subnets;
        interface = std::make_shared<scripted_interface>(*system, info, devices);
        // A failure here leaves just this method, so the calling test still carries on.
        ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GC_ERR_SUCCESS);
    }

    // Uses EXPECT_EQ because ASSERT_EQ can't be used in a function that returns a value. The array
    // starts zeroed, so a failed call that writes nothing yields an empty string.
    std::string device_id(std::uint32_t index)
    {
        std::array<char, 64> id{};
        std::size_t size = id.size();
        EXPECT_EQ(interface->get_device_id(index, id.data(), &size).code, GC_ERR_SUCCESS);
        return id.data();
    }

    std::int32_t access_status(const char* id)
    {
        // Starts at -1 so that a status that was not written can be noticed by the caller's
        // comparison.
        std::int32_t status = -1;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        std::size_t size = sizeof(status);
        EXPECT_EQ(interface->get_device_info(id, DEVICE_INFO_ACCESS_STATUS, &type, &status, &size).code,
                  GC_ERR_SUCCESS);
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
        return status;
    }

    // The members are initialised in the order they are declared, and each one here uses the one
    // before it, so they must not be reordered.
    TransportLayerInfo tl = make_tl_info("BRM");
    std::shared_ptr<scripted_system> system = std::make_shared<scripted_system>(tl);
    std::shared_ptr<scripted_interface> interface =
        std::make_shared<scripted_interface>(*system, make_interface_info("if0"), itf_devices({"d0", "d1"}));
};

// ---- information

TEST_F(ItfFixture, AnswersItsOwnInformationAndItsParent)
{
    std::array<char, 64> text{};
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t size = text.size();
    ASSERT_EQ(interface->get_info(INTERFACE_INFO_TLTYPE, &type, text.data(), &size).code, GC_ERR_SUCCESS);
    EXPECT_STREQ(text.data(), "BRM");
    EXPECT_EQ(interface->get_info(static_cast<INTERFACE_INFO_CMD>(3), &type, text.data(), &size).code,
              GC_ERR_NOT_IMPLEMENTED);
    TL_HANDLE parent = nullptr;
    ASSERT_EQ(interface->get_parent_tl(&parent).code, GC_ERR_SUCCESS);
    // A handle is an untyped pointer, so the address compared must be that of the IHandleTarget
    // base, which can differ from the address of the whole object.
    EXPECT_EQ(parent, static_cast<IHandleTarget*>(system.get()));
    EXPECT_EQ(interface->get_parent_tl(nullptr).message, "phSystem == nullptr");
    // Starts at a wrong value, so the 0 expected below must have been written by the call.
    std::uint32_t count = 9;
    ASSERT_EQ(interface->get_num_devices(&count).code, GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);  // nothing listed before the first update
    EXPECT_EQ(interface->get_num_devices(nullptr).message, "piNumDevices == nullptr");
    size = text.size();
    // Index 0 is already past the end while the list is empty.
    const auto past = interface->get_device_id(0, text.data(), &size);
    EXPECT_EQ(past.code, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(past.message, "iIndex >= numDevices");
}

// ---- change detection

struct itf_change_case {
    const char* name;
    // The answer to the second update; the first lists the d0 and d1 scripted by the fixture.
    std::vector<DeviceInfo> second;
    bool8_t changed;
};

// Sets the name to an empty text, which must count as different from no name at all. The record is
// taken by value, so the caller's copy stays as it was.
DeviceInfo itf_renamed(DeviceInfo info)
{
    info.user_defined_name = "";
    return info;
}

const itf_change_case k_itf_change_cases[] = {
    {"same_entries_same_order", itf_devices({"d0", "d1"}), 0},
    {"same_entries_other_order", itf_devices({"d1", "d0"}), 1},
    {"one_gone", itf_devices({"d0"}), 1},
    {"one_more", itf_devices({"d0", "d1", "d2"}), 1},
    {"empty_user_name_is_not_absent", {make_device_info("d0"), itf_renamed(make_device_info("d1"))}, 1},
};

// WithParamInterface adds the parameter without a second Test base, which TestWithParam would
// bring in beside the one from ItfFixture.
class ItfChange : public ItfFixture, public ::testing::WithParamInterface<itf_change_case> {};

TEST_P(ItfChange, ReplacesTheListOnlyWhenTheAnswerDiffers)
{
    const auto& c = GetParam();
    bool8_t changed = 0;
    // The list goes from empty to two entries, so this update reports a change in each row.
    ASSERT_EQ(interface->update_device_list(&changed, 40).code, GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    // Sets what the next update finds; the interface's own list stays the same until that update
    // runs.
    interface->script_devices(c.second);
    ASSERT_EQ(interface->update_device_list(&changed, 41).code, GC_ERR_SUCCESS);
    EXPECT_EQ(changed, c.changed);
    std::uint32_t count = 0;
    ASSERT_EQ(interface->get_num_devices(&count).code, GC_ERR_SUCCESS);
    ASSERT_EQ(count, c.second.size());
    // Compares ids by position, so a reordered list is checked too. In the row with the empty user
    // name the ids are the same, and only the changed flag tells the lists apart.
    for (std::uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(device_id(i), c.second[i].id);
    // Two different time-outs show that each was passed on, and in order. The extra parentheses
    // stop the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ(interface->enumeration_timeouts(), (std::vector<std::uint64_t>{40, 41}));
}

INSTANTIATE_TEST_SUITE_P(Table, ItfChange, ::testing::ValuesIn(k_itf_change_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItfFixture, AFailedUpdateKeepsTheList)
{
    ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GC_ERR_SUCCESS);
    // The scripted answer is either a list or an error; this one makes the next update fail.
    interface->script_devices(std::unexpected(Error{GC_ERR_IO, "gone"}));
    const auto result = interface->update_device_list(nullptr, 0);
    EXPECT_EQ(result.code, GC_ERR_IO);
    EXPECT_EQ(result.message, "gone");
    // The second entry being readable shows that the failed update neither emptied nor shortened
    // the list.
    EXPECT_EQ(device_id(1), "d1");
}

// ---- opening devices

class ItfOpen : public ItfFixture {
protected:
    // Lists d0 and d1 before the test body; if this fails, GoogleTest skips the body.
    void SetUp() override { ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GC_ERR_SUCCESS); }
};

// Describes one refused open_device call and the state to set up before it. With open_first, d0 is
// opened beforehand; with list_without_it, the list is then updated to hold d1 alone.
struct itf_open_refusal {
    const char* name;
    const char* id;
    bool null_handle;
    bool open_first;
    bool list_without_it;
    GC_ERROR code;
    const char* message;
};

// The last two rows fix the order of the checks: an id is looked up in the list before the open
// devices are considered. An open d0 that has dropped off the list is therefore unknown, not in
// use.
const itf_open_refusal k_itf_open_refusals[] = {
    {"null_id", nullptr, false, false, false, GC_ERR_INVALID_ID, "sDeviceID == nullptr"},
    {"null_handle", "d0", true, false, false, GC_ERR_INVALID_PARAMETER, "phDevice == nullptr"},
    {"unknown_id", "d9", false, false, false, GC_ERR_INVALID_ID, "Unknown sDeviceID"},
    {"open_and_listed", "d0", false, true, false, GC_ERR_RESOURCE_IN_USE, "Device already opened"},
    {"open_but_no_longer_listed", "d0", false, true, true, GC_ERR_INVALID_ID, "Unknown sDeviceID"},
};

class ItfOpenRefusal : public ItfOpen, public ::testing::WithParamInterface<itf_open_refusal> {};

TEST_P(ItfOpenRefusal, RegistersNothingMore)
{
    const auto& c = GetParam();
    DEV_HANDLE first = nullptr;
    if (c.open_first) {
        ASSERT_EQ(interface->open_device("d0", DEVICE_ACCESS_CONTROL, &first).code, GC_ERR_SUCCESS);
    }
    if (c.list_without_it) {
        interface->script_devices(itf_devices({"d1"}));
        ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GC_ERR_SUCCESS);
    }
    // Counted after the set-up steps, so a device opened on purpose is included and the refused
    // call must add nothing to it.
    const auto handles = HandleMap::instance().size();
    DEV_HANDLE handle = nullptr;
    const auto result = interface->open_device(c.id, DEVICE_ACCESS_CONTROL, c.null_handle ? nullptr : &handle);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(HandleMap::instance().size(), handles);
}

INSTANTIATE_TEST_SUITE_P(Table, ItfOpenRefusal, ::testing::ValuesIn(k_itf_open_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItfOpen, AFailingOpenHookIsPassedOnAndRegistersNothing)
{
    // Makes the open step itself fail although d0 is listed, so the error has to come back with
    // its code and text unchanged.
    interface->open_error = Error{GC_ERR_NOT_AVAILABLE, "Failed to open unreachable device."};
    DEV_HANDLE handle = nullptr;
    const auto result = interface->open_device("d0", DEVICE_ACCESS_CONTROL, &handle);
    EXPECT_EQ(result.code, GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(result.message, "Failed to open unreachable device.");
    EXPECT_EQ(HandleMap::instance().size(), 0u);
}

TEST_F(ItfOpen, OpenRegistersAndCloseLetsTheSameIdOpenAgain)
{
    DEV_HANDLE handle = nullptr;
    ASSERT_EQ(interface->open_device("d0", DEVICE_ACCESS_CONTROL, &handle).code, GC_ERR_SUCCESS);
    auto found = HandleMap::instance().lookup(handle);
    EXPECT_EQ(found.kind, handle_kind_device);
    auto device = std::dynamic_pointer_cast<IDevice>(found.object);
    ASSERT_TRUE(device);
    // Drops the extra reference held by the lookup result. Without this the device would outlive
    // the reset below and the expired() check would fail.
    found.object.reset();
    EXPECT_EQ(&device->parent_interface(), interface.get());
    ASSERT_EQ(interface->close_device(*device).code, GC_ERR_SUCCESS);
    // The handle stops resolving at once, although the local pointer still keeps the device object
    // alive.
    EXPECT_FALSE(HandleMap::instance().lookup(handle).object);
    device.reset();
    // With the last local reference gone, the device must be destroyed, which shows that the
    // closed device is not kept by anything else.
    EXPECT_TRUE(interface->last_device.expired());
    // This device is left open on purpose of the check in TearDown, which expects its handle to
    // disappear along with the interface.
    ASSERT_EQ(interface->open_device("d0", DEVICE_ACCESS_CONTROL, &handle).code, GC_ERR_SUCCESS);
}

TEST_F(ItfOpen, AccessStatusIsTheListedOneForClosedAndTheDevicesOwnForOpenDevices)
{
    EXPECT_EQ(access_status("d0"), DEVICE_ACCESS_STATUS_READWRITE);
    DEV_HANDLE handle = nullptr;
    ASSERT_EQ(interface->open_device("d0", DEVICE_ACCESS_READONLY, &handle).code, GC_ERR_SUCCESS);
    // The device was listed as READWRITE but opened read-only, so this answer can't come from the
    // list. The neighbour d1 is still closed and keeps its listed status.
    EXPECT_EQ(access_status("d0"), DEVICE_ACCESS_STATUS_OPEN_READONLY);
    EXPECT_EQ(access_status("d1"), DEVICE_ACCESS_STATUS_READWRITE);
    std::array<char, 8> text{};
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t size = text.size();
    EXPECT_EQ(interface->get_device_info(nullptr, DEVICE_INFO_ID, &type, text.data(), &size).message,
              "sDeviceID == nullptr");
    EXPECT_EQ(interface->get_device_info("d9", DEVICE_INFO_ID, &type, text.data(), &size).message,
              "Unknown sDeviceID");
}

TEST_F(ItfOpen, CloseRemovesTheHandlesOfOpenDevicesFirst)
{
    DEV_HANDLE d0 = nullptr;
    DEV_HANDLE d1 = nullptr;
    ASSERT_EQ(interface->open_device("d0", DEVICE_ACCESS_CONTROL, &d0).code, GC_ERR_SUCCESS);
    ASSERT_EQ(interface->open_device("d1", DEVICE_ACCESS_EXCLUSIVE, &d1).code, GC_ERR_SUCCESS);
    auto held = HandleMap::instance().lookup_as<IDevice>(d1);  // a consumer call in progress
    // Both handles must be gone even though one device is still referenced, so closing can't
    // depend on the devices being destroyed.
    interface->close();
    EXPECT_FALSE(HandleMap::instance().lookup(d0).object);
    EXPECT_FALSE(HandleMap::instance().lookup(d1).object);
    EXPECT_EQ(device_id(0), "d0");  // the list stays
}

// ---- events

TEST_F(ItfFixture, DeviceListEventIsDeliveredOnlyWhenRegistered)
{
    // Raised before anyone has registered, so it must not turn up later; the time-out at the end
    // of the test confirms that.
    interface->raise_device_list_changed_event();
    EVENT_HANDLE handle = nullptr;
    ASSERT_EQ(interface->register_event(EVENT_MODULE, &handle).code, GC_ERR_SUCCESS);
    // The refused call gets the same variable, so the lookup below also relies on it leaving the
    // first handle in place.
    EXPECT_EQ(interface->register_event(EVENT_ERROR, &handle).code, GC_ERR_NOT_IMPLEMENTED);
    auto event = HandleMap::instance().lookup_as<IEvent>(handle);
    ASSERT_TRUE(event);
    ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GC_ERR_SUCCESS);  // raises nothing
    interface->raise_device_list_changed_event();
    std::array<std::uint8_t, GenApiEvent::k_record_size> record{};
    std::size_t size = record.size();
    ASSERT_EQ(event->get_data(record.data(), &size, 0).code, GC_ERR_SUCCESS);
    std::uint64_t id = 0;
    std::uint64_t length = 0;
    // Copied out byte by byte because the record is a plain byte array with no alignment promised
    // for 64-bit reads.
    std::memcpy(&id, record.data(), 8);
    std::memcpy(&length, record.data() + GenApiEvent::k_data_length_offset, 8);
    EXPECT_EQ(id, 0x3001u);
    EXPECT_EQ(length, 2u);
    // The two data bytes repeat the event id with the low byte first: 0x3001 arrives as 0x01,
    // 0x30.
    EXPECT_EQ(record[GenApiEvent::k_data_offset], 0x01);
    EXPECT_EQ(record[GenApiEvent::k_data_offset + 1], 0x30);
    size = record.size();
    // A zero time-out doesn't wait, so this shows the queue is empty: just the raise made after
    // registering was delivered, not the earlier one or the update.
    EXPECT_EQ(event->get_data(record.data(), &size, 0).code, GC_ERR_TIMEOUT);
}

// ---- the node map

struct itf_type_case {
    // Pairs a transport layer type with the enumeration entry that the node map must show for it,
    // and says whether the GigE Vision nodes belong in the document.
    const char* name;
    const char* tl_type;
    const char* entry;
    std::int64_t value;
    bool gev_nodes;
};

// The BRM and BRM2 rows expect the type's own text as the entry name with value 0, whereas the
// others have a fixed name and number. GEV also has value 0, so the value alone doesn't identify
// the type.
const itf_type_case k_itf_type_cases[] = {
    {"gev", "GEV", "GigEVision", 0, true},
    {"u3v", "U3V", "USB3Vision", 4, false},
    {"camera_link", "CameraLink", "CameraLink", 1, false},
    {"unlisted_type", "BRM2", "BRM2", 0, false},
    {"own_type", "BRM", "BRM", 0, false},
};

class ItfNodeMapType : public ItfFixture, public ::testing::WithParamInterface<itf_type_case> {};

TEST_P(ItfNodeMapType, DocumentIsValidLoadsAndCarriesTheTypesNodes)
{
    const auto& c = GetParam();
    // Zero, one and three devices are tried because the selector's maximum and availability depend
    // on the count.
    for (auto devices : {itf_devices({}), itf_devices({"d0"}), itf_devices({"d0", "d1", "d2"})}) {
        make(c.tl_type, devices);
        // Must be created after make(), which replaces the interface it refers to.
        module_registers registers(*interface);
        EXPECT_TRUE(genicam_gen_test::is_schema_valid(registers.text)) << devices.size();
        EXPECT_TRUE(loads_in_our_node_map(registers.text, "InterfacePort")) << devices.size();
        const auto type = registers.node("InterfaceType");
        EXPECT_STREQ(type.child("EnumEntry").attribute("Name").value(), c.entry);
        // The -1 is what a missing or empty node gives, so an absent value can't pass for 0.
        EXPECT_EQ(type.child("EnumEntry").child("Value").text().as_llong(-1), c.value);
        EXPECT_EQ(std::string(type.child_value("Value")), std::to_string(c.value));
        for (const char* gev : {"GevInterfaceMACAddress", "GevInterfaceSubnetSelector", "GevInterfaceGateway",
                                "GevDeviceIPAddress", "GevDeviceMACAddress"})
            EXPECT_EQ(registers.has(gev), c.gev_nodes) << gev;
        // The last valid index: three devices give 2. The empty list is handled apart because 0 -
        // 1 would wrap to a huge unsigned number. Its maximum is then the same as for one device,
        // and the availability register tells the two apart.
        const std::uint32_t max = devices.empty() ? 0 : static_cast<std::uint32_t>(devices.size() - 1);
        EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceSelectorMaxRegister"), max);
        EXPECT_EQ(registers.read_value<bool>("DeviceSelectorAvailableRegister"), !devices.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ItfNodeMapType, ::testing::ValuesIn(k_itf_type_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One register that depends on the selected device, with the length to read and the message
// expected when the selection is past the list.
struct itf_selected_read {
    const char* name;
    const char* reg;
    std::size_t length;
    const char* message;
};

// The GigE Vision rows name the selected index and the item count, here 2 and 2. The version row
// expects the same error code but an empty message.
const itf_selected_read k_itf_selected_reads[] = {
    {"id", "DeviceIDRegister", 256, "DeviceSelector >= iNumDevices"},
    {"vendor", "DeviceVendorNameRegister", 256, "DeviceSelector >= iNumDevices"},
    {"serial", "DeviceSerialNumberRegister", 256, "DeviceSelector >= iNumDevices"},
    {"user_id", "DeviceUserIDRegister", 128, "DeviceSelector >= iNumDevices"},
    {"access_status", "DeviceAccessStatusRegister", 4, "DeviceSelector >= iNumDevices"},
    {"tl_major", "DeviceTLVersionMajorRegister", 4, "DeviceSelector >= iNumDevices"},
    {"version", "DeviceVersion_Register", 64, ""},
    {"gev_device_ip", "GevDeviceIPAddressRegister", 4, "GevDeviceIPAddress (2) >= num items (2)"},
    {"gev_device_mac", "GevDeviceMACAddressRegister", 8, "GevDeviceMACAddress (2) >= num items (2)"},
};

class ItfSelectorPastTheList : public ItfFixture, public ::testing::WithParamInterface<itf_selected_read> {};

TEST_P(ItfSelectorPastTheList, RefusesTheSelectedDevicesRegisters)
{
    const auto& c = GetParam();
    make("GEV", itf_devices({"d0", "d1"}));
    module_registers registers(*interface);
    // Index 2 is the first one past d0 and d1. Writing it succeeds; the refusal comes when a
    // register of the selected device is read.
    ASSERT_EQ(registers.write_u32("DeviceSelectorRegister", 2).code, GC_ERR_SUCCESS);
    std::vector<char> buffer(c.length);
    const auto result = registers.read(c.reg, buffer.data(), buffer.size());
    EXPECT_EQ(result.code, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(result.message, c.message);
    // The availability register answers false here instead of failing, so a client can still ask
    // whether the node is usable.
    EXPECT_EQ(registers.read_value<bool>("DeviceUserID_AvailableRegister"), false);
    EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceSelectorMaxRegister"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ItfSelectorPastTheList, ::testing::ValuesIn(k_itf_selected_reads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItfFixture, SelectedDeviceRegistersReadTheListAndTheOpenDevice)
{
    // The two devices differ in what they lack: d0 has no user-defined name, and d1 has one but no
    // serial number.
    auto second = make_device_info("d1");
    second.user_defined_name = "left";
    second.serial_number.clear();
    make("BRM", {make_device_info("d0"), second});
    module_registers registers(*interface);
    // The selector hasn't been written yet, so this also shows that it starts at the first device.
    EXPECT_EQ(registers.read_text("DeviceIDRegister"), "d0");
    EXPECT_EQ(registers.read_value<bool>("DeviceUserID_AvailableRegister"), false);
    const auto no_name = registers.read_text("DeviceUserIDRegister", 128);
    ASSERT_FALSE(no_name.has_value());
    // An absent user name is not implemented, while the missing serial number further down is not
    // available; the two codes must stay distinct.
    EXPECT_EQ(no_name.error().code, GC_ERR_NOT_IMPLEMENTED);

    ASSERT_EQ(registers.write_u32("DeviceSelectorRegister", 1).code, GC_ERR_SUCCESS);
    EXPECT_EQ(registers.read_text("DeviceIDRegister"), "d1");
    EXPECT_EQ(registers.read_text("DeviceVersion_Register", 64), "v1");
    EXPECT_EQ(registers.read_text("DeviceUserIDRegister", 128), "left");
    EXPECT_EQ(registers.read_value<bool>("DeviceUserID_AvailableRegister"), true);
    EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceTLVersionMinorRegister"), 5u);
    const auto serial = registers.read_text("DeviceSerialNumberRegister");
    ASSERT_FALSE(serial.has_value());
    EXPECT_EQ(serial.error().code, GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(serial.error().message, "Device without serial number");

    EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceAccessStatusRegister"),
              std::uint32_t{DEVICE_ACCESS_STATUS_READWRITE});
    DEV_HANDLE handle = nullptr;
    ASSERT_EQ(interface->open_device("d1", DEVICE_ACCESS_EXCLUSIVE, &handle).code, GC_ERR_SUCCESS);
    // Neither the list nor the selector has changed since the last read, so the new status must
    // come from the device that was just opened.
    EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceAccessStatusRegister"),
              std::uint32_t{DEVICE_ACCESS_STATUS_OPEN_READWRITE});

    // From here on the checks cover the links between nodes in the document. A wrong name in one
    // of these references would leave a feature without its value, availability or refresh.
    const auto version = registers.node("DeviceVersion");
    EXPECT_STREQ(version.child_value("DisplayName"), "Device Version");
    EXPECT_STREQ(version.child_value("pValue"), "DeviceVersion_Register");
    EXPECT_STREQ(version.child_value("pIsAvailable"), "DeviceSelectorAvailableRegister");
    EXPECT_STREQ(registers.node("DeviceUserID").child_value("pIsAvailable"), "DeviceUserID_AvailableRegister");
    // The id is written as hexadecimal text without a prefix, matching the 0x3001 that the device
    // list event delivers.
    EXPECT_STREQ(registers.node("DeviceSelector").child_value("EventID"), "3001");
    EXPECT_STREQ(registers.node("DeviceSelectorRegister").child_value("pInvalidator"), "DeviceUpdateList");
    EXPECT_STREQ(registers.node("EventDeviceListChangedPort").child_value("EventID"), "3001");
    EXPECT_STREQ(registers.node("EventDeviceListChanged").child_value("pValue"), "EventDeviceListChangedRegister");
}

TEST_F(ItfFixture, GigEVisionSelectorsReadTheirItemsAndRefuseWithTheirNames)
{
    InterfaceInfo extra;
    extra.mac_address = 0x00AABBCCDDEEFF;
    extra.gateways = {0x0A000001, 0x0A000002};
    extra.subnets = {{0xC0A80101, 0xFFFFFF00}};
    auto device = make_device_info("d0");
    device.ip_address = 0xC0A80105;
    device.mac_address = 0x1234;
    make("GEV", {device}, extra);
    module_registers registers(*interface);
    // The MAC address is stored in the document itself as a decimal number, so it is compared as
    // text and not read through a register.
    EXPECT_EQ(std::string(registers.node("GevInterfaceMACAddress").child_value("Value")),
              std::to_string(0x00AABBCCDDEEFF));
    // Two gateways give 1 as the highest index.
    EXPECT_EQ(registers.read_value<std::uint32_t>("GevInterfaceGatewaySelectorMaxRegister"), 1u);
    ASSERT_EQ(registers.write_u32("GevInterfaceGatewaySelectorRegister", 1).code, GC_ERR_SUCCESS);
    EXPECT_EQ(registers.read_value<std::uint32_t>("GevInterfaceGatewayRegister"), 0x0A000002u);
    // The subnet and device selectors have not been written, so these reads use their first items;
    // moving the gateway selector must not affect them.
    EXPECT_EQ(registers.read_value<std::uint32_t>("GevInterfaceSubnetMaskRegister"), 0xFFFFFF00u);
    EXPECT_EQ(registers.read_value<std::uint32_t>("GevDeviceIPAddressRegister"), 0xC0A80105u);
    EXPECT_EQ(registers.read_value<std::int64_t>("GevDeviceMACAddressRegister"), 0x1234);
    // The write is accepted although 3 is out of range, and the read then names the item, the
    // index and the count.
    ASSERT_EQ(registers.write_u32("GevInterfaceGatewaySelectorRegister", 3).code, GC_ERR_SUCCESS);
    const auto gateway = registers.read_value<std::uint32_t>("GevInterfaceGatewayRegister");
    ASSERT_FALSE(gateway.has_value());
    EXPECT_EQ(gateway.error().code, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(gateway.error().message, "GevInterfaceGateway (3) >= num items (2)");
}

TEST_F(ItfFixture, UpdateCommandListsAgainWithItsTimeOutAndRaisesNoEvent)
{
    make("BRM", itf_devices({"d0", "d1"}));
    EVENT_HANDLE handle = nullptr;
    ASSERT_EQ(interface->register_event(EVENT_MODULE, &handle).code, GC_ERR_SUCCESS);
    module_registers registers(*interface);
    // Selects d1 so that the update below, which lists d0 alone, leaves the selector pointing past
    // the end.
    ASSERT_EQ(registers.write_u32("DeviceSelectorRegister", 1).code, GC_ERR_SUCCESS);
    interface->script_devices(itf_devices({"d0"}));
    ASSERT_EQ(registers.execute("DeviceUpdateListRegister").code, GC_ERR_SUCCESS);
    // The command supplies its own time-out, 1000, where make() had used 0.
    EXPECT_EQ(interface->enumeration_timeouts().back(), 1000u);
    EXPECT_EQ(registers.read_value<std::uint32_t>("DeviceSelectorMaxRegister"), 0u);
    // The selector is not moved back when the list shrinks: it is still 1 with one device listed,
    // so the read is refused.
    EXPECT_EQ(registers.read_text("DeviceIDRegister").error().message, "DeviceSelector >= iNumDevices");
    interface->script_devices(std::unexpected(Error{GC_ERR_IO, "gone"}));
    EXPECT_EQ(registers.execute("DeviceUpdateListRegister").message, "gone");
    auto event = HandleMap::instance().lookup_as<IEvent>(handle);
    std::array<std::uint8_t, GenApiEvent::k_record_size> record{};
    std::size_t size = record.size();
    // The event was registered before both commands, so an empty queue shows that neither the
    // changed list nor the failed update raised it.
    EXPECT_EQ(event->get_data(record.data(), &size, 0).code, GC_ERR_TIMEOUT);
}

// ---- concurrency

TEST_F(ItfFixture, NodeReadsWhileTheListChangesAreConsistent)
{
    make("GEV", itf_devices({"d0", "d1"}));
    module_registers registers(*interface);
    std::atomic<bool> done{false};
    std::thread updater([&] {
        for (int i = 0; i < 300; ++i) {
            // Alternates between one device and two, so index 1 keeps appearing and disappearing
            // under the reader.
            interface->script_devices(i % 2 ? itf_devices({"d0", "d1"}) : itf_devices({"d0"}));
            EXPECT_EQ(interface->update_device_list(nullptr, 0).code, GC_ERR_SUCCESS);
        }
        // Set after the last update; the reading loop uses it to learn that no more changes will
        // come.
        done = true;
    });
    int reads = 0;
    // Runs until the updates are over and at least 300 reads were made, so neither a fast updater
    // nor a fast reader ends the overlap early. The loop uses EXPECT and not ASSERT, because
    // returning before the join would destroy a running thread and end the program.
    while (!done || reads < 300) {
        EXPECT_EQ(registers.write_u32("DeviceSelectorRegister", reads % 2).code, GC_ERR_SUCCESS);
        const auto id = registers.read_text("DeviceIDRegister");
        // Either a whole id or an invalid index is a correct answer, as the list may shrink
        // between the selector write and the read. Other text or another error code would mean a
        // half-changed list was seen.
        if (id)
            EXPECT_TRUE(*id == "d0" || *id == "d1") << *id;
        else
            EXPECT_EQ(id.error().code, GC_ERR_INVALID_INDEX);
        const auto ip = registers.read_value<std::uint32_t>("GevDeviceIPAddressRegister");
        EXPECT_TRUE(ip.has_value() || ip.error().code == GC_ERR_INVALID_INDEX);
        ++reads;
    }
    // The updater uses done and the fixture's interface, so it must finish before either goes
    // away.
    updater.join();
}

} // namespace
