// Many threads calling over one connection while the service raises
// notifications: the threads take turns reading the channel (each caller
// for its own answer, the receive threads in between and for the
// notifications), so a turn passed to nobody would leave a call or a
// notification waiting for good, and a packet handed to the wrong reader
// would give a call another call's answer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/server/rpc_server.h"

#include "cpu_pinning.h"
#include "endpoint_fixtures.h"
#include "support/eventually.h"
#include "support/patient_connect.h"
#include "test_service.h"

namespace {

using ipc_rpc::client_object_handle;
using ipc_rpc::rpc_flags;
using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;

#if defined(__SANITIZE_THREAD__)
constexpr int k_calls_per_thread = 100;
#else
constexpr int k_calls_per_thread = 500;
#endif
constexpr int k_calling_threads = 8;
constexpr unsigned long k_notifications = 100;

// Zero CPUs: as many as the test may use; one CPU makes every hand-over of
// the channel a switch between threads.
class ConcurrentCalls : public ::testing::TestWithParam<int> {
protected:
    ConcurrentCalls()
    {
        if (GetParam() > 0)
            pinning.emplace(GetParam());   // before any thread starts: they inherit it
        server = service_instance::create();
        started = server->start(id, make_service_functions(state), false);
        if (started)
            return;
        const auto on_notification = [this](unsigned long n) {
            unsigned long seen = last_notification.load();
            while (n > seen && !last_notification.compare_exchange_weak(seen, n)) {
            }
        };
        if (auto c = connect_within(client, "concurrent", id, on_notification))
            connection = *c;
    }

    std::optional<cpu_pinning> pinning;   // first: outlives every thread below
    temp_dir dir;
    ipc_rpc::service_id id = make_test_id(dir);
    service_state state;
    std::unique_ptr<service_instance> server;
    std::error_code started;
    std::atomic<unsigned long> last_notification{0};
    client_instance client;
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection;
};

TEST_P(ConcurrentCalls, EveryCallGetsItsOwnAnswerAndEveryNotificationArrives)
{
    ASSERT_EQ(started, std::error_code());
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(client_object_handle::call_global(connection, "subscribe", {}, rpc_flags::none).has_value());
    const auto service_side = state.subscribed();
    ASSERT_NE(service_side, nullptr);

    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    {
        std::vector<std::jthread> callers;
        for (int t = 0; t < k_calling_threads; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < k_calls_per_thread; ++i) {
                    const bytes parameters = text_bytes(fmt::format("thread {} call {}", t, i));
                    const auto answer =
                        client_object_handle::call_global(connection, "echo", parameters, rpc_flags::none);
                    if (!answer)
                        ++failed;
                    else if (*answer != parameters)
                        ++wrong;
                }
            });
        }
        // One at a time, each awaited, while the calls flow: a notification
        // left unread until the calls stop would time out here.
        for (unsigned long n = 1; n <= k_notifications; ++n) {
            ASSERT_TRUE(service_side->send_notification(n));
            ASSERT_TRUE(test_support::eventually([&] { return last_notification.load() >= n; },
                                                 std::chrono::seconds(10)))
                << "notification " << n << " did not arrive";
        }
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cpus, ConcurrentCalls, ::testing::Values(0, 1), [](const auto& info) {
    return info.param == 0 ? std::string("AllCpus") : std::string("OneCpu");
});

} // namespace
