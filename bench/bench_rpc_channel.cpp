// Round trips through the call channel between two processes, one small
// packet each way, beside the floor of this design: two processes handing a
// turn back and forth through a pair of process-shared POSIX semaphores.
// Each benchmark forks its echoing child before it starts timing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <benchmark/benchmark.h>

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/impl/shm_channel_handle.h"
#include "semaphore_ping_pong.h"

namespace {

using namespace ipc_rpc::impl;

using bench_support::forked_child;

constexpr std::array<std::byte, 8> k_parameters{};

void BM_ChannelRoundTrip(benchmark::State& state)
{
    // Created as the service does; the child opens both by name as the producer does.
    auto down = make_send_channel("brumo_bench");
    auto up = make_recv_channel("brumo_bench");
    const std::string down_name = down->name();
    const std::string up_name = up->name();

    forked_child child([&] {
        shm_channel_handle calls(shared_memory_impl::open(down_name));
        shm_channel_handle answers(shared_memory_impl::open(up_name));
        for (;;) {
            const auto item = calls.wait_item();
            if (item.kind == channel_item_kind::closed)
                return 0;
            const auto call = parse_call_start({item.block, item.size});
            const std::uint64_t seq = call ? call->seq_id : 0;
            calls.release_block(item.block, item.size);
            const auto block = answers.acquire_free_block();
            if (block.empty())
                return 0;
            const auto size = build_ret_start(block, seq, k_parameters);
            if (size == 0 || !answers.post_block(block.data()))
                return 0;
        }
    });
    if (!child.started()) {
        state.SkipWithError("fork failed");
        return;
    }

    shm_channel_handle calls(down);
    shm_channel_handle answers(up);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        const auto block = calls.acquire_free_block();
        if (block.empty() || build_call_start(block, ipc_rpc::rpc_flags::none, ++seq, 2, "read_mem", k_parameters) == 0
            || !calls.post_block(block.data())) {
            state.SkipWithError("send failed");
            break;
        }
        const auto item = answers.wait_item();
        const auto answer = parse_ret_start({item.block, item.size});
        if (!answer || answer->seq_id != seq) {
            state.SkipWithError("wrong answer");
            break;
        }
        answers.release_block(item.block, item.size);
    }
    state.SetItemsProcessed(state.iterations());
    calls.close();     // the child's wait ends and it exits
    answers.close();
}
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime();

void BM_SemaphorePingPongBaseline(benchmark::State& state)
{
    bench_support::semaphore_ping_pong(state);
}
BENCHMARK(BM_SemaphorePingPongBaseline)->UseRealTime();

} // namespace
