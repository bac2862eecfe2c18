// The four interfaces end to end: a forked service process serves fake
// objects through the real server, and this process drives every method
// through the real client and the typed calls. The fakes answer from what
// they received (echo_services.h), so each answer shows that the arguments
// crossed intact and reached the right operation; golden bytes pin one
// answer of each record kind.
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "echo_services.h"
#include "gds_ipc_interface/client/device_service_calls.h"
#include "gds_ipc_interface/client/interface_service_calls.h"
#include "gds_ipc_interface/client/stream_channel_service_calls.h"
#include "gds_ipc_interface/client/system_service_calls.h"
#include "gds_ipc_interface/service/create_service_instance.h"
#include "gds_ipc_interface/service/service_method_tables.h"
#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "ipc_rpc/server/rpc_server.h"
#include "ipc_rpc/service_id.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/patient_connect.h"
#include "wire_bytes.h"

namespace {

using namespace gds_ipc_interface_test;
namespace echo = gds_ipc_interface_test::echo;
namespace sys = gds_ipc_interface::system_calls;
namespace ifc = gds_ipc_interface::interface_calls;
namespace dev = gds_ipc_interface::device_calls;
namespace chn = gds_ipc_interface::stream_channel_calls;
using handle = ipc_rpc::client_object_handle;

// The id that stands for the generic error category on the wire. Errors built from std::errc cross
// with it, such as value 22 in the refused open_device answer.
constexpr std::uint64_t k_generic_id = 2;

// Errors raised by the call layer itself compare equal to these, while refusals by the fake
// objects carry the generic category. The category thus tells which side of the dispatch said no.
std::error_code cross_rpc(int value)
{
    return ipc_rpc::make_error_code(value);
}

// The answer of the fakes to arguments they do not accept, such as the name "missing".
std::error_code refused()
{
    return std::make_error_code(std::errc::invalid_argument);
}

// One end of a pipe, closed on destruction.
class pipe_end {
public:
    explicit pipe_end(int fd = -1) noexcept : m_fd(fd) {}
    // The source is left at -1, so only one of the two objects closes the descriptor.
    pipe_end(pipe_end&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    pipe_end& operator=(pipe_end&& other) noexcept
    {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    ~pipe_end() { close(); }
    void close() noexcept
    {
        // Descriptor 0 is valid, so only negative values count as empty. The exchange stores -1
        // before the close, which makes a second call do nothing.
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// The service in a forked child: the function table of the service with
// echo objects behind "create_service_instance", on a socket of its own. It
// reports when it listens and serves until this process closes the pipe.
class service_process {
public:
    // If a pipe cannot be made, the constructor returns without a child. wait_until_listening()
    // then polls descriptor -1, which poll ignores, and answers false after its timeout.
    service_process()
        : m_id(fmt_name(), "1.0.0")
    {
        int stop[2] = {-1, -1};
        int ready[2] = {-1, -1};
        if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0)
            return;
        // The child's ends are locals, so the parent's copies close when the constructor returns.
        // Without that, the parent would itself hold the write end of the ready pipe and never see
        // the hang-up of a child that died early.
        pipe_end stop_read(stop[0]), ready_write(ready[1]);
        m_stop = pipe_end(stop[1]);
        m_ready = pipe_end(ready[0]);
        const ipc_rpc::service_id id = m_id;
        m_child.emplace([this, &stop_read, &ready_write, id] {
            // The child must not hold the parent's ends: EOF on the stop pipe
            // is its signal to end.
            m_stop.close();
            m_ready.close();
            return serve(id, stop_read.get(), ready_write.get());
        });
    }

    // True once the child listens.
    bool wait_until_listening()
    {
        // A child that ends before reporting closes its end of the pipe. The poll then returns at
        // once with a hang-up and the read gives 0 bytes, so the answer is false without waiting
        // out the 10 seconds.
        pollfd waiting{m_ready.get(), POLLIN, 0};
        char byte = 0;
        return ::poll(&waiting, 1, 10000) == 1 && ::read(m_ready.get(), &byte, 1) == 1 && byte == 'r';
    }

    // Stops the child and answers its verdict.
    std::optional<int> finish()
    {
        // Closing the last write end gives the child's blocking read its end of file. This has to
        // come before the wait, or the child would still be serving when the 20 seconds run out.
        m_stop.close();
        return m_child ? m_child->wait(std::chrono::seconds(20)) : std::nullopt;
    }

    const ipc_rpc::service_id& id() const noexcept { return m_id; }

private:
    // The process id keeps test processes running side by side apart, and the counter keeps apart
    // the services started one after another by the same process.
    static std::string fmt_name()
    {
        static std::atomic<int> counter{0};
        return "brumo-svcif-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }

    // Runs in the child, and its result is the verdict that finish() hands back: 2 for a failed
    // registration, 3 for a failed start, 4 for a failed ready report, 0 for a normal end.
    // TearDown expects 0.
    static int serve(const ipc_rpc::service_id& id, int stop_fd, int ready_fd)
    {
        // The factory keeps a reference to this counter inside the function table that moves into
        // the server. It is declared first so that it outlives both, and it is atomic because
        // calls may run on several executor threads.
        std::atomic<std::size_t> systems{0};
        ipc_rpc::impl::object_function_table_root root;
        ipc_rpc::rpc_function_registrar registrar(root);
        const auto registered = gds_ipc_interface::register_create_service_instance(
            registrar, [&systems](const std::weak_ptr<ipc_rpc::rpc_connection_client>& connection,
                                  std::uint64_t notification_id) {
                // The third argument numbers the system objects of this process from 0. The tests
                // see its effect: the first object lists no interface and the second lists one.
                return std::make_shared<echo::echo_system>(connection, notification_id, systems++);
            });
        if (registered)
            return 2;
        // The registrar writes into the local table, so every method has to be registered before
        // the table is moved into the server below.
        gds_ipc_interface::register_system_service_methods(registrar);
        gds_ipc_interface::register_interface_service_methods(registrar);
        gds_ipc_interface::register_device_service_methods(registrar);
        gds_ipc_interface::register_stream_channel_service_methods(registrar);

        auto server = ipc_rpc::server::service::service_instance::create();
        if (server->start(id, std::move(root), false))
            return 3;
        // Sent only after start() has succeeded, so a parent that has read the byte can connect
        // without racing the listener.
        if (::write(ready_fd, "r", 1) != 1)
            return 4;
        char byte = 0;
        // Blocks until the parent closes its end, which makes read return 0. Only an interrupted
        // read is repeated, as a signal must not end the service early.
        while (::read(stop_fd, &byte, 1) < 0 && errno == EINTR) {
        }
        // The server goes first, while the counter used by its factory still exists.
        server.reset();
        return 0;
    }

    ipc_rpc::service_id m_id;
    pipe_end m_stop;
    pipe_end m_ready;
    // Stays empty when the pipes could not be made, in which case finish() answers nullopt.
    std::optional<test_support::child_process> m_child;
};

// Each test gets a service process, a client and a connection of its own. Object ids, notification
// ids and the count of system objects therefore start afresh, and the tests can name exact values.
class CrossProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes the framework skip the test body, so the tests may use
        // m_connection without checking it.
        ASSERT_TRUE(m_service.wait_until_listening());
        auto connected = connect_within(*m_client, "svcif-test", m_service.id(), [](unsigned long) {});
        ASSERT_TRUE(connected.has_value()) << connected.error().message();
        m_connection = *connected;
    }

    void TearDown() override
    {
        // The handles of the test body are gone by now. The connection and the client follow
        // before the service is told to stop, and the exit code then shows whether the child ended
        // in order.
        m_connection.reset();
        m_client.reset();
        EXPECT_EQ(m_service.finish(), 0);
    }

    // A failed call is reported here and gives an empty handle, so the calling test goes on and
    // fails at its own checks as well.
    handle new_system()
    {
        auto system = sys::create_service_instance(m_connection);
        EXPECT_TRUE(system.has_value()) << system.error().message();
        return system.value_or(handle{});
    }

    handle opened_interface()
    {
        // The system handle is a local and goes when the helper returns, so the tests use the
        // interface without holding the system object it came from.
        auto system = new_system();
        auto interface = sys::open_interface(system, "V4L2 Adapter 0");
        EXPECT_TRUE(interface.has_value());
        return interface.value_or(handle{});
    }

    handle opened_device()
    {
        // The interface handle is a temporary that ends with this statement, so the device too is
        // used without its parent's handle.
        auto device = ifc::open_device(opened_interface(), "cam0", 3);
        EXPECT_TRUE(device.has_value());
        return device.value_or(handle{});
    }

    // Skips the typed decoding and gives back the answer block as it came, for comparison with
    // golden bytes. The target must belong to m_connection, because only its object id is passed
    // on.
    std::vector<std::byte> raw_call(const handle& target, std::string_view method, const bytes& parameters = {})
    {
        auto reply = handle::call_raw(m_connection, target.object_id(), method, parameters, ipc_rpc::rpc_flags::none);
        EXPECT_TRUE(reply.has_value()) << method << ": " << reply.error().message();
        return reply.value_or(bytes{});
    }

    service_process m_service;   // forked before this process starts any thread
    std::unique_ptr<ipc_rpc::client::client_instance> m_client = std::make_unique<ipc_rpc::client::client_instance>();
    std::shared_ptr<ipc_rpc::rpc_connection_client> m_connection;
};

TEST_F(CrossProcessTest, SystemObjectAnswersEveryMethod)
{
    // The second system object of the connection lists one interface.
    const auto first = new_system();
    // The first handle stays in scope, so this object is the second one and gets notification id
    // 1, not a 0 that was given back.
    const auto system = new_system();
    const auto interfaces = sys::enum_interfaces(system);
    ASSERT_TRUE(interfaces.has_value());
    ASSERT_EQ(interfaces->size(), 1u);
    EXPECT_EQ((*interfaces)[0].id, "V4L2 Adapter 0");
    EXPECT_EQ((*interfaces)[0].display_name, "V4L2 Devices");
    EXPECT_EQ((*interfaces)[0].tl_type, "UVC");

    EXPECT_EQ(sys::open_interface(system, "missing").error(), refused());
    EXPECT_EQ(sys::get_interface_list_notification_id(system).value(), 1u);   // the connection's second id
    EXPECT_EQ(sys::genicam_document(system).value(), "<system/>");
    // This process computes the expected block from the same tag and arguments that the fake gets
    // in the child. The address is 2 to the power of 46, so it would not survive being cut to 32
    // bits.
    EXPECT_EQ(sys::genicam_read_mem(system, 0x400000000000, 64, 0, 0).value(),
              echo::echo_block("system.read", std::uint64_t{0x400000000000}, std::uint64_t{64}, std::uint32_t{0},
                               std::uint64_t{0}));
    // Zero and 0xff are among the data, so a block handled as text or as signed characters would
    // not match.
    const bytes data = hex_bytes("00 01 02 ff");
    EXPECT_EQ(sys::genicam_write_mem(system, 0x10, data, 7, 9).value(),
              echo::digest("system.write", std::uint64_t{0x10}, std::span<const std::byte>(data), std::uint32_t{7},
                           std::uint64_t{9}));
    EXPECT_EQ(sys::property_store_read_int64(system, "log_level").value(),
              static_cast<std::int64_t>(echo::digest("int64", std::string("log_level"))));
    EXPECT_EQ(sys::property_store_read_int64(system, "missing").error(), refused());
    EXPECT_EQ(sys::property_store_read_string(system, "dir").value(), "value:dir");
    // 4.25 has an exact binary form, so the doubles can be compared for equality.
    EXPECT_EQ(sys::property_store_read_double(system, "rate").value(), 4.25);
    EXPECT_EQ(sys::property_store_read_double(system, "missing").error(), refused());
    EXPECT_EQ(sys::property_store_has_entry(system, "dir").value(), true);
    EXPECT_EQ(sys::property_store_has_entry(system, "missing").value(), false);
    // A bool crosses as a single byte.
    EXPECT_EQ(to_hex(raw_call(system, "property_store_has_entry", wire_bytes().str("x"))), to_hex(hex_bytes("01")));
}

TEST_F(CrossProcessTest, InterfaceListsAnswerTheirGoldenBytes)
{
    const auto first = new_system();
    // An empty list is just its 32-bit count of 0.
    EXPECT_EQ(to_hex(raw_call(first, "enum_interfaces")), to_hex(hex_bytes("00000000")));
    EXPECT_EQ(sys::enum_interfaces(first).value().size(), 0u);
    const auto second = new_system();
    const bytes one = raw_call(second, "enum_interfaces");
    // The count takes 4 bytes, the three strings with their 4-byte lengths take 18, 16 and 7, and
    // a tail of 224 zero bytes follows: 269 in all.
    EXPECT_EQ(one.size(), 4u + (4 + 14) + (4 + 12) + (4 + 3) + 224);
    EXPECT_EQ(to_hex(one), to_hex(wire_bytes().u32(1).str("V4L2 Adapter 0").str("V4L2 Devices").str("UVC").zeros(224)));
}

TEST_F(CrossProcessTest, InterfaceObjectAnswersEveryMethod)
{
    const auto interface = opened_interface();
    const auto devices = ifc::enum_devices(interface);
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].id, "cam@V4L2 Adapter 0");
    EXPECT_EQ((*devices)[0].identity_10, "fam");
    EXPECT_EQ((*devices)[0].access_mode, 3u);
    EXPECT_EQ((*devices)[0].info_c, 0x33u);
    EXPECT_EQ((*devices)[0].info_d, 0x0102030405060708u);

    // Mode 4 is refused, while 1, 2 and 3 are accepted elsewhere in these tests.
    EXPECT_EQ(ifc::open_device(interface, "cam0", 4).error(), refused());
    // The call answers nothing but an error code, so the fake packs its digest of the arguments
    // into that code. All the arguments differ, which lets a swapped pair show up.
    EXPECT_EQ(ifc::send_force_ip(interface, 0xAABBCCDDEEFF, 1, 2, 3),
              echo::digest_error("force_ip", std::uint64_t{0xAABBCCDDEEFF}, std::uint32_t{1}, std::uint32_t{2},
                                 std::uint32_t{3}));
    EXPECT_EQ(ifc::send_action_cmd(interface, 1, 2, 3, false, -5, 6, 7),
              echo::digest_error("action", std::uint32_t{1}, std::uint32_t{2}, std::uint32_t{3}, false,
                                 std::int64_t{-5}, std::uint32_t{6}, std::uint32_t{7}));
    // With the flag set the same arguments give success, so both the digest error and the empty
    // error code are seen to cross.
    EXPECT_FALSE(ifc::send_action_cmd(interface, 1, 2, 3, true, -5, 6, 7));
    EXPECT_EQ(ifc::get_device_dyn_info(interface, "cam0").value().reachability, 2u);
    EXPECT_EQ(ifc::get_device_dyn_info(interface, "missing").error(), refused());
    const auto events = ifc::get_event_messages(interface);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].event_id, 0x9001u);
    EXPECT_EQ((*events)[0].data, echo::echo_block("event"));
    const auto ids = ifc::get_interface_service_info(interface);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->device_list_changed_notification_id, 10u);
    EXPECT_EQ(ids->event_messages_notification_id, 11u);
    EXPECT_EQ(to_hex(raw_call(interface, "get_interface_service_info")), to_hex(wire_bytes().u64(10).u64(11)));
    EXPECT_EQ(ifc::genicam_document(interface).value(), "<interface V4L2 Adapter 0/>");
    EXPECT_EQ(ifc::genicam_read_mem(interface, 1, 2, 3, 4).value(),
              echo::echo_block("interface.read", std::uint64_t{1}, std::uint64_t{2}, std::uint32_t{3},
                               std::uint64_t{4}));
    // A write without data is a valid call and has to reach the object as an empty block, not be
    // refused on the way.
    const bytes empty;
    EXPECT_EQ(ifc::genicam_write_mem(interface, 5, empty, 0, 0).value(),
              echo::digest("interface.write", std::uint64_t{5}, std::span<const std::byte>(empty), std::uint32_t{0},
                           std::uint64_t{0}));
    EXPECT_EQ(ifc::execute_device_function(interface, "cam0", "DeviceReset"),
              echo::digest_error("execute", std::string_view("cam0"), std::string_view("DeviceReset")));
    const bytes package = hex_bytes("50 4b 03 04");
    EXPECT_EQ(ifc::firmware_package_upload(interface, "cam0", package, "fw.pkg", 1),
              echo::digest_error("upload", std::string_view("cam0"), std::span<const std::byte>(package),
                                 std::string_view("fw.pkg"), std::uint32_t{1}));
    EXPECT_EQ(ifc::firmware_package_upload_state(interface, "cam0").value(), "state:cam0");
}

TEST_F(CrossProcessTest, DeviceObjectAnswersEveryMethod)
{
    const auto device = opened_device();
    const auto urls = dev::get_url_info_list(device);
    ASSERT_TRUE(urls.has_value());
    ASSERT_EQ(urls->size(), 1u);
    // The test and the fake take the entry from the same function, so the literal text is pinned
    // only once, in the golden bytes test.
    EXPECT_EQ((*urls)[0].url, echo::url_entry().url);
    EXPECT_EQ((*urls)[0].sha1, echo::url_entry().sha1);
    EXPECT_EQ((*urls)[0].file_name, "echo.xml");
    EXPECT_EQ((*urls)[0].register_address, 0x6F51AA54F2400000u);

    const auto info = dev::get_device_service_info(device);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->device_lost_notification_id, 20u);
    EXPECT_EQ(info->software_properties_block_name, "X");

    const auto original = dev::get_remote_device_original_genicam(device, 0);
    ASSERT_TRUE(original.has_value());
    EXPECT_EQ(original->size(), echo::k_device_document.size());
    // Document 0 is the only index shown to be served; 1 is refused by the object.
    EXPECT_EQ(dev::get_remote_device_original_genicam(device, 1).error(), refused());

    EXPECT_EQ(dev::read_mem(device, 0x100, 8, 0, 3000).value(),
              echo::echo_block("device.read", std::uint64_t{0x100}, std::uint64_t{8}, std::uint32_t{0},
                               std::uint64_t{3000}));
    const bytes data = hex_bytes("de ad be ef 01");
    EXPECT_EQ(dev::write_mem(device, 0x200, data, 0, 3000).value(),
              echo::digest("device.write", std::uint64_t{0x200}, std::span<const std::byte>(data), std::uint32_t{0},
                           std::uint64_t{3000}));
    // The register answer has 32 bits, so the expected value is the digest cut to its lower half.
    EXPECT_EQ(dev::read_reg(device, 0x300, 1, 2).value(),
              static_cast<std::uint32_t>(echo::digest("read_reg", std::uint64_t{0x300}, std::uint32_t{1},
                                                      std::uint64_t{2})));
    EXPECT_EQ(dev::write_reg(device, 0x300, 0xCAFE, 1, 2),
              echo::digest_error("write_reg", std::uint64_t{0x300}, std::uint32_t{0xCAFE}, std::uint32_t{1},
                                 std::uint64_t{2}));
    const auto channel = dev::acquire_stream_channel(device);
    ASSERT_TRUE(channel.has_value());
    // The channel is an object in its own right, with its own id on the same connection.
    EXPECT_NE(channel->object_id(), device.object_id());
    const auto setup = dev::get_stream_channel_setup_info(device, 5);
    ASSERT_TRUE(setup.has_value());
    // The fake answers the index and the index plus one, so 5 and 6 show that the argument
    // arrived.
    EXPECT_EQ(setup->setup_u32_1, 5u);
    EXPECT_EQ(setup->setup_u32_2, 6u);
    EXPECT_EQ(setup->setup_text_1, "one");
    // All 64 bits are set, so a field narrowed on the way would differ.
    EXPECT_EQ(setup->setup_u64, 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(setup->setup_text_2, "two");
    // No command has been sent to this device yet, so its event list is empty.
    EXPECT_EQ(dev::get_event_messages(device).value().size(), 0u);
    EXPECT_EQ(dev::genicam_document(device).value(), echo::k_device_document);
    // The same shapes as read_mem/write_mem, bound to the other operations.
    EXPECT_EQ(dev::genicam_read_mem(device, 0x100, 8, 0, 0).value(),
              echo::echo_block("device.genicam_read", std::uint64_t{0x100}, std::uint64_t{8}, std::uint32_t{0},
                               std::uint64_t{0}));
    EXPECT_EQ(dev::genicam_write_mem(device, 0x200, data, 0, 0).value(),
              echo::digest("device.genicam_write", std::uint64_t{0x200}, std::span<const std::byte>(data),
                           std::uint32_t{0}, std::uint64_t{0}));
    EXPECT_EQ(dev::get_device_user_id(device).value(), "user:cam0");
    EXPECT_FALSE(dev::set_device_user_id(device, "left"));
    // An empty name is refused by the object, although the call itself is well formed.
    EXPECT_EQ(dev::set_device_user_id(device, ""), refused());
}

TEST_F(CrossProcessTest, OneWayCommandsReachTheDeviceWithoutAnAnswer)
{
    const auto device = opened_device();
    // Success only says that the command was sent. Whether it arrived can be seen only in the
    // events that the fake device records for it.
    EXPECT_FALSE(dev::send_resend_cmd(device, 1, 0x1234567890, 3, 4, true));
    EXPECT_FALSE(dev::send_write_auto_values_cmd(device));
    // One-way calls may run on any executor thread: collect until both arrived.
    std::vector<gds_ipc_interface::device_event_entry> events;
    ASSERT_TRUE(test_support::eventually(
        [&] {
            // Each answer is appended to what came before, so an event must be handed out only
            // once; a repeated one would break the exact count of 2 below. A failed call adds
            // nothing and is tried again until the wait runs out.
            auto more = dev::get_event_messages(device);
            if (more)
                events.insert(events.end(), more->begin(), more->end());
            return events.size() >= 2;
        },
        test_support::k_process_wait));
    ASSERT_EQ(events.size(), 2u);
    // The two commands may have arrived in either order, so the entries are told apart by event
    // id. If neither were 16, the check of resend.event_id would fail.
    const auto& resend = events[0].event_id == 16 ? events[0] : events[1];
    const auto& auto_values = events[0].event_id == 16 ? events[1] : events[0];
    EXPECT_EQ(resend.event_id, 16u);
    EXPECT_EQ(resend.data, echo::echo_block("resend", std::uint32_t{1}, std::uint64_t{0x1234567890},
                                            std::uint32_t{3}, std::uint32_t{4}, true));
    EXPECT_EQ(auto_values.event_id, 17u);

    // Asked with a reply, the void command answers an empty block.
    EXPECT_TRUE(raw_call(device, "send_write_auto_values_cmd").empty());
}

TEST_F(CrossProcessTest, DeviceRecordsAnswerTheirGoldenBytes)
{
    const auto interface = opened_interface();
    const bytes device_list = raw_call(interface, "enum_devices");
    // The list starts directly with its count. Ten strings follow, then six 32-bit values and one
    // 64-bit value. The last has eight different bytes, which pins its byte order.
    EXPECT_EQ(to_hex(device_list),
              to_hex(wire_bytes()
                         .u32(1).str("cam@V4L2 Adapter 0").str("EchoCam").str("Echo").str("UVC").str("EchoCam (0)")
                         .str("E-0001").str("1.0").str("left").str("").str("fam").u32(2).u32(3).u32(0x11).u32(0x22)
                         .u32(0x33).u32(0).u64(0x0102030405060708)));

    const auto device = ifc::open_device(interface, "cam0", 1).value();
    const bytes service_info = raw_call(device, "get_device_service_info");
    // Three 64-bit ids make 24 bytes, then come 20 zero bytes and the one-letter string with its
    // 4-byte length: 24 + 20 + 5 = 49.
    EXPECT_EQ(service_info.size(), 49u);
    EXPECT_EQ(to_hex(service_info), to_hex(wire_bytes().u64(20).u64(21).u64(0).zeros(20).str("X")));

    const bytes urls = raw_call(device, "get_url_info_list");
    // Unlike the device list, this answer puts 8 bytes of success before the count. The hash is a
    // counted block: 14000000 is the length 20, lowest byte first, and the 20 hash bytes follow.
    EXPECT_EQ(to_hex(urls), to_hex(wire_bytes()
                                       .success().u32(1).u32(1).u32(1).u32(1).u32(2).u32(3)
                                       .str("local:echo.xml;6F51AA54F2400000;27?SchemaVersion=1.1.0")
                                       .u64(0x6F51AA54F2400000).u64(echo::k_device_document.size())
                                       .raw(hex_bytes("14000000 c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3"))
                                       .str("echo.xml")));
}

TEST_F(CrossProcessTest, ErrorCodeAndObjectAnswersAreExactlyTheirBytes)
{
    const auto interface = opened_interface();
    // An error-code-only answer: value and the generic category's id.
    const bytes force_ip = raw_call(interface, "send_force_ip", wire_bytes().u64(1).u32(2).u32(3).u32(4));
    const auto expected_error = echo::digest_error("force_ip", std::uint64_t{1}, std::uint32_t{2}, std::uint32_t{3},
                                                   std::uint32_t{4});
    EXPECT_EQ(to_hex(force_ip), to_hex(wire_bytes().error(expected_error.value(), k_generic_id)));
    // Success as an error code is 8 zero bytes.
    EXPECT_EQ(to_hex(raw_call(interface, "send_action_cmd", wire_bytes().u32(0).u32(0).u32(0).u8(1).i64(0).u32(0).u32(0))),
              to_hex(wire_bytes().success()));

    // An object answer: 8 zero bytes and the id; a refusal: the 16-byte error.
    const bytes opened = raw_call(interface, "open_device", wire_bytes().str("cam1").u32(2));
    // A fatal check, because the lines below read bytes 8 to 15 without looking at the size again.
    ASSERT_EQ(opened.size(), 16u);
    EXPECT_EQ(to_hex(bytes(opened.begin(), opened.begin() + 8)), to_hex(wire_bytes().success()));
    const bytes refusal = raw_call(interface, "open_device", wire_bytes().str("missing").u32(2));
    // The value 22 is EINVAL, which is what std::errc::invalid_argument stands for.
    EXPECT_EQ(to_hex(refusal), to_hex(wire_bytes().error(22, k_generic_id)));

    // The id answered is a live object of the device interface.
    std::uint64_t id = 0;
    // Goes from byte 15 down to byte 8, so the last byte ends up highest. The bytes 05 00 00 00 00
    // 00 00 00 give 5.
    for (int i = 7; i >= 0; --i)
        id = (id << 8) | static_cast<std::uint8_t>(opened[8 + static_cast<std::size_t>(i)]);
    // The raw call gave only a number. Wrapping it in a handle lets the typed calls use the
    // object, which proves that the id is live.
    const handle device(m_connection, id);
    EXPECT_EQ(dev::genicam_document(device).value(), echo::k_device_document);
}

TEST_F(CrossProcessTest, StreamChannelAnswersEveryMethodAndRefusesMalformedBlocks)
{
    const auto device = opened_device();
    const auto channel = dev::acquire_stream_channel(device).value();
    const auto open_info = chn::get_stream_open_info(channel);
    ASSERT_TRUE(open_info.has_value());
    EXPECT_EQ(open_info->semaphore_name, echo::k_semaphore);
    EXPECT_EQ(open_info->block_names, (std::vector<std::string>{"/echo_0", "/echo_1"}));

    EXPECT_FALSE(chn::queue_free_buffer(channel, 1));
    // The object refuses buffer 2, so this call must not add to the count checked further down.
    EXPECT_EQ(chn::queue_free_buffer(channel, 2), refused());
    // Seven bytes cannot hold the buffer id: refused before the object.
    const auto short_block = handle::call_raw(m_connection, channel.object_id(), "queue_free_buffer", bytes(7),
                                              ipc_rpc::rpc_flags::none);
    ASSERT_FALSE(short_block.has_value());
    // The error is in the call layer's category and not the generic one, which shows that the
    // block was refused before the fake saw it.
    EXPECT_EQ(short_block.error(), cross_rpc(ipc_rpc::rpc_error::bad_parameter));

    // No ready buffer: success, then 32 bytes with buffer_ready 0. Only the
    // one accepted buffer was counted by the object.
    EXPECT_EQ(to_hex(raw_call(channel, "get_pending_buffers")),
              to_hex(wire_bytes().success().u64(1).u64(0).u64(0).u64(0)));
    const auto pending = chn::get_pending_buffers(channel);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->lost_count, 1u);
    EXPECT_EQ(pending->buffer_ready, 0u);

    EXPECT_FALSE(chn::stream_close(channel));
    // The handle still reaches the object after the first close. The object itself answers
    // not_connected from then on, to a second close as well as to other calls.
    EXPECT_EQ(chn::stream_close(channel), std::make_error_code(std::errc::not_connected));
    EXPECT_EQ(chn::get_stream_open_info(channel).error(), std::make_error_code(std::errc::not_connected));
}

TEST_F(CrossProcessTest, CreateServiceInstanceAnswersStatus43WhenNoNotificationIdIsFree)
{
    // The handles must be kept. If each one went at the end of its turn, its object would close
    // and free its id, and the 513th call would not be refused.
    std::vector<handle> systems;
    for (int i = 0; i < 512; ++i) {
        auto system = sys::create_service_instance(m_connection);
        // Stops at the first failure, so one early refusal does not bring hundreds of follow-up
        // messages.
        ASSERT_TRUE(system.has_value()) << "call " << i << ": " << system.error().message();
        systems.push_back(*system);
    }
    const auto refused_call = sys::create_service_instance(m_connection);
    ASSERT_FALSE(refused_call.has_value());
    EXPECT_EQ(refused_call.error(), cross_rpc(ipc_rpc::rpc_error::resource_exhausted));

    // Releasing one system object (its last handle closes it) frees its id.
    ASSERT_EQ(sys::get_interface_list_notification_id(systems[5]).value(), 5u);
    systems[5].reset();
    const auto again = sys::create_service_instance(m_connection);
    ASSERT_TRUE(again.has_value());
    // All the other ids are still held, so the new object can only have got 5. The release must
    // therefore have taken effect before the create call was served.
    EXPECT_EQ(sys::get_interface_list_notification_id(*again).value(), 5u);
}

TEST_F(CrossProcessTest, CallsThroughAClosedConnectionFailWith42)
{
    const auto device = opened_device();
    // The device handle outlives both the connection and the client. TearDown resets the same two
    // pointers again, which does nothing once they are null.
    m_connection.reset();
    m_client.reset();
    EXPECT_EQ(dev::read_mem(device, 0, 1, 0, 0).error(), cross_rpc(ipc_rpc::rpc_error::connection_closed));
    // A one-way call has no answer to wait for, yet it must still report the closed connection to
    // its caller.
    EXPECT_EQ(dev::send_write_auto_values_cmd(device), cross_rpc(ipc_rpc::rpc_error::connection_closed));
    EXPECT_EQ(dev::write_reg(device, 0, 0, 0, 0), cross_rpc(ipc_rpc::rpc_error::connection_closed));
}

} // namespace
