// How often a call puts threads to sleep: every voluntary context switch of
// this process, summed over all its threads, across a run of small calls
// between a client and a server living here. The floor is two: the calling
// thread sleeps until its answer, and the thread that serves the call
// sleeps until the next one arrives. Counts are per thread name, so a
// failure shows which side wakes too often.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/impl/rpc_caller.h"
#include "ipc_rpc/server/rpc_server.h"

#include "cpu_pinning.h"
#include "endpoint_fixtures.h"
#include "test_service.h"

namespace {

using ipc_rpc::client_object_handle;
using ipc_rpc::rpc_flags;
using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;

// Voluntary context switches so far, per thread name of this process.
std::map<std::string, long> voluntary_switches_by_name()
{
    std::map<std::string, long> counts;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                counts[name] += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return counts;
}

std::map<std::string, long> difference(const std::map<std::string, long>& before,
                                       const std::map<std::string, long>& after)
{
    std::map<std::string, long> out;
    for (const auto& [name, count] : after) {
        const auto it = before.find(name);
        out[name] = count - (it == before.end() ? 0 : it->second);
    }
    return out;
}

std::string describe(const std::map<std::string, long>& counts, int calls)
{
    std::string text;
    for (const auto& [name, count] : counts) {
        if (count != 0)
            text += fmt::format("{}: {:.2f}/call  ", name, static_cast<double>(count) / calls);
    }
    return text;
}

long total_of(const std::map<std::string, long>& counts)
{
    long total = 0;
    for (const auto& [name, count] : counts)
        total += count;
    return total;
}

class CallWakeupsFixture : public ::testing::Test {
protected:
    // Zero CPUs: as many as the test may use.
    explicit CallWakeupsFixture(int cpus)
    {
        if (cpus > 0)
            pinning.emplace(cpus);   // before any thread starts: they inherit it
        server = service_instance::create();
        started = server->start(id, make_service_functions(state), false);
        if (!started) {
            if (auto c = client.connect("wakeups", id, {}, nullptr, nullptr))
                connection = *c;
        }
    }

    // Voluntary switches of every thread across `calls` small calls, after
    // a few that let every thread start and settle; empty when a call failed.
    std::map<std::string, long> switches_across_small_calls(int calls)
    {
        const bytes parameters = text_bytes("12345678");
        const auto call = [&] {
            const auto answer = client_object_handle::call_global(connection, "echo", parameters, rpc_flags::none);
            return answer && *answer == parameters;
        };
        for (int i = 0; i < 20; ++i) {
            if (!call())
                return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto before = voluntary_switches_by_name();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            if (!call())
                return {};
        }
        elapsed = std::chrono::steady_clock::now() - start;
        return difference(before, voluntary_switches_by_name());
    }

    std::optional<cpu_pinning> pinning;   // first: outlives every thread below
    std::chrono::steady_clock::duration elapsed{};   // of the last switches_across_small_calls
    temp_dir dir;
    ipc_rpc::service_id id = make_test_id(dir);
    service_state state;
    std::unique_ptr<service_instance> server;
    std::error_code started;
    client_instance client;
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection;
};

class CallWakeups : public CallWakeupsFixture {
protected:
    CallWakeups() : CallWakeupsFixture(0) {}
};

class CallWakeupsOnOneCpu : public CallWakeupsFixture {
protected:
    CallWakeupsOnOneCpu() : CallWakeupsFixture(1) {}
};

// A small call, repeated: at most the two sleeps of the floor, fewer when
// a short spin catches the answer or the call. Waking idle executors, or
// every answer hopping through a receive thread to its caller, would take
// it past five.
TEST_F(CallWakeups, ASmallCallPutsFewThreadsToSleep)
{
    constexpr int k_calls = 400;
    ASSERT_NE(connection, nullptr);
    const auto counts = switches_across_small_calls(k_calls);
    ASSERT_FALSE(counts.empty()) << "a call failed";
    std::printf("small call: %s\n", describe(counts, k_calls).c_str());
    EXPECT_LE(total_of(counts), k_calls * 5) << describe(counts, k_calls);
}

// On one CPU nothing spins, so each call puts exactly its two threads to
// sleep: the caller until its answer, the receive thread that served it
// until the next call. A receive thread handing the channel to another for
// every call, or stepping aside for every call, adds one or two more. The
// threads that watch the channel on a timer while calls flow may add a
// wake-up per look, counted from the time the calls took.
TEST_F(CallWakeupsOnOneCpu, ACallSleepsOnlyInItsTwoThreads)
{
    constexpr int k_calls = 400;
    ASSERT_NE(connection, nullptr);
    const auto counts = switches_across_small_calls(k_calls);
    ASSERT_FALSE(counts.empty()) << "a call failed";
    constexpr long k_watching_threads = 2;   // one at each end
    const long looks = static_cast<long>(elapsed / ipc_rpc::impl::rpc_caller_instance::k_look_period) + 1;
    std::printf("small call on one CPU: %s over %ld timer periods\n", describe(counts, k_calls).c_str(), looks);
    EXPECT_LE(total_of(counts), k_calls * 2 + k_watching_threads * looks) << describe(counts, k_calls);
}

} // namespace
