#pragma once
// The least a frame path between two processes can cost: one process copies
// each frame at the camera's rate into shared memory and posts a semaphore,
// the other wakes and copies it out. Two copies of the same frames and one
// hand-off per frame; both sides sleep between frames as the real path's
// threads do.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <semaphore.h>
#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include "paced_figures.h"
#include "semaphore_ping_pong.h"
#include "thread_sleeps.h"

namespace bench_support {

struct frame_path_figures {
    double cpu_us_per_frame = 0;        // both processes
    double wakeups_per_frame = 0;       // both processes, the pacing sleeps included
    bool ok = false;
};

// Semaphores beside the frame slot: the frame is ready; the reader has
// copied the last frame; the reader may end.
struct frame_hand_off {
    sem_t ready;
    sem_t done;
    sem_t quit;
};

inline frame_path_figures ideal_frame_path(std::size_t frame_bytes, std::chrono::nanoseconds period,
                                           std::uint64_t warm_up, std::uint64_t frames)
{
    frame_path_figures figures;
    const std::size_t shared_size = sizeof(frame_hand_off) + frame_bytes;
    void* memory = ::mmap(nullptr, shared_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return figures;
    auto* sems = static_cast<frame_hand_off*>(memory);
    auto* slot = static_cast<std::byte*>(memory) + sizeof(frame_hand_off);
    ::sem_init(&sems->ready, 1, 0);
    ::sem_init(&sems->done, 1, 0);
    ::sem_init(&sems->quit, 1, 0);
    const std::vector<std::byte> source(frame_bytes, std::byte{3});
    {
        forked_child reader([&] {
            std::vector<std::byte> target(frame_bytes);
            sleeping_wait wait;
            for (std::uint64_t i = 0; i < warm_up + frames; ++i) {
                if (!wait.wait(&sems->ready))
                    return 1;
                std::memcpy(target.data(), slot, frame_bytes);
                benchmark::DoNotOptimize(target.data());
            }
            ::sem_post(&sems->done);
            (void)wait.wait(&sems->quit);
            return 0;
        });
        if (reader.started()) {
            pacer pace(period);
            thread_totals writer_before;
            thread_totals reader_before;
            for (std::uint64_t i = 0; i < warm_up + frames; ++i) {
                if (i == warm_up) {
                    writer_before = this_thread_totals();
                    reader_before = threads_of(reader.pid());
                }
                (void)pace.sleep_until_next_tick();
                std::memcpy(slot, source.data(), frame_bytes);
                ::sem_post(&sems->ready);
            }
            const thread_totals writer_after = this_thread_totals();
            sleeping_wait wait;
            figures.ok = wait.wait(&sems->done);
            const thread_totals reader_after = threads_of(reader.pid());
            ::sem_post(&sems->quit);
            const double n = static_cast<double>(frames);
            figures.cpu_us_per_frame = (static_cast<double>(writer_after.cpu_ns - writer_before.cpu_ns) +
                                        static_cast<double>(reader_after.cpu_ns - reader_before.cpu_ns)) /
                                       1e3 / n;
            figures.wakeups_per_frame = static_cast<double>(writer_after.switches() - writer_before.switches() +
                                                            reader_after.switches() - reader_before.switches()) /
                                        n;
        }
    }
    ::sem_destroy(&sems->ready);
    ::sem_destroy(&sems->done);
    ::sem_destroy(&sems->quit);
    ::munmap(memory, shared_size);
    return figures;
}

} // namespace bench_support
