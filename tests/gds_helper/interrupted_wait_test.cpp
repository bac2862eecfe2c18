// A semaphore wait that signals interrupt: the calling thread of a consumer
// or the service may run handlers of its own (timers, profilers) without
// SA_RESTART, and each of them ends the sleep with EINTR. The wait must go
// on until the post comes.
#include "gds_helper/named_semaphore.h"
#include "gds_helper/uuid.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

constexpr int k_interruptions_before_post = 40;

std::atomic<int> g_interruptions{0};
gds_helper::named_semaphore* g_interrupted_semaphore = nullptr;

// Posts once enough signals have come: the post arrives only through a
// handler that interrupted the wait many times before.
void interrupt_then_post(int)
{
    if (g_interruptions.fetch_add(1) + 1 == k_interruptions_before_post)
        g_interrupted_semaphore->post();
}

// A timer that sends SIGUSR2 to this thread every millisecond, its handler
// installed without SA_RESTART; everything is put back at the end.
class interrupting_timer {
public:
    interrupting_timer()
    {
        struct sigaction action{};
        action.sa_handler = interrupt_then_post;
        sigemptyset(&action.sa_mask);
        ready = ::sigaction(SIGUSR2, &action, &m_before) == 0;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGUSR2;
        event._sigev_un._tid = ::gettid();
        ready = ready && ::timer_create(CLOCK_MONOTONIC, &event, &m_timer) == 0;
        const itimerspec every_millisecond{{0, 1'000'000}, {0, 1'000'000}};
        ready = ready && ::timer_settime(m_timer, 0, &every_millisecond, nullptr) == 0;
    }
    interrupting_timer(const interrupting_timer&) = delete;
    interrupting_timer& operator=(const interrupting_timer&) = delete;
    ~interrupting_timer()
    {
        ::timer_delete(m_timer);
        ::sigaction(SIGUSR2, &m_before, nullptr);
    }

    bool ready = false;

private:
    struct sigaction m_before{};
    timer_t m_timer{};
};

struct interrupted_wait_case {
    const char* name;
    std::function<bool(gds_helper::named_semaphore&)> wait;   // true: the post was taken
};

const interrupted_wait_case k_interrupted_waits[] = {
    {"without_limit", [](gds_helper::named_semaphore& s) { s.wait(); return true; }},
    {"with_a_limit", [](gds_helper::named_semaphore& s) { return s.wait_for(std::chrono::minutes(2)); }},
};

void PrintTo(const interrupted_wait_case& c, std::ostream* out)
{
    *out << c.name;
}

class InterruptedWait : public ::testing::TestWithParam<interrupted_wait_case> {};

TEST_P(InterruptedWait, GoesOnThroughEverySignalAndEndsWithThePost)
{
    auto semaphore = gds_helper::named_semaphore::create("brumo-test-interrupted-" + gds_helper::make_uuid_string());
    ASSERT_TRUE(semaphore.has_value());
    g_interrupted_semaphore = &*semaphore;
    g_interruptions = 0;
    bool posted = false;
    {
        interrupting_timer timer;
        ASSERT_TRUE(timer.ready);
        try {
            posted = GetParam().wait(*semaphore);
        } catch (const std::system_error& e) {
            ADD_FAILURE() << "the wait ended with " << e.what();
        }
    }
    EXPECT_TRUE(posted);
    EXPECT_GE(g_interruptions.load(), k_interruptions_before_post);
    EXPECT_FALSE(semaphore->wait_for(std::chrono::milliseconds(0))) << "the one post was taken twice";
    g_interrupted_semaphore = nullptr;
}

INSTANTIATE_TEST_SUITE_P(BothWaits, InterruptedWait, ::testing::ValuesIn(k_interrupted_waits),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
