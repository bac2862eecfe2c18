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

namespace {

using namespace ipc_rpc::impl;

// Forks a child that runs body and exits with its result; the destructor
// waits for it (the body must end on its own once the parent is done).
class forked_child {
public:
    template <class F>
    explicit forked_child(F&& body)
    {
        m_pid = ::fork();
        if (m_pid == 0)
            ::_exit(body());
    }
    forked_child(const forked_child&) = delete;
    forked_child& operator=(const forked_child&) = delete;
    ~forked_child()
    {
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    bool started() const noexcept { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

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

struct ping_pong {
    sem_t ping;
    sem_t pong;
    int stop;
};

void BM_SemaphorePingPongBaseline(benchmark::State& state)
{
    void* memory = ::mmap(nullptr, sizeof(ping_pong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    auto* shared = static_cast<ping_pong*>(memory);
    ::sem_init(&shared->ping, 1, 0);
    ::sem_init(&shared->pong, 1, 0);
    shared->stop = 0;
    {
        forked_child child([shared] {
            for (;;) {
                ::sem_wait(&shared->ping);
                if (__atomic_load_n(&shared->stop, __ATOMIC_ACQUIRE) != 0)
                    return 0;
                ::sem_post(&shared->pong);
            }
        });
        if (child.started()) {
            for (auto _ : state) {
                ::sem_post(&shared->ping);
                ::sem_wait(&shared->pong);
            }
            state.SetItemsProcessed(state.iterations());
        } else {
            state.SkipWithError("fork failed");
        }
        __atomic_store_n(&shared->stop, 1, __ATOMIC_RELEASE);
        ::sem_post(&shared->ping);
    }
    ::sem_destroy(&shared->ping);
    ::sem_destroy(&shared->pong);
    ::munmap(memory, sizeof(ping_pong));
}
BENCHMARK(BM_SemaphorePingPongBaseline)->UseRealTime();

} // namespace
