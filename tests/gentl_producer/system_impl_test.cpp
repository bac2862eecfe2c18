/*
 * Checks a GenTL system module through scripted_system, whose interface list, device list and
 * errors a test sets in advance. The usual path is script_interfaces, then update_interface_list,
 * then queries, opens or register reads: the script feeds later updates, while the module answers
 * from the list that the last successful update stored. Opened interfaces, devices and events are
 * looked up in the shared HandleMap, and the fixture expects that map to be empty once the system
 * is gone, so a test also fails if it leaves a handle behind. Tables of cases drive the
 * parameterized suites.
 */
#include "gentl_producer/SystemImpl.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/module_path.h"
#include "scripted_modules.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using namespace scripted_modules;

// gtest builds a new fixture object for each test, so changes to info or system in one test do not
// reach the next.
class SysFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The system has to go before the count is taken. Some tests end with an interface still
        // open, and its handle is expected to disappear with the system.
        system.reset();
        EXPECT_EQ(HandleMap::instance().size(), 0u);
    }

    // Replaces the default system with one of another transport layer type. Call it before
    // script_interfaces, because a script given to the earlier system is lost with it.
    void make(std::string tl_type)
    {
        info = make_tl_info(std::move(tl_type));
        system = std::make_shared<scripted_system>(info);
    }

    std::string interface_id(std::uint32_t index)
    {
        // Zero-filled, so the returned string is terminated even if the call fails and writes
        // nothing.
        std::array<char, 64> id{};
        std::size_t size = id.size();
        // A non-fatal check, because the ASSERT macros can only be used in functions that return
        // void.
        EXPECT_EQ(system->get_interface_id(index, id.data(), &size).code, GC_ERR_SUCCESS);
        return id.data();
    }

    // Must stay declared before system: members are initialized in declaration order, and the
    // initializer of system reads info.
    TransportLayerInfo info = make_tl_info("BRM");
    std::shared_ptr<scripted_system> system = std::make_shared<scripted_system>(info);
};

// ---- TL information

struct sys_info_case {
    // Becomes part of the gtest test name, so it must be unique within the table and use only
    // letters, digits and underscores.
    const char* name;
    TL_INFO_CMD command;
    // For a code other than GC_ERR_SUCCESS the remaining fields of the row are not compared.
    GC_ERROR code;
    INFO_DATATYPE type;
    // Called when the test runs, so the library path is not queried while the static table is
    // built. A null pointer selects the numeric comparison.
    std::string (*text)();  // string answers
    std::uint32_t number;   // 4-byte answers
};

// The id is the prefix, an @ sign and the full library path, while name is just the file name part
// of that path. The last row casts 11 to the command type to reach the GC_ERR_NOT_IMPLEMENTED
// answer.
const sys_info_case k_sys_info_cases[] = {
    {"id", TL_INFO_ID, GC_ERR_SUCCESS, INFO_DATATYPE_STRING, [] { return "brm@" + Producer::get_module_path().string(); }, 0},
    {"vendor", TL_INFO_VENDOR, GC_ERR_SUCCESS, INFO_DATATYPE_STRING, [] { return std::string("Maker"); }, 0},
    {"model", TL_INFO_MODEL, GC_ERR_SUCCESS, INFO_DATATYPE_STRING, [] { return std::string("Model"); }, 0},
    {"version", TL_INFO_VERSION, GC_ERR_SUCCESS, INFO_DATATYPE_STRING, [] { return std::string("1.2.3"); }, 0},
    {"tl_type", TL_INFO_TLTYPE, GC_ERR_SUCCESS, INFO_DATATYPE_STRING, [] { return std::string("BRM"); }, 0},
    {"name", TL_INFO_NAME, GC_ERR_SUCCESS, INFO_DATATYPE_STRING,
     [] { return Producer::get_module_path().filename().string(); }, 0},
    {"path_name", TL_INFO_PATHNAME, GC_ERR_SUCCESS, INFO_DATATYPE_STRING,
     [] { return Producer::get_module_path().string(); }, 0},
    {"display_name", TL_INFO_DISPLAYNAME, GC_ERR_SUCCESS, INFO_DATATYPE_STRING, [] { return std::string("My TL"); },
     0},
    {"char_encoding", TL_INFO_CHAR_ENCODING, GC_ERR_SUCCESS, INFO_DATATYPE_INT32, nullptr, 1},
    {"gentl_major", TL_INFO_GENTL_VER_MAJOR, GC_ERR_SUCCESS, INFO_DATATYPE_UINT32, nullptr, 1},
    {"gentl_minor", TL_INFO_GENTL_VER_MINOR, GC_ERR_SUCCESS, INFO_DATATYPE_UINT32, nullptr, 5},
    {"unknown_11", static_cast<TL_INFO_CMD>(11), GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, nullptr, 0},
};

// Adds WithParamInterface rather than TestWithParam, since SysFixture already brings the
// ::testing::Test base and a second one would be ambiguous.
class SysTlInfo : public SysFixture, public ::testing::WithParamInterface<sys_info_case> {};

TEST_P(SysTlInfo, AnswersFromTheDescriptionAndTheLibraryPath)
{
    const auto& c = GetParam();
    std::array<char, 4200> buffer{};
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    // In and out parameter: the capacity goes in, and the number of bytes in the answer comes out.
    std::size_t size = buffer.size();
    const auto result = system->get_info(c.command, &type, buffer.data(), &size);
    ASSERT_EQ(result.code, c.code);
    // A refused command carries a code without a message, and there is no answer to compare.
    if (c.code != GC_ERR_SUCCESS) {
        EXPECT_EQ(result.message, "");
        return;
    }
    EXPECT_EQ(type, c.type);
    if (c.text) {
        EXPECT_EQ(std::string(buffer.data()), c.text());
        // The reported size includes the terminating zero, so "BRM" gives 4.
        EXPECT_EQ(size, c.text().size() + 1);
    } else {
        std::uint32_t value = 0;
        // Copied out with memcpy because a char buffer may not be aligned for a 4-byte read
        // through a cast pointer.
        std::memcpy(&value, buffer.data(), sizeof(value));
        EXPECT_EQ(value, c.number);
        EXPECT_EQ(size, 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SysTlInfo, ::testing::ValuesIn(k_sys_info_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the interface list

TEST_F(SysFixture, BeforeTheFirstUpdateTheListIsEmpty)
{
    // Starts at a value other than 0, so a call that succeeds without writing the count is
    // noticed.
    std::uint32_t count = 7;
    ASSERT_EQ(system->get_num_interfaces(&count).code, GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);
    std::array<char, 16> id{};
    std::size_t size = id.size();
    // With no entries, index 0 is already past the end.
    const auto result = system->get_interface_id(0, id.data(), &size);
    EXPECT_EQ(result.code, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(result.message, "iIndex >= numIfaces");
    EXPECT_EQ(system->get_num_interfaces(nullptr).message, "piNumIfaces == nullptr");
}

// The two lists are delivered by two successive updates, and changed is the flag expected from the
// second one.
struct sys_update_case {
    const char* name;
    std::vector<InterfaceInfo> first;
    std::vector<InterfaceInfo> second;
    bool8_t changed;
};

// Takes the info by value, so the gateway is added to a copy and the caller's object stays as it
// was.
InterfaceInfo sys_with_gateway(InterfaceInfo info, std::uint32_t gateway)
{
    info.gateways.push_back(gateway);
    return info;
}

// The same entries in another order count as a change, and so does a difference in one field:
// gateway_differs keeps the id and the count and only moves the gateway from 1 to 2.
const sys_update_case k_sys_update_cases[] = {
    {"unchanged", {make_interface_info("a"), make_interface_info("b")},
     {make_interface_info("a"), make_interface_info("b")}, 0},
    {"reordered", {make_interface_info("a"), make_interface_info("b")},
     {make_interface_info("b"), make_interface_info("a")}, 1},
    {"one_more", {make_interface_info("a")}, {make_interface_info("a"), make_interface_info("b")}, 1},
    {"emptied", {make_interface_info("a")}, {}, 1},
    {"gateway_differs", {sys_with_gateway(make_interface_info("a"), 1)},
     {sys_with_gateway(make_interface_info("a"), 2)}, 1},
};

class SysListUpdate : public SysFixture, public ::testing::WithParamInterface<sys_update_case> {};

TEST_P(SysListUpdate, ReportsAChangeOnlyForADifferentAnswer)
{
    const auto& c = GetParam();
    system->script_interfaces(c.first);
    bool8_t changed = 0;
    ASSERT_EQ(system->update_interface_list(&changed, 25).code, GC_ERR_SUCCESS);
    // The list was empty before and no row has an empty first list, so the first update reports a
    // change in each case.
    EXPECT_EQ(changed, 1);
    // Scripting alone does not alter the stored list; the update on the next line does.
    system->script_interfaces(c.second);
    ASSERT_EQ(system->update_interface_list(&changed, 26).code, GC_ERR_SUCCESS);
    EXPECT_EQ(changed, c.changed);
    std::uint32_t count = 0;
    ASSERT_EQ(system->get_num_interfaces(&count).code, GC_ERR_SUCCESS);
    // Fatal on a mismatch, because the loop below indexes c.second with this count.
    ASSERT_EQ(count, c.second.size());
    for (std::uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(interface_id(i), c.second[i].id);
    // The timeouts 25 and 26 arrive unaltered and in order. There are exactly two entries, so
    // counting the interfaces and reading their ids did not enumerate again.
    EXPECT_EQ(system->enumeration_timeouts(), (std::vector<std::uint64_t>{25, 26}));
}

INSTANTIATE_TEST_SUITE_P(Table, SysListUpdate, ::testing::ValuesIn(k_sys_update_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysFixture, AFailedUpdateKeepsTheListAndPassesTheErrorOn)
{
    system->script_interfaces(std::vector{make_interface_info("a")});
    // The changed flag is optional: null is accepted and the list is still updated.
    ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GC_ERR_SUCCESS);
    system->script_interfaces(std::unexpected(Error{GC_ERR_IO, "service gone"}));
    // Neither 0 nor 1, so the check below shows that a failed update leaves the flag untouched.
    bool8_t changed = 7;
    const auto result = system->update_interface_list(&changed, 0);
    EXPECT_EQ(result.code, GC_ERR_IO);
    EXPECT_EQ(result.message, "service gone");
    EXPECT_EQ(changed, 7);
    // The entry from the earlier successful update is still there.
    EXPECT_EQ(interface_id(0), "a");
}

TEST_F(SysFixture, InterfaceInfoAnswersTheListedEntry)
{
    system->script_interfaces(std::vector{make_interface_info("a")});
    ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GC_ERR_SUCCESS);
    std::array<char, 64> text{};
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t size = text.size();
    ASSERT_EQ(system->get_interface_info("a", INTERFACE_INFO_DISPLAYNAME, &type, text.data(), &size).code,
              GC_ERR_SUCCESS);
    EXPECT_STREQ(text.data(), "Interface a");
    EXPECT_EQ(type, INFO_DATATYPE_STRING);
    EXPECT_EQ(system->get_interface_info("b", INTERFACE_INFO_ID, &type, text.data(), &size).message,
              "Unknown sIfaceID");
    EXPECT_EQ(system->get_interface_info(nullptr, INTERFACE_INFO_ID, &type, text.data(), &size).message,
              "sIfaceID == nullptr");
    // Uses the listed id "a", so the refusal comes from the command and not from the lookup of the
    // interface.
    EXPECT_EQ(system->get_interface_info("a", static_cast<INTERFACE_INFO_CMD>(3), &type, text.data(), &size).code,
              GC_ERR_NOT_IMPLEMENTED);
}

// ---- opening interfaces

class SysOpen : public SysFixture {
protected:
    // The update is needed because open_interface accepts ids from the stored list. If the
    // assertion fails, gtest skips the test body.
    void SetUp() override
    {
        system->script_interfaces(std::vector{make_interface_info("a"), make_interface_info("b")});
        ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GC_ERR_SUCCESS);
    }
};

TEST_F(SysOpen, OpensOnceRegistersAndReopensAfterClose)
{
    IF_HANDLE handle = nullptr;
    ASSERT_EQ(system->open_interface("a", &handle).code, GC_ERR_SUCCESS);
    auto opened = HandleMap::instance().lookup(handle);
    ASSERT_TRUE(opened.object);
    EXPECT_EQ(opened.kind, handle_kind_interface);
    // The map stores a general object, so the interface type has to be recovered with a checked
    // cast.
    auto interface = std::dynamic_pointer_cast<IInterface>(opened.object);
    ASSERT_TRUE(interface);
    EXPECT_EQ(interface->get_id(), "a");
    // The new interface listed its devices once, at once.
    EXPECT_EQ(system->last_interface.lock()->enumeration_timeouts(), std::vector<std::uint64_t>{0});

    // A second open of the same id is refused while the first is in place, even though it brings
    // its own handle variable.
    IF_HANDLE again = nullptr;
    auto result = system->open_interface("a", &again);
    EXPECT_EQ(result.code, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(result.message, "Interface already opened");

    interface->close();
    // Closing takes two steps here: the interface closes itself, then the system drops it. After
    // both, the handle no longer resolves.
    ASSERT_EQ(system->close_interface(*interface).code, GC_ERR_SUCCESS);
    EXPECT_FALSE(HandleMap::instance().lookup(handle).object);
    // Gives up the two shared references held by the test, so the old interface can be destroyed
    // before the same id is opened again.
    interface.reset();
    opened.object.reset();
    // This interface stays open on purpose of the check in TearDown, which expects destroying the
    // system to remove its handle.
    ASSERT_EQ(system->open_interface("a", &again).code, GC_ERR_SUCCESS);
    EXPECT_TRUE(HandleMap::instance().lookup(again).object);
}

struct sys_open_refusal {
    const char* name;
    const char* id;
    // When true the test passes a null output pointer in place of the address of its handle
    // variable.
    bool null_handle;
    GC_ERROR code;
    const char* message;
};

// SetUp lists "a" and "b". The null_handle row uses a listed id, so the output pointer is the one
// thing wrong with that call.
const sys_open_refusal k_sys_open_refusals[] = {
    {"null_id", nullptr, false, GC_ERR_INVALID_ID, "sIfaceID == nullptr"},
    {"null_handle", "a", true, GC_ERR_INVALID_PARAMETER, "phInterface == nullptr"},
    {"unknown_id", "c", false, GC_ERR_INVALID_ID, "Unknown sIfaceID"},
    {"prefix_of_an_id", "", false, GC_ERR_INVALID_ID, "Unknown sIfaceID"},
};

class SysOpenRefusal : public SysOpen, public ::testing::WithParamInterface<sys_open_refusal> {};

TEST_P(SysOpenRefusal, LeavesNothingOpen)
{
    const auto& c = GetParam();
    IF_HANDLE handle = nullptr;
    const auto result = system->open_interface(c.id, c.null_handle ? nullptr : &handle);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(handle, nullptr);
    // The system itself takes no entry in the map, so a refused open must leave the count at 0.
    EXPECT_EQ(HandleMap::instance().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SysOpenRefusal, ::testing::ValuesIn(k_sys_open_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysOpen, AFailingFirstDeviceUpdateLeavesNoHandleAndNoInterface)
{
    // Opening an interface updates its device list at once, so this error comes back from
    // open_interface itself.
    system->devices = std::unexpected(Error{GC_ERR_TIMEOUT, "no answer"});
    IF_HANDLE handle = nullptr;
    const auto result = system->open_interface("a", &handle);
    EXPECT_EQ(result.code, GC_ERR_TIMEOUT);
    EXPECT_EQ(result.message, "no answer");
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(HandleMap::instance().size(), 0u);
    // A weak pointer, so being expired means that no owner keeps the failed interface alive.
    EXPECT_TRUE(system->last_interface.expired());
    // Nothing half-opened blocks a later open.
    system->devices = std::vector<DeviceInfo>{};
    EXPECT_EQ(system->open_interface("a", &handle).code, GC_ERR_SUCCESS);
}

TEST_F(SysOpen, AFailingOpenHookIsPassedOn)
{
    system->open_error = Error{GC_ERR_ACCESS_DENIED, "refused"};
    IF_HANDLE handle = nullptr;
    const auto result = system->open_interface("b", &handle);
    EXPECT_EQ(result.code, GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(result.message, "refused");
    // An error from the open hook must not leave a registered handle either.
    EXPECT_EQ(HandleMap::instance().size(), 0u);
}

TEST_F(SysOpen, AnInterfaceOnlyKnownFromAnOlderListCannotBeOpened)
{
    // The new list replaces the one from SetUp instead of being merged into it, so "a" is no
    // longer known.
    system->script_interfaces(std::vector{make_interface_info("b")});
    ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GC_ERR_SUCCESS);
    IF_HANDLE handle = nullptr;
    EXPECT_EQ(system->open_interface("a", &handle).message, "Unknown sIfaceID");
}

TEST_F(SysOpen, CloseRemovesTheInterfacesAndTheirDevicesHandles)
{
    system->devices = std::vector{make_device_info("d0")};
    IF_HANDLE iface = nullptr;
    ASSERT_EQ(system->open_interface("a", &iface).code, GC_ERR_SUCCESS);
    // Keeps a shared reference, so the interface object outlives its removal from the system.
    auto interface = HandleMap::instance().lookup_as<IInterface>(iface);
    DEV_HANDLE device = nullptr;
    ASSERT_EQ(interface->open_device("d0", DEVICE_ACCESS_CONTROL, &device).code, GC_ERR_SUCCESS);
    // A consumer call still holds the interface while the system closes.
    system->close();
    // Lookups fail although the interface object still exists: the handles are removed explicitly
    // and do not wait for the last reference to go.
    EXPECT_FALSE(HandleMap::instance().lookup(iface).object);
    EXPECT_FALSE(HandleMap::instance().lookup(device).object);
    EXPECT_EQ(HandleMap::instance().size(), 0u);
    // The list survives a close.
    EXPECT_EQ(interface_id(1), "b");
    // Closing an interface the system no longer holds succeeds.
    EXPECT_EQ(system->close_interface(*interface).code, GC_ERR_SUCCESS);
}

// ---- the module event

TEST_F(SysFixture, AListChangeNoticeDeliversTheEventRecordOnlyWhenRegistered)
{
    system->raise_interface_list_changed_event();  // nobody registered: dropped
    EVENT_HANDLE handle = nullptr;
    ASSERT_EQ(system->register_event(EVENT_MODULE, &handle).code, GC_ERR_SUCCESS);
    auto event = HandleMap::instance().lookup_as<IEvent>(handle);
    ASSERT_TRUE(event);
    // A list update raises nothing.
    system->script_interfaces(std::vector{make_interface_info("a")});
    ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GC_ERR_SUCCESS);
    // This is the one notice raised while the event is registered, so exactly one record should be
    // waiting.
    system->raise_interface_list_changed_event();

    std::array<std::uint8_t, GenApiEvent::k_record_size> record{};
    std::size_t size = record.size();
    ASSERT_EQ(event->get_data(record.data(), &size, 0).code, GC_ERR_SUCCESS);
    EXPECT_EQ(size, 648u);
    std::uint64_t id = 0;
    std::uint64_t length = 0;
    std::memcpy(&id, record.data() + GenApiEvent::k_id_offset, 8);
    std::memcpy(&length, record.data() + GenApiEvent::k_data_length_offset, 8);
    // The same id appears in the node map as the hexadecimal text "4001" in EventID.
    EXPECT_EQ(id, 0x4001u);
    EXPECT_EQ(length, 2u);
    // The two data bytes hold the id with the low byte first, 0x01 then 0x40, which matches the
    // Length of 2 and the little-endian register in the node map.
    EXPECT_EQ(record[GenApiEvent::k_data_offset], 0x01);
    EXPECT_EQ(record[GenApiEvent::k_data_offset + 1], 0x40);
    EXPECT_EQ(record[GenApiEvent::k_value1_present_offset], 0);
    EXPECT_EQ(record[GenApiEvent::k_value2_present_offset], 0);
    // Restores the capacity, because the earlier call wrote the record size into this variable.
    size = record.size();
    // A timeout of 0 returns at once. An empty queue shows that neither the early notice nor the
    // list update left a record.
    EXPECT_EQ(event->get_data(record.data(), &size, 0).code, GC_ERR_TIMEOUT);
    ASSERT_EQ(system->unregister_event(EVENT_MODULE).code, GC_ERR_SUCCESS);
}

TEST_F(SysFixture, OffersOnlyTheModuleEvent)
{
    EVENT_HANDLE handle = nullptr;
    EXPECT_EQ(system->register_event(EVENT_NEW_BUFFER, &handle).code, GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(system->register_event(EVENT_ERROR, &handle).code, GC_ERR_NOT_IMPLEMENTED);
}

// ---- the node map

struct sys_node_map_case {
    const char* name;
    const char* tl_type;
    // Expected name of the single entry in the TLType enumeration.
    const char* type_entry;
    bool gev_nodes;
};

// GEV and U3V are translated to longer entry names, while BRM appears unchanged. The Gev nodes
// exist for the GEV type alone.
const sys_node_map_case k_sys_node_map_cases[] = {
    {"gev", "GEV", "GigEVision", true},
    {"u3v", "U3V", "USB3Vision", false},
    {"own_type", "BRM", "BRM", false},
};

class SysNodeMap : public SysFixture, public ::testing::WithParamInterface<sys_node_map_case> {};

TEST_P(SysNodeMap, DocumentIsValidLoadsAndReadsTheSelectedInterface)
{
    const auto& c = GetParam();
    make(c.tl_type);
    auto a = make_interface_info("a", c.tl_type);
    // The four values differ from each other, so a register that returned the wrong field would be
    // caught.
    a.mac_address = 0x0011223344556677;
    a.default_ip_address = 0xC0A80001;
    a.default_subnet_mask = 0xFFFFFF00;
    a.default_gateway = 0xC0A800FE;
    // The described interface comes second, so its values can be read only after the selector has
    // moved from 0 to 1.
    system->script_interfaces(std::vector{make_interface_info("first", c.tl_type), a});
    ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GC_ERR_SUCCESS);

    module_registers registers(*system);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(registers.text));
    EXPECT_TRUE(loads_in_our_node_map(registers.text, "TLPort"));

    const auto type = registers.node("TLType");
    ASSERT_TRUE(type);
    EXPECT_STREQ(type.child("EnumEntry").attribute("Name").value(), c.type_entry);
    // Exactly one entry: the system offers its own type and no others.
    EXPECT_FALSE(type.child("EnumEntry").next_sibling("EnumEntry"));
    for (const char* gev : {"GevInterfaceMACAddress", "GevInterfaceDefaultIPAddress",
                            "GevInterfaceDefaultSubnetMask", "GevInterfaceDefaultGateway"})
        EXPECT_EQ(registers.has(gev), c.gev_nodes) << gev;
    EXPECT_STREQ(registers.node("InterfaceSelector").child_value("EventID"), "4001");
    EXPECT_STREQ(registers.node("EventInterfaceListChangedPort").child_value("EventID"), "4001");
    const auto event_register = registers.node("EventInterfaceListChangedRegister");
    EXPECT_STREQ(event_register.child_value("Length"), "2");
    EXPECT_STREQ(event_register.child_value("pPort"), "EventInterfaceListChangedPort");
    EXPECT_STREQ(event_register.child_value("Endianess"), "LittleEndian");
    EXPECT_STREQ(registers.node("EventInterfaceListChanged").child_value("pValue"),
                 "EventInterfaceListChangedRegister");

    EXPECT_EQ(registers.read_text("TLVendorNameRegister"), "Maker");
    EXPECT_EQ(registers.read_text("TLIDRegister", 4128), "brm@" + Producer::get_module_path().string());
    EXPECT_EQ(registers.read_text("TLPathRegister", 4096), Producer::get_module_path().string());
    EXPECT_EQ(registers.read_value<std::uint32_t>("GenTLVersionMinorRegister"), 5u);
    // The maximum is the last valid index, not the count: two interfaces give 1.
    EXPECT_EQ(registers.read_value<std::uint32_t>("InterfaceSelectorMaxRegister"), 1u);
    EXPECT_EQ(registers.read_text("InterfaceIDRegister"), "first");
    ASSERT_EQ(registers.write_u32("InterfaceSelectorRegister", 1).code, GC_ERR_SUCCESS);
    EXPECT_EQ(registers.read_value<std::uint32_t>("InterfaceSelectorRegister"), 1u);
    EXPECT_EQ(registers.read_text("InterfaceIDRegister"), "a");
    EXPECT_EQ(registers.read_text("InterfaceDisplayNameRegister"), "Interface a");
    if (c.gev_nodes) {
        EXPECT_EQ(registers.read_value<std::int64_t>("GevInterfaceMACAddressRegister"), 0x0011223344556677);
        // The address is held as one number with the first octet on top: 0xC0A80001 is
        // 192.168.0.1.
        EXPECT_EQ(registers.read_value<std::uint32_t>("GevInterfaceDefaultIPAddressRegister"), 0xC0A80001u);
        EXPECT_EQ(registers.read_value<std::uint32_t>("GevInterfaceDefaultSubnetMaskRegister"), 0xFFFFFF00u);
        EXPECT_EQ(registers.read_value<std::uint32_t>("GevInterfaceDefaultGatewayRegister"), 0xC0A800FEu);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SysNodeMap, ::testing::ValuesIn(k_sys_node_map_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysFixture, SelectorPastTheListIsRefusedNotClamped)
{
    make("GEV");
    system->script_interfaces(std::vector{make_interface_info("a", "GEV"), make_interface_info("b", "GEV")});
    ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GC_ERR_SUCCESS);
    module_registers registers(*system);
    // Index 1 is valid now, while two interfaces are listed; the shorter list arrives afterwards.
    ASSERT_EQ(registers.write_u32("InterfaceSelectorRegister", 1).code, GC_ERR_SUCCESS);
    system->script_interfaces(std::vector{make_interface_info("a", "GEV")});
    ASSERT_EQ(registers.execute("InterfaceUpdateListRegister").code, GC_ERR_SUCCESS);
    // The command register takes no timeout from the caller, and the update it starts uses 1000.
    EXPECT_EQ(system->enumeration_timeouts().back(), 1000u);
    // One interface is left, so the maximum drops to 0 while the selector still holds 1. The reads
    // below must fail rather than fall back to entry 0.
    EXPECT_EQ(registers.read_value<std::uint32_t>("InterfaceSelectorMaxRegister"), 0u);
    for (const char* reg : {"InterfaceDisplayNameRegister", "GevInterfaceDefaultGatewayRegister"}) {
        std::array<char, 256> buffer{};
        // Each read passes the length of its register: 256 for the text and 4 for the gateway.
        const auto result = registers.read(reg, buffer.data(), std::strcmp(reg, "InterfaceDisplayNameRegister") == 0 ? 256 : 4);
        EXPECT_EQ(result.code, GC_ERR_INVALID_INDEX) << reg;
        EXPECT_EQ(result.message, "Unexpected interface selector") << reg;
    }
    const auto id = registers.read_text("InterfaceIDRegister");
    ASSERT_FALSE(id.has_value());
    // The id register fails with the message of get_interface_id for an index past the end, unlike
    // the other two registers.
    EXPECT_EQ(id.error().message, "iIndex >= numIfaces");
}

// Without an update the count is 0, where an unsigned count minus one would wrap around. The
// maximum reads 0, as it does for a single interface.
TEST_F(SysFixture, EmptyListHasMaximumZero)
{
    module_registers registers(*system);
    EXPECT_EQ(registers.read_value<std::uint32_t>("InterfaceSelectorMaxRegister"), 0u);
}

TEST_F(SysFixture, AnIdentifierTooLongForItsRegisterFailsTheRead)
{
    // The prefix alone has 4200 characters and exceeds the 4128-byte register, whatever the
    // library path adds.
    info.id_prefix = std::string(4200, 'x');
    system = std::make_shared<scripted_system>(info);
    module_registers registers(*system);
    const auto id = registers.read_text("TLIDRegister", 4128);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().code, GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(id.error().message, "");
}

} // namespace
