// The system and interface objects of the test build over the wire: the one
// interface record, opening interfaces by exact name and with the
// connection's notification ids used up, the TLInterface document with its
// shared DiscoverEnable flag, and the interface methods that answer fixed
// refusals.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_generator/schema_check.h"
#include "genicam_parser/iboolean.h"
#include "genicam_parser/icategory.h"
#include "genicam_parser/idevice_port.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iport.h"
#include "sim_service_fixture.h"
#include "support/eventually.h"

namespace v4l2drv_service_test {
namespace {

namespace sys = gds_ipc_interface::system_calls;
namespace itf = gds_ipc_interface::interface_calls;

// The node map's port, served by an interface object's register calls.
class interface_port final : public GenICam::IDevicePort {
public:
    explicit interface_port(ipc_rpc::client_object_handle interface) : m_interface(std::move(interface)) {}

    // The service answers with a byte vector of its own size, so the call's result is copied into
    // the node map's raw buffer. The last argument goes unused, and an error passes through
    // unchanged with the buffer untouched.
    GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                        std::uint32_t) override
    {
        auto data = itf::genicam_read_mem(m_interface, address, length, 0, 0);
        if (!data)
            return std::unexpected(data.error());
        // The smaller size bounds the copy, so a longer answer cannot overrun the buffer and a
        // shorter one leaves its tail as it was. With length 4 and a one-byte answer, one byte is
        // copied and 1 returned.
        std::memcpy(buffer, data->data(), std::min(length, data->size()));
        return data->size();
    }

    std::error_code write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t) override
    {
        // The span only views the caller's bytes. Success becomes an empty error code, and the
        // value the call gives back is not looked at.
        auto written = itf::genicam_write_mem(m_interface, address,
                                              std::span(static_cast<const std::byte*>(data), length), 0, 0);
        return written ? std::error_code{} : written.error();
    }

private:
    ipc_rpc::client_object_handle m_interface;
};

// An interface document bound to its object, with its DiscoverEnable node.
struct bound_interface_document {
    std::unique_ptr<GenICam::IGenICamDoc> document;
    // The port node gets a raw pointer to this object, so it must live for as long as nodes of the
    // document are read or written. Moving the struct leaves the pointer good, since the object
    // sits on the heap.
    std::unique_ptr<interface_port> port;
    // Not owned: it points into the document. It stays null when a step of the binding failed,
    // which is what the tests check before using it.
    GenICam::IBoolean* discover_enable = nullptr;
};

// Fetches the document text through the given object and routes the document's register access
// back to that same object. A failure is not reported by itself; the function returns early with
// what it has so far. Each call builds a new node map, so values cached in an earlier one do not
// carry over.
bound_interface_document bind_interface_document(const ipc_rpc::client_object_handle& interface)
{
    bound_interface_document bound;
    bound.document = GenICam::create_genicam_doc(itf::genicam_document(interface).value_or(""), 0);
    if (!bound.document)
        return bound;
    bound.port = std::make_unique<interface_port>(interface);
    auto* tl_port =
        dynamic_cast<GenICam::IPort*>(bound.document->find_node("InterfacePort", GenICam::NodeType_t::Port));
    // A true result from bind means an error, so both a missing port node and a refused bind leave
    // discover_enable null.
    if (tl_port == nullptr || tl_port->bind(bound.port.get(), 0))
        return bound;
    bound.discover_enable = dynamic_cast<GenICam::IBoolean*>(bound.document->find_node("DiscoverEnable"));
    return bound;
}

using InterfaceObjectTest = SimServiceTest;

TEST_F(InterfaceObjectTest, SystemListsTheOneAdapterAsAUvcInterface)
{
    const auto interfaces = sys::enum_interfaces(m_first.system);
    ASSERT_TRUE(interfaces.has_value());
    // Fatal, because front() on an empty list would be undefined.
    ASSERT_EQ(interfaces->size(), 1u);
    const auto& info = interfaces->front();
    EXPECT_EQ(info.id, "V4L2 Adapter 0");
    EXPECT_EQ(info.display_name, "V4L2 Devices");
    EXPECT_EQ(info.tl_type, "UVC");
    EXPECT_EQ(info.mac_address, 0u);
    // The OR of the four fields is zero exactly when each of them is, so one check covers them
    // together.
    EXPECT_EQ(info.ip_address | info.subnet_mask | info.gateway | info.address_count, 0u);
    EXPECT_TRUE(
        std::all_of(info.addresses.begin(), info.addresses.end(), [](std::uint32_t a) { return a == 0; }));
}

TEST_F(InterfaceObjectTest, OnlyTheAdapterNameItselfOpensAndEachOpenIsANewObject)
{
    // Near misses of the name: other letter case, the display name, a trailing blank and a missing
    // number. Each must be refused, which rules out matching by prefix, without case or after
    // trimming.
    for (const char* id :
         {"v4l2 adapter 0", "V4L2 ADAPTER 0", "V4L2 Devices", "", "V4L2 Adapter 0 ", "V4L2 Adapter"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(error_of_result(sys::open_interface(m_first.system, id)),
                  generic_error(std::errc::invalid_argument));
    }
    // Both handles stay alive to the end of the test, so the two objects exist at once and their
    // ids can be compared.
    const auto first = sys::open_interface(m_first.system, k_sim_adapter);
    const auto second = sys::open_interface(m_first.system, k_sim_adapter);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->object_id(), second->object_id());
    const auto first_info = itf::get_interface_service_info(*first);
    const auto second_info = itf::get_interface_service_info(*second);
    ASSERT_TRUE(first_info && second_info);
    // A set drops duplicates, so four entries remain only if the ids differ within each object as
    // well as between the two.
    const std::set<std::uint64_t> ids{
        first_info->device_list_changed_notification_id, first_info->event_messages_notification_id,
        second_info->device_list_changed_notification_id, second_info->event_messages_notification_id};
    EXPECT_EQ(ids.size(), 4u);
}

TEST_F(InterfaceObjectTest, UsedUpNotificationIdsRefuseTheOpenUntilOneIsGivenBack)
{
    // Each interface object takes two of the connection's 512 ids.
    std::vector<ipc_rpc::client_object_handle> opened;
    std::error_code refusal;
    // With 2 of 512 ids per object, a connection holds at most 256 objects, and m_first.interface
    // is already one of them. The refusal is therefore due before 300 rounds; the bound only keeps
    // the loop finite if it never comes, and then the assertion below fails on an empty code.
    for (int i = 0; i < 300 && !refusal; ++i) {
        auto interface = sys::open_interface(m_first.system, k_sim_adapter);
        if (interface)
            opened.push_back(*interface);
        else
            refusal = interface.error();
    }
    ASSERT_EQ(refusal, rpc_error_code(43));
    // A refused open took nothing: it stays refused until an object goes.
    EXPECT_EQ(error_of_result(sys::open_interface(m_first.system, k_sim_adapter)), rpc_error_code(43));
    // The vector holds the last handle to this object, as the loop's own copy ended with its
    // round. Dropping it gives two ids back, just enough for one more open.
    opened.pop_back();
    // The result is kept in a variable on purpose: its object holds the two ids again, so none are
    // free for the device open below.
    const auto reopened = sys::open_interface(m_first.system, k_sim_adapter);
    EXPECT_TRUE(reopened.has_value());
    // Opening a device takes two ids as well, with the same refusal.
    EXPECT_EQ(error_of_result(itf::open_device(m_first.interface, k_sim_device_id, 1)), rpc_error_code(43));
}

TEST_F(InterfaceObjectTest, DocumentOffersTheSharedDiscoverEnableFlag)
{
    const auto text = itf::genicam_document(m_first.interface);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(*text));
    auto bound = bind_interface_document(m_first.interface);
    ASSERT_TRUE(bound.document && bound.discover_enable);
    auto* root = bound.document->get_root_category();
    ASSERT_NE(root, nullptr);
    // The names are copied into strings so that the search compares text and not node pointers.
    std::vector<std::string> root_features;
    for (const auto* feature : root->features())
        root_features.emplace_back(feature->name());
    EXPECT_NE(std::find(root_features.begin(), root_features.end(), "InterfaceSettingsCategory"),
              root_features.end());
    auto* category =
        dynamic_cast<GenICam::ICategory*>(bound.document->find_node("InterfaceSettingsCategory"));
    ASSERT_NE(category, nullptr);
    // The size is asserted first because the next line indexes the list.
    ASSERT_EQ(category->features().size(), 1u);
    EXPECT_EQ(category->features()[0]->name(), "DiscoverEnable");
    // The node must take its value from a register. A constant in the document could not carry a
    // write from one client to another.
    EXPECT_NE(text->find("<pValue>DiscoverEnable_Register</pValue>"), std::string::npos);

    // The flag is the adapter's: another client's object reads what this one wrote.
    const auto fresh = bound.discover_enable->get_val(0);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    // SetUp starts a new program for each test, so this is the flag's starting value, not a
    // leftover of another test.
    EXPECT_TRUE(*fresh);
    // set_val returns an error code, so false means the write succeeded.
    ASSERT_FALSE(bound.discover_enable->set_val(false, 0));
    auto other = add_client("second-client");
    ASSERT_TRUE(other.interface);
    auto other_bound = bind_interface_document(other.interface);
    ASSERT_TRUE(other_bound.discover_enable);
    // The fallback is the opposite of the expected value, so a failed read fails the check too.
    // The read of true below does the same with false.
    EXPECT_EQ(other_bound.discover_enable->get_val(0).value_or(true), false);
    ASSERT_FALSE(other_bound.discover_enable->set_val(true, 0));
    // A fresh node map: the first one keeps what it wrote in its own cache.
    auto rebound = bind_interface_document(m_first.interface);
    ASSERT_TRUE(rebound.discover_enable);
    EXPECT_EQ(rebound.discover_enable->get_val(0).value_or(false), true);
}

TEST_F(InterfaceObjectTest, MethodsWithoutAMeaningHereAnswerTheirFixedRefusals)
{
    const auto not_supported = generic_error(std::errc::operation_not_supported);
    const auto invalid = generic_error(std::errc::invalid_argument);
    EXPECT_EQ(itf::send_force_ip(m_first.interface, 1, 2, 3, 4), not_supported);
    EXPECT_EQ(itf::send_action_cmd(m_first.interface, 1, 2, 3, true, 5, 6, 7), not_supported);
    const std::vector<std::byte> package(4);
    EXPECT_EQ(itf::firmware_package_upload(m_first.interface, k_sim_device_id, package, "pkg", 0),
              not_supported);
    EXPECT_EQ(error_of_result(itf::firmware_package_upload_state(m_first.interface, k_sim_device_id)),
              invalid);
    // The known device here and the unknown one below get the same answer, so for this function
    // the device id makes no difference. An unknown function name gets invalid_argument instead.
    EXPECT_EQ(itf::execute_device_function(m_first.interface, k_sim_device_id, "device-reset"),
              generic_error(static_cast<std::errc>(130)));
    EXPECT_EQ(itf::execute_device_function(m_first.interface, "nothing", "device-reset"),
              generic_error(static_cast<std::errc>(130)));
    EXPECT_EQ(itf::execute_device_function(m_first.interface, k_sim_device_id, "reboot"), invalid);
    EXPECT_EQ(itf::get_device_dyn_info(m_first.interface, k_sim_device_id)
                  .value_or(gds_ipc_interface::device_dyn_info{})
                  .reachability,
              2u);
    // The camera file describes only serial S1, so this id has the right form but names no device.
    EXPECT_EQ(error_of_result(itf::get_device_dyn_info(m_first.interface, "Sim Camera (S2)")), invalid);
    // The fallback holds one entry, so a failed call does not pass for an empty list.
    EXPECT_TRUE(itf::get_event_messages(m_first.interface)
                    .value_or(std::vector<gds_ipc_interface::device_event_entry>(1))
                    .empty());
}

// The service's first scan of the cameras as slow as at a boot where udev
// is still busy: a client that connects as soon as the socket is there
// finds the camera on its first ask, as the README's consumer line expects.
using SlowFirstScanTest = ProgramTest;

TEST_F(SlowFirstScanTest, TheFirstClientFindsTheCameraOnItsFirstAsk)
{
    // No product is given here, yet the id expected below is "Sim Camera (S1)", so the simulation
    // has to fill in that name itself.
    const auto cameras = write_file("cameras.json", R"({"cameras": [{"serial": "S1", "formats": [{"fourcc": "GREY",
                                                       "sizes": [{"width": 320, "height": 240}]}]}]})");
    auto program = launch(with_defaults({"--sim-cameras", cameras.string(), "--sim-first-scan-delay", "1500"}), {},
                          -1, BRUMO_SIM_SERVICE_PROGRAM);
    // Declared before the connection and the handles, so it is destroyed after them.
    ipc_rpc::client::client_instance client;
    const auto connection = connect(client, *program, "first-client");
    ASSERT_TRUE(connection) << program->err();
    const auto system = gds_ipc_interface::system_calls::create_service_instance(connection);
    ASSERT_TRUE(system.has_value());

    // Nothing from here on is retried, unlike in add_client, which polls until the adapter opens.
    // A retry would hide the very gap this test looks for: an answer given before the first scan
    // is done.
    const auto interfaces = sys::enum_interfaces(*system);
    ASSERT_TRUE(interfaces.has_value());
    ASSERT_EQ(interfaces->size(), 1u);
    EXPECT_EQ(interfaces->front().id, k_sim_adapter);
    const auto interface = sys::open_interface(*system, k_sim_adapter);
    ASSERT_TRUE(interface.has_value());
    const auto devices = itf::enum_devices(*interface);
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().id, k_sim_device_id);

    // The handles are still held here, so the program has to exit with status 0 while a client is
    // connected.
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0) << program->err();
}

} // namespace
} // namespace v4l2drv_service_test
