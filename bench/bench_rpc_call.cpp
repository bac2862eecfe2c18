// Whole calls between two processes, as the producer makes them of the
// service: client endpoint, channels, caller, callee, executor and back.
// A small call's round trip and a 1 MiB result, each beside its floor
// measured in the same run: for the small call the semaphore ping-pong of two
// processes, sleeping and with the channel's spin-then-sleep wait; for the
// result a 1 MiB memcpy. The small call and its floors are measured on an
// idle machine, with every CPU oversubscribed, and on one CPU shared with a
// busy loop (see cpu_load.h), each with the CPU time per call of both
// processes. Each benchmark forks its server and load before this process
// starts any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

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
#include "ipc_rpc/impl/adaptive_spin.h"
#include "semaphore_ping_pong.h"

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
