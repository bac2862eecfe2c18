// A thread that blocks SIGBUS is beyond the mapping guard's help: at a fault
// whose signal is blocked the kernel ends the process. A consumer may block
// every signal in its threads; the threads we start, and our code running
// in a scope on the consumer's thread, unblock it, so a shrunk guarded
// object ends no process. Each case runs in a child process, which the
// fault would end.
#include "gds_helper/sigbus_mask.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <semaphore>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gds_helper/mapping_guard.h"
#include "gds_helper/shm_block.h"
#include "gds_helper/thread_notify_func.h"
#include "gds_helper/uuid.h"

namespace {

constexpr auto k_worker_bound = std::chrono::seconds(30);

[[noreturn]] void mask_child_ends(int code, const char* why)
{
    std::fprintf(stderr, "child: %s\n", why);
    std::fflush(stderr);
    ::_exit(code);
}

sigset_t current_mask()
{
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

bool sigbus_blocked()
{
    const sigset_t mask = current_mask();
    return sigismember(&mask, SIGBUS) == 1;
}

void block_every_signal()
{
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

// A guarded block whose object another process shrank to nothing: the next
// access past the new end faults.
gds_helper::shm_block shrunk_guarded_block()
{
    const std::string name = "brumo-test-masked-" + gds_helper::make_uuid_string();
    auto block = gds_helper::shm_block::create(gds_helper::shm_block::page_size(), name);
    if (!block)
        mask_child_ends(90, "no block");
    const int fd = ::shm_open(block->name().c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        mask_child_ends(91, "cannot shrink the block");
    ::close(fd);
    // The child may die before any destructor runs: the name goes now.
    ::shm_unlink(block->name().c_str());
    return std::move(*block);
}

void touch_first_byte(const gds_helper::shm_block& block)
{
    static_cast<void>(*static_cast<volatile const std::byte*>(block.data().data()));
}

// Where the read of the shrunk block runs, seen from a thread that blocks
// every signal.
enum class reader {
    the_thread_itself,          // nothing of ours between: the kernel ends the process
    the_thread_in_a_scope,      // our code on a caller's thread
    a_notify_worker_it_started, // a thread of ours, inheriting the caller's mask
};

struct masked_read_case {
    const char* name;
    reader where;
    bool lives;
};

const masked_read_case k_masked_read_cases[] = {
    {"unhelped_on_the_blocking_thread", reader::the_thread_itself, false},
    {"in_an_unblock_scope_on_the_blocking_thread", reader::the_thread_in_a_scope, true},
    {"on_a_worker_the_blocking_thread_started", reader::a_notify_worker_it_started, true},
};

void PrintTo(const masked_read_case& c, std::ostream* out)
{
    *out << c.name;
}

void read_on_notify_worker(const gds_helper::shm_block& block)
{
    std::counting_semaphore<> done{0};
    gds_helper::thread_notify_func worker;
    worker.start([&] {
        touch_first_byte(block);
        done.release();
    });
    worker.notify();
    if (!done.try_acquire_for(k_worker_bound))
        mask_child_ends(92, "the worker never read");
    worker.stop();
}

[[noreturn]] void run_masked_read_child(reader where)
{
    const auto block = shrunk_guarded_block();
    const auto broken_before = gds_helper::mapping_guard::broken_count();
    std::thread caller([&] {
        block_every_signal();
        const sigset_t before = current_mask();
        switch (where) {
        case reader::the_thread_itself:
            touch_first_byte(block);
            break;
        case reader::the_thread_in_a_scope: {
            const gds_helper::sigbus_unblock_scope unblocked;
            touch_first_byte(block);
            break;
        }
        case reader::a_notify_worker_it_started:
            read_on_notify_worker(block);
            break;
        }
        const sigset_t after = current_mask();
        for (int number = 1; number < NSIG; ++number)
            if (sigismember(&before, number) != sigismember(&after, number))
                mask_child_ends(93, "the caller's mask changed");
    });
    caller.join();
    if (!block.broken() || gds_helper::mapping_guard::broken_count() != broken_before + 1)
        mask_child_ends(94, "the block was not marked broken");
    ::_exit(0);
}

class MaskedRead : public ::testing::TestWithParam<masked_read_case> {};

TEST_P(MaskedRead, OfAShrunkGuardedBlockLivesWhereOurCodeUnblockedSigbus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (GetParam().lives)
        EXPECT_EXIT(run_masked_read_child(GetParam().where), ::testing::ExitedWithCode(0), "");
    else
        EXPECT_EXIT(run_masked_read_child(GetParam().where), ::testing::KilledBySignal(SIGBUS), "");
}

INSTANTIATE_TEST_SUITE_P(Readers, MaskedRead, ::testing::ValuesIn(k_masked_read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The scope puts back exactly what it found, on a thread that blocked SIGBUS
// and on one that did not; every other signal stays as it was.
TEST(SigbusUnblockScope, UnblocksForItsLifeAndRestoresTheCallersMask)
{
    for (const bool blocked : {true, false}) {
        std::thread([blocked] {
            sigset_t start;
            sigemptyset(&start);
            sigaddset(&start, SIGUSR1);
            if (blocked)
                sigaddset(&start, SIGBUS);
            ::pthread_sigmask(SIG_SETMASK, &start, nullptr);
            {
                const gds_helper::sigbus_unblock_scope unblocked;
                EXPECT_FALSE(sigbus_blocked()) << "blocked before: " << blocked;
                const sigset_t inside = current_mask();
                EXPECT_EQ(sigismember(&inside, SIGUSR1), 1);
            }
            const sigset_t after = current_mask();
            EXPECT_EQ(sigismember(&after, SIGBUS), blocked ? 1 : 0);
            EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
        }).join();
    }
}

TEST(UnblockSigbus, LeavesEveryOtherSignalBlocked)
{
    std::thread([] {
        block_every_signal();
        gds_helper::unblock_sigbus();
        const sigset_t after = current_mask();
        EXPECT_EQ(sigismember(&after, SIGBUS), 0);
        EXPECT_EQ(sigismember(&after, SIGTERM), 1);
        EXPECT_EQ(sigismember(&after, SIGINT), 1);
    }).join();
}

} // namespace
