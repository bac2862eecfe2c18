// The global function "create_service_instance": one system object per call,
// keeping a notification id of the calling connection until it is released.
#include <cstdint>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_connection.h"
#include "gds_ipc_interface/service/create_service_instance.h"
#include "gds_ipc_interface/service/service_method_tables.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "service_mocks.h"
#include "wire_bytes.h"

namespace {

using namespace gds_ipc_interface_test;
using ::testing::Return;

// A system object that gives its notification id back when it goes, as the
// framework's objects do through their notification container.
class id_holding_system : public mock_system {
public:
    // The connection is held weakly because its own object table keeps this object alive, and a
    // strong pointer back would form a cycle.
    id_holding_system(std::weak_ptr<ipc_rpc::rpc_connection_client> connection, std::uint64_t id)
        : m_connection(std::move(connection)), m_id(id)
    {
        ON_CALL(*this, get_interface_list_notification_id()).WillByDefault(Return(m_id));
    }
    ~id_holding_system() override
    {
        // The lock fails once the connection is already going down. There is then no pool left to
        // return the id to, and the release is skipped.
        if (auto connection = m_connection.lock())
            connection->release_notification_id(m_id);
    }

private:
    std::weak_ptr<ipc_rpc::rpc_connection_client> m_connection;
    std::uint64_t m_id;
};

class CreateServiceInstanceTest : public ::testing::Test {
protected:
    CreateServiceInstanceTest()
    {
        ipc_rpc::rpc_function_registrar registrar(m_root);
        // Registration answers an error code, so false means success. The factory captures the
        // fixture, which owns the table it is stored in.
        EXPECT_FALSE(gds_ipc_interface::register_create_service_instance(
            registrar,
            [this](const std::weak_ptr<ipc_rpc::rpc_connection_client>& connection, std::uint64_t id) {
                // Counted before the null choice, so the counter shows that the factory was
                // entered, not that an object came out of it.
                ++m_factory_calls;
                m_seen_connection = connection;
                return m_make_null ? nullptr : std::make_shared<id_holding_system>(connection, id);
            }));
        gds_ipc_interface::register_system_service_methods(registrar);
        m_connection = std::make_shared<fake_connection>(m_root);
        m_owner = m_connection;
    }

    // Object id 0 addresses the global functions. Objects made by the calls get ids from 2
    // upwards.
    call_outcome create() { return invoke(m_owner, *m_connection, 0, "create_service_instance", {}); }

    std::uint64_t id_of(const call_outcome& outcome)
    {
        // A short answer is reported but does not stop the helper, so the loop also checks the
        // size and never reads past the end.
        EXPECT_EQ(outcome.result.size(), 8u);
        std::uint64_t id = 0;
        // Lowest byte first: an answer of 03 followed by seven zero bytes gives 3.
        for (std::size_t i = 0; i < 8 && i < outcome.result.size(); ++i)
            id |= static_cast<std::uint64_t>(outcome.result[i]) << (8 * i);
        return id;
    }

    // Declared before the connection that is built on it, so it is destroyed after it.
    ipc_rpc::impl::object_function_table_root m_root;
    std::shared_ptr<fake_connection> m_connection;
    std::shared_ptr<ipc_rpc::rpc_connection_client> m_owner;
    std::weak_ptr<ipc_rpc::rpc_connection_client> m_seen_connection;
    int m_factory_calls = 0;
    bool m_make_null = false;
};

TEST_F(CreateServiceInstanceTest, AnswersTheObjectIdOfANewSystemObjectAsTheWholeBlock)
{
    const auto first = create();
    ASSERT_EQ(first.status.value, 0);
    EXPECT_EQ(to_hex(first.result), to_hex(wire_bytes().u64(2)));
    // The factory must be handed the calling connection itself, since that is where the object
    // later returns its id.
    EXPECT_EQ(m_seen_connection.lock(), m_owner);

    // The object answers under the system interface and holds notification id 0.
    const auto id_answer = invoke(m_owner, *m_connection, 2, "get_interface_list_notification_id", {});
    EXPECT_EQ(to_hex(id_answer.result), to_hex(wire_bytes().u64(0)));

    // Every call makes its own object with its own id.
    const auto second = create();
    ASSERT_EQ(second.status.value, 0);
    EXPECT_EQ(id_of(second), 3u);
    EXPECT_EQ(to_hex(invoke(m_owner, *m_connection, 3, "get_interface_list_notification_id", {}).result),
              to_hex(wire_bytes().u64(1)));
    EXPECT_EQ(m_connection->ids_in_use(), 2u);
}

TEST_F(CreateServiceInstanceTest, NoFreeNotificationIdIsStatus43WithNothingAnsweredOrMade)
{
    // Nothing is released between the calls, so they take all the ids from 0 to 511.
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(create().status.value, 0) << "call " << i;
    EXPECT_EQ(m_connection->ids_in_use(), 512u);

    const auto refused = create();
    EXPECT_EQ(refused.status.value, ipc_rpc::rpc_error::resource_exhausted);
    EXPECT_TRUE(refused.result.empty());
    // The count stays at 512: the refused call finds no id and ends before it reaches the factory.
    EXPECT_EQ(m_factory_calls, 512);

    // Releasing one system object frees its id for the next call. Objects
    // got ids 2..513 and notification ids 0..511 in order.
    ASSERT_TRUE(m_connection->objects().remove(2 + 7));
    // The removed object 9 held notification id 7, and its destructor gave it back. Every other id
    // is still taken, so this call can only get 7.
    const auto again = create();
    ASSERT_EQ(again.status.value, 0);
    const auto id = id_of(again);
    EXPECT_EQ(to_hex(invoke(m_owner, *m_connection, id, "get_interface_list_notification_id", {}).result),
              to_hex(wire_bytes().u64(7)));
}

TEST_F(CreateServiceInstanceTest, AFactoryWithoutAnObjectIsStatus10)
{
    m_make_null = true;
    const auto outcome = create();
    EXPECT_EQ(outcome.status.value, ipc_rpc::rpc_error::null_registration);
    EXPECT_TRUE(outcome.result.empty());
}

TEST_F(CreateServiceInstanceTest, AFailedRegistrationIsItsStatusAndTheObjectGivesItsIdBack)
{
    // The failure comes after the factory has made its object. Dropping that object runs its
    // destructor, which is what brings the ids in use back to 0.
    m_connection->fail_registrations_with(ipc_rpc::make_error_code(ipc_rpc::rpc_error::resource_exhausted));
    const auto outcome = create();
    EXPECT_EQ(outcome.status.value, ipc_rpc::rpc_error::resource_exhausted);
    EXPECT_TRUE(outcome.result.empty());
    EXPECT_EQ(m_connection->ids_in_use(), 0u);
}

} // namespace
