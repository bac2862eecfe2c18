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

#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/server/rpc_server.h"

#include "cpu_pinning.h"
#include "endpoint_fixtures.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "test_service.h"

namespace {

using ipc_rpc::client_object_handle;
using ipc_rpc::rpc_flags;
using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;

// Under ThreadSanitizer every thread of 128 clients would crawl; a quarter of
// them still keeps two CPUs oversubscribed.
#if defined(__SANITIZE_THREAD__)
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

// Calls "echo" on every connection without pause until the flag is set;
// counts calls and wrong answers.
class calling_threads {
public:
    explicit calling_threads(const std::vector<std::shared_ptr<ipc_rpc::rpc_connection_client>>& connections)
    {
        for (const auto& connection : connections)
            m_threads.emplace_back([this, connection] { call_until_stopped(connection); });
    }
    calling_threads(const calling_threads&) = delete;
    calling_threads& operator=(const calling_threads&) = delete;
    ~calling_threads() { m_stop = true; }   // before the threads are joined

    std::uint64_t calls() const noexcept { return m_calls.load(); }
    std::uint64_t wrong_answers() const noexcept { return m_wrong.load(); }

private:
    void call_until_stopped(const std::shared_ptr<ipc_rpc::rpc_connection_client>& connection)
    {
        const bytes parameters = text_bytes("abcdefgh");
        while (!m_stop.load(std::memory_order_relaxed)) {
            const auto answer = client_object_handle::call_global(connection, "echo", parameters, rpc_flags::none);
            if (!answer || *answer != parameters)
                m_wrong.fetch_add(1, std::memory_order_relaxed);
            m_calls.fetch_add(1, std::memory_order_relaxed);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_calls{0};
    std::atomic<std::uint64_t> m_wrong{0};
    std::vector<std::jthread> m_threads;   // last: joined first
};

// Many clients in a process of their own call without pause while more
// clients connect one after another, the service in a third process, all on
// two CPUs: a waiting side that keeps the CPUs busy would starve the
// service's accept and announce, and connects would fail with 110 after
// their second.
TEST(CallLoadProcesses, ClientsConnectInTimeWhileOthersCallOnTwoCpus)
{
    const std::size_t k_callers = k_load_under_sanitizer ? 16 : 64;
    const std::size_t k_newcomers = k_load_under_sanitizer ? 16 : 64;
    const temp_dir dir;
    const ipc_rpc::service_id id = make_test_id(dir);
    const cpu_pinning two_cpus(2);   // inherited by both children

    byte_pipe service_verdict;
    byte_pipe stop_service;
    test_support::child_process service([&] {
        service_state state;
        auto server = service_instance::create();
        if (server->start(id, make_service_functions(state), false))
            return 2;
        service_verdict.put('y');
        return stop_service.get(120s) ? 0 : 3;
    });
    ASSERT_EQ(service_verdict.get(30s), 'y');

    byte_pipe callers_verdict;
    byte_pipe stop_callers;
    test_support::child_process callers([&] {
        std::vector<std::unique_ptr<client_instance>> clients;
        std::vector<std::shared_ptr<ipc_rpc::rpc_connection_client>> connections;
        for (std::size_t i = 0; i < k_callers; ++i) {
            clients.push_back(std::make_unique<client_instance>());
            auto connection = clients.back()->connect("caller", id, {}, nullptr, nullptr);
            if (!connection)
                return 2;
            connections.push_back(*connection);
        }
        std::uint64_t wrong = 0;
        {
            const calling_threads calling(connections);
            if (!test_support::eventually([&] { return calling.calls() >= 4 * k_callers; }))
                return 3;
            callers_verdict.put('y');
            if (!stop_callers.get(120s))
                return 4;
            wrong = calling.wrong_answers();
        }
        return wrong == 0 ? 0 : 5;
    });
    ASSERT_EQ(callers_verdict.get(60s), 'y') << "the callers did not get under way";

    std::vector<std::unique_ptr<client_instance>> newcomers;
    std::vector<std::string> failures;
    auto longest = std::chrono::steady_clock::duration::zero();
    for (std::size_t i = 0; i < k_newcomers; ++i) {
        newcomers.push_back(std::make_unique<client_instance>());
        const auto begun = std::chrono::steady_clock::now();
        const auto connection = newcomers.back()->connect("newcomer", id, {}, nullptr, nullptr);
        longest = std::max(longest, std::chrono::steady_clock::now() - begun);
        if (!connection)
            failures.push_back(fmt::format("newcomer {}: {} ({})", i, connection.error().message(),
                                           connection.error().value()));
    }
    std::printf("%zu newcomers beside %zu calling clients: longest connect %.1f ms\n", k_newcomers, k_callers,
                std::chrono::duration<double, std::milli>(longest).count());
    EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));

    stop_callers.put();
    EXPECT_EQ(callers.wait(60s), 0) << "2: a caller did not connect, 5: a wrong answer";
    newcomers.clear();
    stop_service.put();
    EXPECT_EQ(service.wait(60s), 0);
}

} // namespace
