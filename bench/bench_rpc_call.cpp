// Whole calls between two processes, as the producer makes them of the
// service: client endpoint, channels, caller, callee, executor and back.
// A small call's round trip and a 1 MiB result, each beside its floor
// measured in the same run: for the small call the semaphore ping-pong of two
// processes, sleeping and with the channel's spin-then-sleep wait; for the
// result a 1 MiB memcpy. The small call and its floors are measured on an
// idle machine, with every CPU oversubscribed, and on one CPU shared with a
// busy loop (see cpu_load.h), each with the CPU time per call of both
// processes, and with how often each side goes to sleep per call. Calls made
// alone at a steady rate, as a stream makes them, beside a semaphore
// ping-pong paced the same way. Beside
// them: what an idle connection costs, how long a connect takes while many
// other clients call, and how many threads of an executor pool one task at a
// time wakes. Each benchmark forks its server and load before this process
// starts any thread.
#include <algorithm>
#include <array>
#include <expected>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/rpc_call_context.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "ipc_rpc/server/rpc_server.h"
#include "ipc_rpc/value_codec.h"
#include "cpu_load.h"
#include "paced_figures.h"
#include "ipc_rpc/impl/adaptive_spin.h"
#include "ipc_rpc/impl/executor_thread_pool.h"
#include "semaphore_ping_pong.h"
#include "smoke_window.h"
#include "thread_sleeps.h"

namespace {

using bench_support::load_condition;
using ipc_rpc::client_object_handle;
using ipc_rpc::rpc_flags;

constexpr std::uint64_t k_large_result = 1 << 20;

ipc_rpc::impl::object_function_table_root make_functions()
{
    ipc_rpc::impl::object_function_table_root root;
    ipc_rpc::rpc_function_registrar registrar(root);
    registrar.add_global_function("echo", [](ipc_rpc::rpc_call_context& c) {
        std::span<const std::byte> rest;
        c.parameters.take(c.parameters.remaining(), rest);
        c.result.assign(rest.begin(), rest.end());
        return ipc_rpc::status{};
    });
    registrar.add_global_function("read_block", [](ipc_rpc::rpc_call_context& c) {
        std::uint64_t size = 0;
        if (!ipc_rpc::decode_value(c.parameters, size) || size > k_large_result)
            return ipc_rpc::status{ipc_rpc::rpc_error::bad_parameter};
        const std::expected<std::vector<std::byte>, std::error_code> block(std::vector<std::byte>(size, std::byte{7}));
        ipc_rpc::encode_values(c.result, block);
        return ipc_rpc::status{};
    });
    return root;
}

// Keeps freed memory in the process instead of giving it back, so a block
// allocated again is not faulted in page by page. On a virtual machine a
// fresh page can cost ~15 µs, which for a 1 MiB result outweighs the
// transport many times over.
void keep_freed_memory()
{
    constexpr int k_large = 256 << 20;
    ::mallopt(M_MMAP_THRESHOLD, k_large);
    ::mallopt(M_TRIM_THRESHOLD, k_large);
}

// A server in a forked process, listening in a directory of its own; it
// stops when this process closes the pipe.
class forked_server {
public:
    explicit forked_server(bool keep_memory = false)
    {
        char dir[] = "/tmp/brumo_bench_XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        m_id.socket_path = m_dir + "/service.socket";
        m_id.service_name = fmt::format("brumo_bench{}", ::getpid());
        int ready[2] = {-1, -1};
        int stop[2] = {-1, -1};
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            if (keep_memory)
                keep_freed_memory();
            spdlog::default_logger()->set_level(spdlog::level::warn);   // no connect lines amid the figures
            auto server = ipc_rpc::server::service::service_instance::create();
            const bool started = !server->start(m_id, make_functions(), false);
            const char verdict = started ? 'y' : 'n';
            (void)::write(ready[1], &verdict, 1);
            char ignored = 0;
            while (started && ::read(stop[0], &ignored, 1) > 0) {
            }
            server.reset();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        m_stop = stop[1];
        char verdict = 0;
        m_ok = m_pid > 0 && ::read(ready[0], &verdict, 1) == 1 && verdict == 'y';
        ::close(ready[0]);
    }
    forked_server(const forked_server&) = delete;
    forked_server& operator=(const forked_server&) = delete;
    ~forked_server()
    {
        if (m_stop >= 0)
            ::close(m_stop);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        if (!m_dir.empty())
            ::rmdir(m_dir.c_str());
    }

    bool ok() const noexcept { return m_ok; }
    pid_t pid() const noexcept { return m_pid; }
    const ipc_rpc::service_id& id() const noexcept { return m_id; }

private:
    std::string m_dir;
    ipc_rpc::service_id m_id{"brumo_bench", "1"};
    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_ok = false;
};

// A connection to the forked server and its checked echo of eight bytes,
// warmed up so that every thread of both ends has run once and settled into
// its wait.
class echo_caller {
public:
    explicit echo_caller(const forked_server& server)
        : m_connection(m_client.connect("bench", server.id(), {}, nullptr, nullptr))
    {
        m_ok = m_connection.has_value();
        for (int i = 0; m_ok && i < 20; ++i)
            m_ok = call();
    }

    bool ok() const { return m_ok; }

    bool call() const
    {
        const auto answer = client_object_handle::call_global(*m_connection, "echo", m_parameters, rpc_flags::none);
        return answer && std::equal(answer->begin(), answer->end(), m_parameters.begin(), m_parameters.end());
    }

private:
    ipc_rpc::client::client_instance m_client;
    std::expected<std::shared_ptr<ipc_rpc::rpc_connection_client>, std::error_code> m_connection;
    std::array<std::byte, 8> m_parameters{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                                          std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
    bool m_ok = false;
};

void BM_SmallCallRoundTrip(benchmark::State& state, load_condition condition)
{
    const bench_support::load_scope load(condition);
    forked_server server;
    if (!load.ok() || !server.ok()) {
        state.SkipWithError("server or load did not start");
        return;
    }
    ipc_rpc::client::client_instance client;
    const auto connection = client.connect("bench", server.id(), {}, nullptr, nullptr);
    if (!connection) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::array<std::byte, 8> parameters{};
    const bench_support::cpu_per_iteration cpu(server.pid());
    for (auto _ : state) {
        const auto answer = client_object_handle::call_global(*connection, "echo", parameters, rpc_flags::none);
        if (!answer || answer->size() != parameters.size()) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(answer->data());
    }
    state.SetItemsProcessed(state.iterations());
    cpu.report(state);
}

// The floors of the small call, under the same load.
void BM_SemaphorePingPongBaseline(benchmark::State& state, load_condition condition)
{
    const bench_support::load_scope load(condition);
    if (!load.ok()) {
        state.SkipWithError("load did not start");
        return;
    }
    bench_support::semaphore_ping_pong(state);
}

void BM_SpinThenSleepPingPongBaseline(benchmark::State& state, load_condition condition)
{
    const bench_support::load_scope load(condition);
    if (!load.ok()) {
        state.SkipWithError("load did not start");
        return;
    }
    bench_support::semaphore_ping_pong<ipc_rpc::impl::adaptive_spin>(state);
}

#define BRUMO_SMALL_CALL_UNDER(condition)                                                                      \
    BENCHMARK_CAPTURE(BM_SmallCallRoundTrip, condition, load_condition::condition)->UseRealTime();             \
    BENCHMARK_CAPTURE(BM_SemaphorePingPongBaseline, condition, load_condition::condition)->UseRealTime();      \
    BENCHMARK_CAPTURE(BM_SpinThenSleepPingPongBaseline, condition, load_condition::condition)->UseRealTime()

BRUMO_SMALL_CALL_UNDER(idle);
BRUMO_SMALL_CALL_UNDER(oversubscribed);
BRUMO_SMALL_CALL_UNDER(oversubscribed_two_cpus);
BRUMO_SMALL_CALL_UNDER(one_cpu);

// How often a small call puts a thread to sleep, per side: the calling
// thread, the client's own threads ("clt-") and every thread of the service
// process. The floor is two, the caller until its answer and the service
// thread that served the call until the next one; a short spin that
// catches the answer or the call takes it lower. Waking idle executors,
// handing every answer through a receive thread to its caller, or waking a
// second receive thread for each call shows as more. On one CPU nothing
// spins.
void BM_SmallCallSleeps(benchmark::State& state, load_condition condition)
{
    const bench_support::load_scope load(condition);
    forked_server server;
    if (!load.ok() || !server.ok()) {
        state.SkipWithError("server or load did not start");
        return;
    }
    const echo_caller echo(server);
    if (!echo.ok()) {
        state.SkipWithError("connect or call failed");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto caller_before = bench_support::this_thread_totals();
    const auto client_before = bench_support::threads_of(::getpid(), "clt-");
    const auto service_before = bench_support::threads_of(server.pid());
    for (auto _ : state) {
        if (!echo.call()) {
            state.SkipWithError("call failed");
            return;
        }
    }
    const double calls = static_cast<double>(state.iterations());
    const double caller = static_cast<double>(bench_support::this_thread_totals().sleeps - caller_before.sleeps);
    const double client_threads =
        static_cast<double>(bench_support::threads_of(::getpid(), "clt-").sleeps - client_before.sleeps);
    const double service = static_cast<double>(bench_support::threads_of(server.pid()).sleeps - service_before.sleeps);
    state.counters["sleeps_per_call"] = (caller + client_threads + service) / calls;
    state.counters["caller_sleeps_per_call"] = caller / calls;
    state.counters["client_thread_sleeps_per_call"] = client_threads / calls;
    state.counters["service_sleeps_per_call"] = service / calls;
}
BENCHMARK_CAPTURE(BM_SmallCallSleeps, idle, load_condition::idle)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallCallSleeps, one_cpu, load_condition::one_cpu)->UseRealTime();

// Calls made alone, as a camera stream makes them: one call or a pair each
// period at 60 Hz and at 1 kHz, with the caller asleep in between, so every
// call finds both ends asleep. Per call: the CPU time of both processes and
// how often their threads left the CPU (see paced_figures.h), beside the
// semaphore ping-pong paced the same way (its floor). An iteration is one
// period; its time is that of its calls alone.
void BM_PacedCalls(benchmark::State& state, int rate_hz, int calls_per_period)
{
    forked_server server;
    if (!server.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    const echo_caller echo(server);
    if (!echo.ok()) {
        state.SkipWithError("connect or call failed");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // every thread settles into its wait
    bench_support::pacer pace(std::chrono::nanoseconds(1'000'000'000 / rate_hz));
    bench_support::paced_figures figures(server.pid());
    for (auto _ : state) {
        figures.count_pacing_sleep(pace.sleep_until_next_tick());
        const auto begun = std::chrono::steady_clock::now();
        for (int i = 0; i < calls_per_period; ++i) {
            if (!echo.call()) {
                state.SkipWithError("call failed");
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
    figures.report(state, static_cast<double>(state.iterations()) * calls_per_period);
}

void BM_PacedPingPongBaseline(benchmark::State& state, int rate_hz, int rounds_per_period)
{
    bench_support::paced_semaphore_ping_pong(state, std::chrono::nanoseconds(1'000'000'000 / rate_hz),
                                             rounds_per_period);
}

// Three seconds at 60 Hz, two at 1 kHz.
#define BRUMO_PACED_CALLS(name, rate_hz, calls, periods)                                                        \
    BENCHMARK_CAPTURE(BM_PacedCalls, name, rate_hz, calls)->UseManualTime()->Iterations(periods);               \
    BENCHMARK_CAPTURE(BM_PacedPingPongBaseline, name, rate_hz, calls)->UseManualTime()->Iterations(periods)

BRUMO_PACED_CALLS(single_60hz, 60, 1, bench_support::window(180, 6));
BRUMO_PACED_CALLS(pair_60hz, 60, 2, bench_support::window(180, 6));
BRUMO_PACED_CALLS(single_1khz, 1000, 1, bench_support::window(2000, 20));
BRUMO_PACED_CALLS(pair_1khz, 1000, 2, bench_support::window(2000, 20));

// What a connection costs while nothing happens on it, per second of
// nothing: waiting for the next call or notification must sleep, and a
// thread spinning while idle would use the whole second.
void BM_IdleConnection(benchmark::State& state)
{
    forked_server server;
    if (!server.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    ipc_rpc::client::client_instance client;
    const auto connection = client.connect("bench", server.id(), {}, nullptr, nullptr);
    const std::array<std::byte, 8> parameters{};
    if (!connection || !client_object_handle::call_global(*connection, "echo", parameters, rpc_flags::none)) {
        state.SkipWithError("connect or call failed");
        return;
    }
    const auto client_before = bench_support::threads_of(::getpid(), "clt-");
    const auto service_before = bench_support::threads_of(server.pid());
    const auto begun = std::chrono::steady_clock::now();
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the idle time measured
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const auto client_after = bench_support::threads_of(::getpid(), "clt-");
    const auto service_after = bench_support::threads_of(server.pid());
    state.counters["client_cpu_ms_per_s"] = static_cast<double>(client_after.cpu_ns - client_before.cpu_ns) / 1e6 / seconds;
    state.counters["service_cpu_ms_per_s"] =
        static_cast<double>(service_after.cpu_ns - service_before.cpu_ns) / 1e6 / seconds;
    state.counters["client_wakeups_per_s"] = static_cast<double>(client_after.sleeps - client_before.sleeps) / seconds;
    state.counters["service_wakeups_per_s"] = static_cast<double>(service_after.sleeps - service_before.sleeps) / seconds;
}
BENCHMARK(BM_IdleConnection)->UseRealTime();

// Clients in a forked process of their own, each calling "echo" without
// pause until this process closes the pipe; the CPUs are shared with them.
class forked_callers {
public:
    forked_callers(const ipc_rpc::service_id& id, std::size_t count)
    {
        int ready[2] = {-1, -1};
        int stop[2] = {-1, -1};
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            spdlog::default_logger()->set_level(spdlog::level::warn);
            run(id, count, ready[1], stop[0]);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        m_stop = stop[1];
        char verdict = 0;
        m_ok = m_pid > 0 && ::read(ready[0], &verdict, 1) == 1 && verdict == 'y';
        ::close(ready[0]);
    }
    forked_callers(const forked_callers&) = delete;
    forked_callers& operator=(const forked_callers&) = delete;
    ~forked_callers()
    {
        if (m_stop >= 0)
            ::close(m_stop);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }

    bool ok() const noexcept { return m_ok; }

private:
    static void run(const ipc_rpc::service_id& id, std::size_t count, int ready, int stop)
    {
        std::vector<std::unique_ptr<ipc_rpc::client::client_instance>> clients;
        std::vector<std::shared_ptr<ipc_rpc::rpc_connection_client>> connections;
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<ipc_rpc::client::client_instance>());
            auto connection = clients.back()->connect("caller", id, {}, nullptr, nullptr);
            if (!connection) {
                (void)::write(ready, "n", 1);
                return;
            }
            connections.push_back(*connection);
        }
        std::atomic<bool> stopping{false};
        {
            std::vector<std::jthread> threads;
            for (const auto& connection : connections)
                threads.emplace_back([&stopping, connection] {
                    const std::array<std::byte, 8> parameters{};
                    while (!stopping.load(std::memory_order_relaxed))
                        (void)client_object_handle::call_global(connection, "echo", parameters, rpc_flags::none);
                });
            (void)::write(ready, "y", 1);
            char ignored = 0;
            while (::read(stop, &ignored, 1) > 0) {
            }
            stopping = true;
        }
    }

    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_ok = false;
};

// A new client's connect and first call while 64 others call without pause:
// a waiting side that keeps the CPUs busy starves the service's accept and
// announce. The time of an iteration is the connect alone; longest_connect_ms
// is the slowest of the run, connect_failures counts connects that gave up
// (the client waits k_connect_timeout) and wrong_answers calls not answered
// with their own parameters.
void BM_ConnectBesideCallers(benchmark::State& state, load_condition condition)
{
    constexpr std::size_t k_callers = 64;
    const bench_support::load_scope load(condition);
    forked_server server;
    if (!load.ok() || !server.ok()) {
        state.SkipWithError("server or load did not start");
        return;
    }
    const forked_callers callers(server.id(), k_callers);
    if (!callers.ok()) {
        state.SkipWithError("the callers did not get under way");
        return;
    }
    double longest_ms = 0;
    std::int64_t failures = 0;
    std::int64_t wrong = 0;
    std::uint64_t index = 0;
    for (auto _ : state) {
        ipc_rpc::client::client_instance client;
        const auto begun = std::chrono::steady_clock::now();
        const auto connection = client.connect("newcomer", server.id(), {}, nullptr, nullptr);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        state.SetIterationTime(took);
        longest_ms = std::max(longest_ms, took * 1e3);
        if (!connection) {
            ++failures;
            continue;
        }
        const std::string own = fmt::format("newcomer {}", index++);
        const auto* own_bytes = reinterpret_cast<const std::byte*>(own.data());
        const auto answer = client_object_handle::call_global(*connection, "echo", {own_bytes, own.size()},
                                                              rpc_flags::none);
        if (!answer || !std::equal(answer->begin(), answer->end(), own_bytes, own_bytes + own.size()))
            ++wrong;
    }
    state.counters["longest_connect_ms"] = longest_ms;
    state.counters["connect_failures"] = static_cast<double>(failures);
    state.counters["wrong_answers"] = static_cast<double>(wrong);
}
BENCHMARK_CAPTURE(BM_ConnectBesideCallers, idle, load_condition::idle)->UseManualTime();
BENCHMARK_CAPTURE(BM_ConnectBesideCallers, oversubscribed_two_cpus, load_condition::oversubscribed_two_cpus)
    ->UseManualTime();

// One task at a time on a pool of four idle threads: only the thread that
// runs it need wake, so worker_sleeps_per_task stays near one; waking every
// idle thread for each task costs each of them a sleep for nothing.
void BM_ExecutorOneTaskAtATime(benchmark::State& state)
{
    constexpr std::size_t k_threads = 4;
    ipc_rpc::impl::executor_thread_pool pool("bex-", k_threads);
    const auto run_one = [&pool] {
        std::promise<void> ran;
        auto finished = ran.get_future();
        pool.post([&ran] { ran.set_value(); });
        finished.wait();
    };
    for (std::size_t i = 0; i < 4 * k_threads; ++i)
        run_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // every worker settles into its wait
    const auto before = bench_support::threads_of(::getpid(), "bex-");
    for (auto _ : state)
        run_one();
    const auto after = bench_support::threads_of(::getpid(), "bex-");
    state.counters["worker_sleeps_per_task"] =
        static_cast<double>(after.sleeps - before.sleeps) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExecutorOneTaskAtATime)->UseRealTime();

// keep_memory: both processes keep freed memory (see keep_freed_memory), so
// what remains is the transport and the copies; registered last, as the
// setting stays with this process.
void one_mib_result(benchmark::State& state, bool keep_memory)
{
    if (keep_memory)
        keep_freed_memory();
    forked_server server(keep_memory);
    if (!server.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    ipc_rpc::client::client_instance client;
    const auto connection = client.connect("bench", server.id(), {}, nullptr, nullptr);
    if (!connection) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<std::byte> parameters;
    ipc_rpc::encode_values(parameters, k_large_result);
    for (auto _ : state) {
        const auto answer = client_object_handle::call_global(*connection, "read_block", parameters, rpc_flags::none);
        const auto block = answer ? ipc_rpc::decode_call_result<std::expected<std::vector<std::byte>, std::error_code>>(
                                        *connection, *answer)
                                  : std::expected<std::vector<std::byte>, std::error_code>();
        if (!block || block->size() != k_large_result) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(block->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_large_result));
}

void BM_OneMiBResult(benchmark::State& state)
{
    one_mib_result(state, false);
}
BENCHMARK(BM_OneMiBResult)->UseRealTime();

void BM_OneMiBResultKeptMemory(benchmark::State& state)
{
    one_mib_result(state, true);
}

// Reading a 1 MiB result can be no faster than copying it once.
void BM_OneMiBMemcpyBaseline(benchmark::State& state)
{
    std::vector<std::byte> source(k_large_result, std::byte{7});
    std::vector<std::byte> target(k_large_result);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_large_result));
}
BENCHMARK(BM_OneMiBMemcpyBaseline)->UseRealTime();
BENCHMARK(BM_OneMiBResultKeptMemory)->UseRealTime();

} // namespace
