// The call path's cost when nothing happens and its fairness when the CPUs
// are busy: an idle connection's threads sleep, and clients that connect
// while many others call all get their announce in time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sched.h>

#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/server/rpc_server.h"

#include "endpoint_fixtures.h"
#include "support/eventually.h"
#include "test_service.h"

namespace {

using ipc_rpc::client_object_handle;
using ipc_rpc::rpc_flags;
using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_load_under_sanitizer = true;
#else
constexpr bool k_load_under_sanitizer = false;
#endif

// CPU time so far of this process's threads whose names start with the
// prefix, in nanoseconds (the first field of each thread's schedstat).
std::uint64_t cpu_ns_of_threads(const std::string& prefix)
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0)
            continue;
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (schedstat >> on_cpu)
            total += on_cpu;
    }
    return total;
}

// This thread, and every thread it starts meanwhile, runs on the first
// `count` CPUs it may use.
class cpu_pinning {
public:
    explicit cpu_pinning(int count)
    {
        ::sched_getaffinity(0, sizeof(m_previous), &m_previous);
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&pinned) < count; ++cpu) {
            if (CPU_ISSET(cpu, &m_previous))
                CPU_SET(cpu, &pinned);
        }
        ::sched_setaffinity(0, sizeof(pinned), &pinned);
    }
    cpu_pinning(const cpu_pinning&) = delete;
    cpu_pinning& operator=(const cpu_pinning&) = delete;
    ~cpu_pinning() { ::sched_setaffinity(0, sizeof(m_previous), &m_previous); }

private:
    cpu_set_t m_previous{};
};

// Sets the flag when the scope ends, also on an early return.
class load_stop_guard {
public:
    explicit load_stop_guard(std::atomic<bool>& stop) noexcept : m_stop(stop) {}
    load_stop_guard(const load_stop_guard&) = delete;
    load_stop_guard& operator=(const load_stop_guard&) = delete;
    ~load_stop_guard() { m_stop = true; }

private:
    std::atomic<bool>& m_stop;
};

class CallLoad : public ::testing::Test {
protected:
    CallLoad()
    {
        server = service_instance::create();
        started = server->start(id, make_service_functions(state), false);
    }

    // A client that has made one call, so that every thread of the
    // connection has run; null when it could not.
    std::shared_ptr<ipc_rpc::rpc_connection_client> connect_and_call(client_instance& client, std::error_code& error)
    {
        auto connection = client.connect("load", id, {}, nullptr, nullptr);
        if (!connection) {
            error = connection.error();
            return nullptr;
        }
        const bytes parameters = text_bytes("12345678");
        const auto answer = client_object_handle::call_global(*connection, "echo", parameters, rpc_flags::none);
        if (!answer || *answer != parameters)
            return nullptr;
        return *connection;
    }

    temp_dir dir;
    ipc_rpc::service_id id = make_test_id(dir);
    service_state state;
    std::unique_ptr<service_instance> server;
    std::error_code started;
};

// Waiting for the next call or notification must sleep: over a second of
// nothing, both ends of a connection stay far below 50 ms of CPU (a thread
// spinning while idle would use the whole second).
TEST_F(CallLoad, AnIdleConnectionCostsNoCpu)
{
    ASSERT_FALSE(started) << started.message();
    client_instance client;
    std::error_code error;
    const auto connection = connect_and_call(client, error);
    ASSERT_NE(connection, nullptr) << error.message();

    const std::uint64_t client_before = cpu_ns_of_threads("clt-");
    const std::uint64_t service_before = cpu_ns_of_threads("srv-");
    std::this_thread::sleep_for(std::chrono::seconds(1));   // the window measured, not a wait for an event
    const std::uint64_t client_used = cpu_ns_of_threads("clt-") - client_before;
    const std::uint64_t service_used = cpu_ns_of_threads("srv-") - service_before;
    std::printf("idle second: client %.3f ms, service %.3f ms of CPU\n", client_used / 1e6, service_used / 1e6);
    EXPECT_LT(client_used, 50'000'000u);
    EXPECT_LT(service_used, 50'000'000u);
}

// Many clients call without pause on two CPUs while more clients connect
// one after another: a waiting side that spins would starve the service's
// accept and announce, and connects would fail with 110 after their second.
TEST_F(CallLoad, ClientsConnectInTimeWhileOthersCallOnTwoCpus)
{
    const std::size_t k_callers = k_load_under_sanitizer ? 16 : 64;
    const std::size_t k_newcomers = k_load_under_sanitizer ? 16 : 64;
    ASSERT_FALSE(started) << started.message();
    const cpu_pinning two_cpus(2);

    std::vector<std::unique_ptr<client_instance>> callers;
    std::vector<std::shared_ptr<ipc_rpc::rpc_connection_client>> caller_connections;
    for (std::size_t i = 0; i < k_callers; ++i) {
        callers.push_back(std::make_unique<client_instance>());
        std::error_code error;
        caller_connections.push_back(connect_and_call(*callers.back(), error));
        ASSERT_NE(caller_connections.back(), nullptr) << "caller " << i << ": " << error.message();
    }

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> wrong_answers{0};
    {
        std::vector<std::jthread> calling;
        for (const auto& connection : caller_connections)
            calling.emplace_back([&, connection] {
                const bytes parameters = text_bytes("abcdefgh");
                while (!stop.load(std::memory_order_relaxed)) {
                    const auto answer =
                        client_object_handle::call_global(connection, "echo", parameters, rpc_flags::none);
                    if (!answer || *answer != parameters)
                        wrong_answers.fetch_add(1, std::memory_order_relaxed);
                    calls.fetch_add(1, std::memory_order_relaxed);
                }
            });
        const load_stop_guard stop_callers(stop);   // before the threads are joined
        // Every caller is under way before the first newcomer knocks.
        ASSERT_TRUE(test_support::eventually([&] { return calls.load() >= 4 * k_callers; }));

        std::vector<std::unique_ptr<client_instance>> newcomers;
        std::vector<std::string> failures;
        auto longest = std::chrono::steady_clock::duration::zero();
        for (std::size_t i = 0; i < k_newcomers; ++i) {
            newcomers.push_back(std::make_unique<client_instance>());
            const auto begun = std::chrono::steady_clock::now();
            std::error_code error;
            if (connect_and_call(*newcomers.back(), error) == nullptr)
                failures.push_back(fmt::format("newcomer {}: {} ({})", i, error.message(), error.value()));
            longest = std::max(longest, std::chrono::steady_clock::now() - begun);
        }
        stop = true;
        std::printf("%zu newcomers beside %zu callers: longest connect and first call %.1f ms, %llu calls\n",
                    k_newcomers, k_callers, std::chrono::duration<double, std::milli>(longest).count(),
                    static_cast<unsigned long long>(calls.load()));
        EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
    }
    EXPECT_EQ(wrong_answers.load(), 0u);
}

} // namespace
