// The service RPC object bases with a recording connection: notification ids
// and their release, the device event queue, the answers of operations this
// system does not serve, and the service module documents.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gds_helper/logger_table.h"
#include "gds_service/device_rpc_base.h"
#include "gds_service/interface_rpc_base.h"
#include "gds_service/service_document_access.h"
#include "gds_service/system_rpc_base.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/genicam_error.h"
#include "ipc_rpc/rpc_error.h"

namespace {

using gds_service::notification_id_container;
using gds_ipc_interface::device_event_entry;

// The result carries the generic category. Two error codes are equal only when both value and
// category match, so a test that compares against this also pins the category the service answers
// with.
std::error_code generic(std::errc code)
{
    return std::make_error_code(code);
}

// Built by the GenICam library's own maker, so it carries another category than generic() and can
// never equal one of its codes, whatever the numbers are.
std::error_code invalid_address()
{
    return GenICam::make_error_code(GenICam::error::invalid_address);
}

// The error of a result; no error for a success, which then compares unequal
// to every expected refusal instead of reading an error that is not there.
template <class T>
std::error_code error_of(const std::expected<T, std::error_code>& result)
{
    return result ? std::error_code{} : result.error();
}

// Records what the objects do with their notification ids.
class recording_connection final : public ipc_rpc::rpc_connection_client {
public:
    // Always refused with connection_closed, as is call() below. The tests work on the objects
    // directly and need only the notification part of the connection.
    std::expected<std::uint64_t, std::error_code> register_object(std::string_view, std::shared_ptr<void>,
                                                                  std::weak_ptr<void>) override
    {
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed));
    }
    std::error_code close_handle(ipc_rpc::object_handle, ipc_rpc::rpc_flags) override { return {}; }
    std::error_code call(ipc_rpc::object_handle, std::string_view, std::span<const std::byte>, ipc_rpc::rpc_flags,
                         std::vector<std::byte>&) override
    {
        return ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed);
    }
    // The post-increment makes 0 the first id. There is no lock here because the tests allocate
    // their ids before they start any thread.
    std::optional<std::uint64_t> allocate_notification_id() override { return m_next++; }
    // Ids are kept in the order of release, which the destruction tests compare as a whole list.
    void release_notification_id(std::uint64_t id) override
    {
        std::lock_guard lock(m_mutex);
        m_released.push_back(id);
    }
    // The lock is needed because one test appends events from two threads while it also drains the
    // queue. The true result reports the notification as sent.
    bool send_notification(std::uint64_t id) override
    {
        std::lock_guard lock(m_mutex);
        m_sent.push_back(id);
        return true;
    }

    // Returns a copy made under the lock, so the caller can compare and iterate without holding
    // it.
    std::vector<std::uint64_t> released()
    {
        std::lock_guard lock(m_mutex);
        return m_released;
    }
    std::vector<std::uint64_t> sent()
    {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

    // Wraps a fresh id together with a weak reference to this connection. The object that receives
    // the container therefore does not keep the connection alive. Dereferencing the optional is
    // fine here since allocate_notification_id() above always returns a value.
    notification_id_container make_container()
    {
        return notification_id_container(std::weak_ptr<rpc_connection_client>(m_self.lock()),
                                         *allocate_notification_id());
    }

    // Two ids in allocation order (0 and 1 on a fresh connection).
    std::pair<notification_id_container, notification_id_container> make_two()
    {
        // Two separate statements fix the order of allocation. As arguments of one function call
        // the two could run in either order, and the tests rely on the first container having the
        // lower id.
        auto first = make_container();
        auto second = make_container();
        return {std::move(first), std::move(second)};
    }

    // Has to be weak: a shared pointer to itself would keep the connection alive for good, and the
    // test that drops the connection would never see it expire. make_connection() sets it; without
    // that, lock() gives null and the containers would refer to no connection.
    std::weak_ptr<recording_connection> m_self;

private:
    std::uint64_t m_next = 0;
    std::mutex m_mutex;
    std::vector<std::uint64_t> m_released;
    std::vector<std::uint64_t> m_sent;
};

// The way to get a connection for these tests, since make_container() depends on m_self being set
// after construction.
std::shared_ptr<recording_connection> make_connection()
{
    auto connection = std::make_shared<recording_connection>();
    connection->m_self = connection;
    return connection;
}

// Answers the device-specific operations with fixed values, so that what the tests observe (queue,
// ids, refusals, document access) comes from the base class.
class rpc_test_device final : public gds_service::device_rpc_base {
public:
    // The order matters: the first id announces the lost device, the second the event messages.
    // With make_two() on a fresh connection they are 0 and 1.
    rpc_test_device(notification_id_container lost, notification_id_container events)
        : device_rpc_base(std::move(lost), std::move(events))
    {
    }
    std::expected<std::vector<gds_ipc_interface::device_genicam_url_info>, std::error_code> get_url_info_list() override
    {
        return {};
    }
    std::expected<std::vector<std::byte>, std::error_code> get_remote_device_original_genicam(std::uint64_t) override
    {
        return {};
    }
    std::expected<std::vector<std::byte>, std::error_code> read_mem(std::uint64_t, std::uint64_t, std::uint32_t,
                                                                    std::uint64_t) override
    {
        return {};
    }
    std::expected<std::uint64_t, std::error_code> write_mem(std::uint64_t, std::span<const std::byte>, std::uint32_t,
                                                            std::uint64_t) override
    {
        return 0;
    }
    std::expected<std::shared_ptr<gds_ipc_interface::stream_channel_service>, std::error_code>
    acquire_stream_channel() override
    {
        return std::unexpected(generic(std::errc::operation_not_supported));
    }
    gds_ipc_interface::stream_channel_setup_info get_stream_channel_setup_info(std::uint32_t) override { return {}; }
    void send_write_auto_values_cmd() override {}
};

// As with the device, the overrides are fixed answers, and the tests look at what the base does
// with its ids, its document and the operations it refuses.
class test_interface final : public gds_service::interface_rpc_base {
public:
    test_interface(notification_id_container devices, notification_id_container events)
        : interface_rpc_base(std::move(devices), std::move(events))
    {
        // Run from the constructor body, when the base part is complete. The document tests read
        // the text and its register map right after construction. rpc_test_device has no such
        // step, and its test expects an empty text.
        init_service_genicam_document();
    }
    std::vector<gds_ipc_interface::device_info> enum_devices() override { return {}; }
    std::expected<std::shared_ptr<gds_ipc_interface::device_service>, std::error_code>
    open_device(std::string, std::uint32_t) override
    {
        return std::unexpected(generic(std::errc::invalid_argument));
    }
    std::expected<gds_ipc_interface::device_dyn_info, std::error_code> get_device_dyn_info(std::string_view) override
    {
        return std::unexpected(generic(std::errc::invalid_argument));
    }
    std::error_code execute_device_function(std::string_view, std::string_view) override { return {}; }
};

// Takes a single id, for changes of the interface list, where device and interface take two.
class test_system final : public gds_service::system_rpc_base {
public:
    explicit test_system(notification_id_container interfaces) : system_rpc_base(std::move(interfaces))
    {
        init_service_genicam_document();
    }
    std::vector<gds_ipc_interface::interface_info> enum_interfaces() override { return {}; }
    std::expected<std::shared_ptr<gds_ipc_interface::interface_service>, std::error_code>
    open_interface(std::string) override
    {
        return std::unexpected(generic(std::errc::invalid_argument));
    }
};

// The event id is n itself, so consecutive appends give consecutive ids and a lost or repeated
// event shows up as a gap or a duplicate.
device_event_entry event(std::uint64_t n)
{
    return device_event_entry{n, 0, n * 10, {}};
}

// Covers the limit exactly, one past it, and the second overflow. Append 1025 drops 512 events and
// leaves 513. The queue is full again at append 2048, so append 2049 drops another 512 and again
// leaves 513.
TEST(DeviceRpcBase, EventQueueDropsTheOldestHalfOnlyPastItsLimit)
{
    for (const std::uint64_t appends : {1024u, 1025u, 2049u}) {
        SCOPED_TRACE(appends);
        auto connection = make_connection();
        auto [device_a, device_b] = connection->make_two();
        rpc_test_device device(std::move(device_a), std::move(device_b));
        for (std::uint64_t n = 1; n <= appends; ++n)
            device.add_event_message(event(n));
        const auto events = device.get_event_messages();
        // Both overflowing counts end at 513, because each stops right at the append that
        // triggered a drop.
        const std::uint64_t expected = appends == 1024 ? 1024 : 513;
        ASSERT_EQ(events.size(), expected);
        // The survivors must be the newest ones, in order. For 2049 appends the first id is 2049 -
        // 513 + 1 = 1537 and the last is 2049.
        for (std::size_t i = 0; i < events.size(); ++i)
            ASSERT_EQ(events[i].event_id, appends - expected + 1 + i);
        // Reading the messages also takes them out, so a second read finds nothing.
        EXPECT_TRUE(device.get_event_messages().empty());
        // Every append tells the client through the event-message id (1), never the device-lost id (0).
        const auto sent = connection->sent();
        // One notification per append, including those for events that were dropped before the
        // client fetched them.
        EXPECT_EQ(sent.size(), appends);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), 1u), static_cast<std::ptrdiff_t>(appends));
    }
}

TEST(DeviceRpcBase, EventsFromSeveralThreadsAreEachTakenOnce)
{
    // Fewer events than the limit, so nothing may be dropped however the threads interleave.
    constexpr std::uint64_t k_per_thread = 400;
    auto connection = make_connection();
    auto [device_a, device_b] = connection->make_two();
    rpc_test_device device(std::move(device_a), std::move(device_b));
    std::vector<std::uint64_t> taken;
    {
        // The inner scope ends by joining both jthreads. Only then is the drain after it certain
        // to see the remaining events.
        std::vector<std::jthread> producers;
        // The two threads append ids 1 to 400 and 401 to 800. The first id is captured by value
        // because the loop variable is gone by the time the thread may read it.
        for (const std::uint64_t first : {std::uint64_t{1}, 1 + k_per_thread})
            producers.emplace_back([&device, first] {
                for (std::uint64_t n = first; n < first + k_per_thread; ++n)
                    device.add_event_message(event(n));
            });
        // Drains while the producers are appending. The 50 rounds may well end before the
        // producers do, so the number taken here is not fixed.
        for (int round = 0; round < 50; ++round)
            for (const auto& entry : device.get_event_messages())
                taken.push_back(entry.event_id);
    }
    for (const auto& entry : device.get_event_messages())
        taken.push_back(entry.event_id);
    // The threads interleave freely, so only the set of ids is fixed, not their order.
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken.size(), 2 * k_per_thread);
    // The size alone would not reveal one event lost and another taken twice; the exact sequence 1
    // to 800 does.
    for (std::size_t i = 0; i < taken.size(); ++i)
        ASSERT_EQ(taken[i], i + 1);
    EXPECT_EQ(connection->sent().size(), 2 * k_per_thread);
}

TEST(DeviceRpcBase, ServiceInfoAndUnservedOperations)
{
    auto connection = make_connection();
    auto [device_a, device_b] = connection->make_two();
    rpc_test_device device(std::move(device_a), std::move(device_b));
    const auto info = device.get_device_service_info();
    EXPECT_EQ(info.device_lost_notification_id, 0u);
    EXPECT_EQ(info.event_messages_notification_id, 1u);
    EXPECT_EQ(info.device_user_id_supported, 0u);
    EXPECT_TRUE(info.software_properties_block_name.empty());

    const auto not_supported = generic(std::errc::operation_not_supported);
    EXPECT_EQ(error_of(device.read_reg(0, 0, 0)), not_supported);
    EXPECT_EQ(device.write_reg(0, 1, 0, 0), not_supported);
    EXPECT_EQ(error_of(device.get_device_user_id()), not_supported);
    EXPECT_EQ(device.set_device_user_id("cam"), not_supported);
    // Returns nothing to compare; the test only requires that the call comes back.
    device.send_resend_cmd(0, 1, 2, 3, true);

    // No TLDevice document: empty text, no address answers.
    EXPECT_TRUE(device.genicam_document().empty());
    // Address 0 and the address at which the interface test finds its document text. Without a
    // document neither may answer, for reads or for writes.
    for (const std::uint64_t address : {0ull, 0x400000000000ull}) {
        EXPECT_EQ(error_of(device.genicam_read_mem(address, 4, 0, 0)), invalid_address());
        const std::byte data[4]{};
        EXPECT_EQ(error_of(device.genicam_write_mem(address, data, 0, 0)), invalid_address());
    }
    // The same address gave invalid_address for 4 bytes. The different error here shows that the
    // length limit is checked before the address is looked up.
    EXPECT_EQ(error_of(device.genicam_read_mem(0x400000000000, gds_service::k_max_read_length + 1, 0, 0)),
              generic(std::errc::not_enough_memory));
}

// The ids go back to the connection when the device dies, and an expired connection must make that
// step a no-op.
TEST(DeviceRpcBase, DestructionReleasesIdsOnlyWhileTheConnectionLives)
{
    auto connection = make_connection();
    {
        auto [device_a, device_b] = connection->make_two();
        rpc_test_device device(std::move(device_a), std::move(device_b));
    }
    // Exactly two entries also shows that the moved-from containers, which die in the same scope,
    // release nothing.
    EXPECT_EQ(connection->released(), (std::vector<std::uint64_t>{1, 0}));   // event messages first

    auto gone = make_connection();
    auto [gone_a, gone_b] = gone->make_two();
    // Held by pointer so that the device can outlive the connection and be destroyed at a chosen
    // point.
    auto device = std::make_unique<rpc_test_device>(std::move(gone_a), std::move(gone_b));
    std::weak_ptr<recording_connection> watch = gone;
    gone.reset();
    // Guards the rest of the test: it holds only if neither the containers nor the device own the
    // connection.
    ASSERT_TRUE(watch.expired());
    device->add_event_message(event(1));       // queued, nothing posted
    EXPECT_EQ(device->get_event_messages().size(), 1u);
    device.reset();                            // no release, no failure
}

TEST(InterfaceRpcBase, UnservedOperationsAndAnEmptyDocument)
{
    // Declared outside the inner scope, so the releases made by the interface's destructor can
    // still be read afterwards.
    auto connection = make_connection();
    {
        auto [interface_a, interface_b] = connection->make_two();
        test_interface interface(std::move(interface_a), std::move(interface_b));
        const auto not_supported = generic(std::errc::operation_not_supported);
        EXPECT_EQ(interface.send_force_ip(1, 2, 3, 4), not_supported);
        EXPECT_EQ(interface.send_action_cmd(1, 2, 3, true, 4, 5, 6), not_supported);
        EXPECT_EQ(interface.firmware_package_upload("cam", {}, "fw", 0), not_supported);
        // Unlike the upload itself, the state query answers invalid_argument, and does so for an
        // empty, an ordinary and a path-like id alike.
        for (const char* id : {"", "cam", "../x"})
            EXPECT_EQ(error_of(interface.firmware_package_upload_state(id)), generic(std::errc::invalid_argument));
        EXPECT_TRUE(interface.get_event_messages().empty());
        const auto info = interface.get_interface_service_info();
        EXPECT_EQ(info.device_list_changed_notification_id, 0u);
        EXPECT_EQ(info.event_messages_notification_id, 1u);

        // Only the port and an empty Root; the register map holds only the text.
        const auto text = interface.genicam_document();
        EXPECT_NE(text.find("<Port Name=\"InterfacePort\""), std::string::npos) << text;
        EXPECT_NE(text.find("<Category Name=\"Root\""), std::string::npos) << text;
        // A category lists its members through pFeature elements, so a text without any has an
        // empty Root.
        EXPECT_EQ(text.find("pFeature"), std::string::npos) << text;
        EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
        // Reads the whole text in one go from the base address; the bytes must be the same as the
        // text handed out directly.
        const auto served = interface.genicam_read_mem(0x400000000000, text.size(), 0, 0);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(served->data()), served->size()), text);
        // A single byte right behind the text is already refused, so the map ends with the text
        // and has no padding.
        EXPECT_EQ(error_of(interface.genicam_read_mem(0x400000000000 + text.size(), 1, 0, 0)), invalid_address());
    }
    EXPECT_EQ(connection->released(), (std::vector<std::uint64_t>{1, 0}));
}

TEST(SystemRpcBase, TLSystemDocumentHoldsTheNineNodesInOrder)
{
    auto connection = make_connection();
    test_system system(connection->make_container());
    const auto text = system.genicam_document();
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    const std::vector<std::string> order{
        "<Port Name=\"TLPort\"",
        "<Category Name=\"Root\"",
        "<IntReg Name=\"ServiceLogLevel_Register\"",
        "<Enumeration Name=\"ServiceLogLevel\"",
        "<IntReg Name=\"ServiceLogIPCTracing_Register\"",
        "<Boolean Name=\"ServiceLogIPCTracing\"",
        "<IntReg Name=\"ServiceLogDeviceCommunicationTracing_Register\"",
        "<Boolean Name=\"ServiceLogDeviceCommunicationTracing\"",
        "<Category Name=\"ServiceLogging\"",
    };
    // Each search starts where the previous element was found, so an element that exists but
    // stands too early fails too. The closing quote in each pattern keeps ServiceLogLevel from
    // matching ServiceLogLevel_Register.
    std::size_t at = 0;
    for (const auto& element : order) {
        const auto found = text.find(element, at);
        ASSERT_NE(found, std::string::npos) << element << " in\n" << text;
        at = found;
    }
    EXPECT_EQ(system.get_interface_list_notification_id(), 0u);
    // The text lies right behind the three registers.
    const auto served = system.genicam_read_mem(0x40000000000C, text.size(), 0, 0);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(served->data()), served->size()), text);
}

} // namespace
