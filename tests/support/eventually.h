#pragma once
// Polls a condition until it holds or a deadline passes; replaces bare sleeps
// before assertions in threaded tests. A passing test never waits for the
// bound, a failing one waits all of it: the default suits an event between
// threads of this process, which comes within milliseconds when it comes at
// all, and still holds under ThreadSanitizer on two loaded cores.
#include <chrono>
#include <thread>

namespace test_support {

// For waits on another process: its start-up, its exit, its answer over a
// socket or its output. A sanitizer build starts a service slowly on loaded
// cores, so these get a bound of their own.
inline constexpr std::chrono::milliseconds k_process_wait = std::chrono::seconds(20);

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace test_support
