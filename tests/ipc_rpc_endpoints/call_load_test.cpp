// Connecting while the CPUs are busy: clients that connect while many others
// call all get in, and every call, the newcomers' and the callers', gets its
// own answer. How long a connect takes under that load, and what an idle
// connection costs, are figures of bench_rpc_call.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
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
#include "support/patient_connect.h"
#include "test_service.h"

namespace {

using ipc_rpc::client_object_handle;
using ipc_rpc::rpc_flags;
using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;

// Under a sanitizer every thread of 128 clients would crawl, and eight copies
// of the program at once would take minutes; a quarter of them still keeps
// two CPUs oversubscribed.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool k_load_under_sanitizer = true;
#else
constexpr bool k_load_under_sanitizer = false;
#endif

// How long one newcomer may keep trying: far beyond the client's own
// connect time-out, so that only a connect that never succeeds fails.
constexpr auto k_connect_bound = std::chrono::seconds(60);
// How long the children wait for the parent's word; a parent that dies
// closes the pipe and ends them at once.
constexpr auto k_children_bound = std::chrono::seconds(600);

// Calls "echo" on every connection without pause until the flag is set,
// each thread with a text of its own; counts calls and answers that are not
// the caller's own.
class calling_threads {
public:
    explicit calling_threads(const std::vector<std::shared_ptr<ipc_rpc::rpc_connection_client>>& connections)
    {
        for (std::size_t i = 0; i < connections.size(); ++i)
            m_threads.emplace_back([this, i, connection = connections[i]] {
                call_until_stopped(connection, text_bytes(fmt::format("caller {}", i)));
            });
    }
    calling_threads(const calling_threads&) = delete;
    calling_threads& operator=(const calling_threads&) = delete;
    ~calling_threads() { m_stop = true; }   // before the threads are joined

    std::uint64_t calls() const noexcept { return m_calls.load(); }
    std::uint64_t wrong_answers() const noexcept { return m_wrong.load(); }

private:
    void call_until_stopped(const std::shared_ptr<ipc_rpc::rpc_connection_client>& connection, const bytes& own)
    {
        while (!m_stop.load(std::memory_order_relaxed)) {
            const auto answer = client_object_handle::call_global(connection, "echo", own, rpc_flags::none);
            if (!answer || *answer != own)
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
// two CPUs: a waiting side that kept the CPUs to itself would starve the
// service's accept and announce for good, and a reply that reached the
// wrong caller under the load would show as a wrong answer.
TEST(CallLoadProcesses, ClientsConnectWhileOthersCallOnTwoCpus)
{
    // The callers make the load; a few newcomers suffice to show that a
    // connect gets through it (how long one takes is the benchmark's).
    const std::size_t k_callers = k_load_under_sanitizer ? 16 : 64;
    const std::size_t k_newcomers = 8;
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
        return stop_service.get(k_children_bound) ? 0 : 3;
    });
    ASSERT_EQ(service_verdict.get(60s), 'y');

    byte_pipe callers_verdict;
    byte_pipe stop_callers;
    test_support::child_process callers([&] {
        std::vector<std::unique_ptr<client_instance>> clients;
        std::vector<std::shared_ptr<ipc_rpc::rpc_connection_client>> connections;
        for (std::size_t i = 0; i < k_callers; ++i) {
            clients.push_back(std::make_unique<client_instance>());
            auto connection = connect_within(*clients.back(), "caller", id, nullptr, k_connect_bound);
            if (!connection)
                return 2;
            connections.push_back(*connection);
        }
        std::uint64_t wrong = 0;
        {
            const calling_threads calling(connections);
            if (!test_support::eventually([&] { return calling.calls() >= 4 * k_callers; }, 90s))
                return 3;
            callers_verdict.put('y');
            if (!stop_callers.get(k_children_bound))
                return 4;
            wrong = calling.wrong_answers();
        }
        return wrong == 0 ? 0 : 5;
    });
    ASSERT_EQ(callers_verdict.get(90s), 'y') << "the callers did not get under way";

    std::vector<std::unique_ptr<client_instance>> newcomers;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < k_newcomers; ++i) {
        newcomers.push_back(std::make_unique<client_instance>());
        const auto connection = connect_within(*newcomers.back(), "newcomer", id, nullptr, k_connect_bound);
        if (!connection) {
            failures.push_back(fmt::format("newcomer {}: {} ({})", i, connection.error().message(),
                                           connection.error().value()));
            continue;
        }
        const bytes own = text_bytes(fmt::format("newcomer {}", i));
        const auto answer = client_object_handle::call_global(*connection, "echo", own, rpc_flags::none);
        if (!answer)
            failures.push_back(fmt::format("newcomer {}: call failed: {}", i, answer.error().message()));
        else if (*answer != own)
            failures.push_back(fmt::format("newcomer {}: answered \"{}\"", i, text_of(*answer)));
    }
    EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));

    stop_callers.put();
    EXPECT_EQ(callers.wait(120s), 0) << "2: a caller did not connect, 3: the calls did not get going, "
                                        "5: a caller got an answer not its own";
    newcomers.clear();
    stop_service.put();
    EXPECT_EQ(service.wait(120s), 0);
}

} // namespace
