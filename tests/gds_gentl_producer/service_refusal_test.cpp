// A service that refuses the connection (this user is past its bound, or
// not one of its users) hangs up before greeting: the transport layer then
// fails to open with its usual code and a last-error text that says why.
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "gds_helper/property_store_map.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/connection_bounds.h"
#include "ipc_rpc/server/rpc_server.h"
#include "support/eventually.h"
#include "support/patient_system.h"
#include "v4l2drv_gentl_producer/system_instance.h"

#include "fake_service.h"

namespace {

TEST(ServiceRefusal, TransportLayerOpenPastTheUsersBoundSaysWhy)
{
    register_producer_converters();
    scratch_dir dir;
    ipc_rpc::service_id id(unique_fake_name(), "1");
    id.socket_path = (dir.path() / "service.socket").string();
    auto server = ipc_rpc::server::service::service_instance::create({1, 8});
    ASSERT_FALSE(server->start(id, {}, false));
    // This user's one connection. An attempt that timed out on a loaded
    // machine counts for the service until it has seen that client leave,
    // and the next attempt may be refused meanwhile: both are tried again.
    ipc_rpc::client::client_instance holder;
    std::error_code held;
    test_support::eventually(
        [&] {
            const auto connection = holder.connect("holder", id, {}, nullptr, nullptr);
            held = connection ? std::error_code() : connection.error();
            return held != std::errc::timed_out && held != std::errc::connection_refused;
        },
        test_support::k_process_wait);
    ASSERT_FALSE(held) << held.message();

    const auto tl = test_tl_info();
    gds_helper::property_store_map settings;
    const auto system = test_support::create_system_within(tl, settings, id);
    ASSERT_FALSE(system.has_value());
    EXPECT_EQ(system.error().code, GenTL::GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(system.error().message,
              fmt::format("The service at service-pipe '{}' refused the connection: it serves only root, its own "
                          "user and the members of its group, and at most {} connections per user and {} in total, "
                          "past which a user holding fewer than {} is still served up to {} (its log says which). "
                          "CTI version '9.9.9'.",
                          id.socket_path, ipc_rpc::k_max_connections_per_user, ipc_rpc::k_max_connections,
                          ipc_rpc::k_connections_per_user_past_total, ipc_rpc::k_max_connections_past_total));
}

} // namespace
