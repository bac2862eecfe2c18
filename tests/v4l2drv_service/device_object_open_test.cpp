// Opening device objects in-process, over a connection stand-in that counts
// its notification ids: what a refused or failed open leaves behind, and an
// interface object whose connection has ended.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "gds_service/notification_id_container.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_error.h"
#include "support/v4l2_sim/sim_camera.h"
#include "support/v4l2_sim/sim_udev.h"
#include "v4l2_device/adapter.h"
#include "v4l2_device/device_entry.h"
#include "v4l2drv_service/device_impl.h"
#include "v4l2drv_service/interface_impl.h"
#include "sim_service_fixture.h"

namespace v4l2drv_service_test {
namespace {

// Hands out ids up to a limit and records which are taken.
class counting_connection final : public ipc_rpc::rpc_connection_client {
public:
    // Valid ids run from 0 to limit - 1. A small limit lets a test run out of ids at a chosen
    // point.
    explicit counting_connection(std::size_t limit) : m_limit(limit) {}

    // Refuses every registration; the tests call the interface object directly and need no
    // registered objects.
    std::expected<std::uint64_t, std::error_code> register_object(std::string_view, std::shared_ptr<void>,
                                                                  std::weak_ptr<void>) override
    {
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::null_registration));
    }
    std::error_code close_handle(ipc_rpc::object_handle, ipc_rpc::rpc_flags) override { return {}; }
    std::error_code call(ipc_rpc::object_handle, std::string_view, std::span<const std::byte>,
                         ipc_rpc::rpc_flags, std::vector<std::byte>&) override
    {
        return {};
    }
    // Gives the lowest free id, as insert() reports true only for an id not yet in the set. With a
    // limit of 3 the calls give 0, 1 and 2, then nothing until one is released.
    std::optional<std::uint64_t> allocate_notification_id() override
    {
        std::lock_guard lock(m_mutex);
        for (std::uint64_t id = 0; id < m_limit; ++id)
            if (m_taken.insert(id).second)
                return id;
        return std::nullopt;
    }
    // Releasing an id that is not taken changes nothing, so a double release would not show in
    // taken().
    void release_notification_id(std::uint64_t id) override
    {
        std::lock_guard lock(m_mutex);
        m_taken.erase(id);
    }
    bool send_notification(std::uint64_t) override { return true; }

    std::size_t taken() const
    {
        std::lock_guard lock(m_mutex);
        return m_taken.size();
    }

private:
    const std::size_t m_limit;
    // Mutable so that the const taken() can lock it too.
    mutable std::mutex m_mutex;
    std::set<std::uint64_t> m_taken;
};

constexpr const char* k_open_camera_path = "/sim/open-test/video0";

// Puts one simulated camera behind an adapter, so that the tests can open it by name through an
// interface object. They compare the connection's taken ids and the reference's client list before
// and after an open to see what it left behind.
class DeviceOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        v4l2_sim::sim_config config;
        config.formats = {{V4L2_PIX_FMT_GREY, {{64, 48, {{1, 30}}}}}};
        config.width = 64;
        config.height = 48;
        m_camera = std::make_unique<v4l2_sim::sim_camera>(k_open_camera_path, config);
        v4l2drv::impl::v4l2_device_platform platform;
        platform.io = &v4l2_sim::sim_camera::io();
        platform.udev = &m_udev;
        // Sets the directory list to an empty one instead of leaving it unset.
        platform.extension_dirs.emplace();
        v4l2drv::v4l2_device_info info{"Open (1)", k_open_camera_path, "7f2d", "8201", "Open", "Maker", "1"};
        auto reference = v4l2drv::make_v4l2_device_ref(info, platform);
        // Has to stop the setup here, as the next line dereferences the result.
        ASSERT_TRUE(reference.has_value());
        m_reference = *reference;
        m_adapter = std::make_shared<v4l2drv::adapter>("A", "Devices");
        (void)m_adapter->replace_entries({v4l2drv::make_device_entry(m_reference, k_open_camera_path)});
    }

    // Goes from the user to the used: the interface holds the adapter, whose entry was made from
    // the reference. All three go before the simulated camera and udev, which the platform points
    // to and which are destroyed with the fixture.
    void TearDown() override
    {
        m_interface.reset();
        m_adapter.reset();
        m_reference.reset();
    }

    // An interface object on the connection; its two ids come first.
    void open_interface(const std::shared_ptr<ipc_rpc::rpc_connection_client>& connection)
    {
        // The id containers get only a weak pointer, so the test's own shared pointer decides when
        // the connection ends.
        const std::weak_ptr<ipc_rpc::rpc_connection_client> weak = connection;
        const auto first = connection ? connection->allocate_notification_id().value_or(0) : 0;
        const auto second = connection ? connection->allocate_notification_id().value_or(0) : 0;
        m_interface = std::make_shared<v4l2drv_service::interface_impl>(
            gds_service::notification_id_container(weak, first),
            gds_service::notification_id_container(weak, second), m_adapter);
    }

    std::unique_ptr<v4l2_sim::sim_camera> m_camera;
    v4l2_sim::sim_udev m_udev;
    std::shared_ptr<v4l2drv::v4l2_device_ref> m_reference;
    std::shared_ptr<v4l2drv::adapter> m_adapter;
    std::shared_ptr<v4l2drv_service::interface_impl> m_interface;
};

// A refused mode or an unknown name must leave the count at the interface's own two ids. A good
// open adds two ids and one client, and dropping the device takes both back.
TEST_F(DeviceOpenTest, RefusedOpensGiveEveryIdBackAndLeaveNoClient)
{
    auto connection = std::make_shared<counting_connection>(512);
    open_interface(connection);
    ASSERT_EQ(connection->taken(), 2u);
    for (std::uint32_t mode : {0u, 4u, 77u}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(error_of_result(m_interface->open_device("Open (1)", mode)),
                  std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(connection->taken(), 2u);
        EXPECT_TRUE(m_reference->clients().empty());
    }
    EXPECT_EQ(error_of_result(m_interface->open_device("Open (2)", 1)),
              std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(connection->taken(), 2u);

    auto device = m_interface->open_device("Open (1)", 2);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(connection->taken(), 4u);
    EXPECT_EQ(m_reference->clients().size(), 1u);
    // Drops the device object itself, not just the result around it; its ids and its client entry
    // go with it.
    device->reset();
    EXPECT_EQ(connection->taken(), 2u);
    EXPECT_TRUE(m_reference->clients().empty());
}

// With three ids the interface takes 0 and 1, and the device gets 2 but finds none for its second.
// The open fails as exhausted, and id 2 must come back, leaving two taken.
TEST_F(DeviceOpenTest, SecondIdMissingGivesTheFirstBack)
{
    auto connection = std::make_shared<counting_connection>(3);
    open_interface(connection);
    EXPECT_EQ(error_of_result(m_interface->open_device("Open (1)", 1)),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::resource_exhausted));
    EXPECT_EQ(connection->taken(), 2u);
    EXPECT_TRUE(m_reference->clients().empty());
}

TEST_F(DeviceOpenTest, EndedConnectionAnswersConnectionClosedAndMakesNothing)
{
    auto connection = std::make_shared<counting_connection>(512);
    open_interface(connection);
    // This was the last strong reference, so the weak pointers inside the interface object no
    // longer lead to a connection.
    connection.reset();
    EXPECT_EQ(error_of_result(m_interface->open_device("Open (1)", 1)),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed));
    EXPECT_TRUE(m_reference->clients().empty());
}

} // namespace
} // namespace v4l2drv_service_test
