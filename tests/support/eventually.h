#pragma once
// Polls a condition until it holds or a deadline passes; replaces bare sleeps
// before assertions in threaded tests. The default bound is for "this
// happens eventually": it must hold under ThreadSanitizer on two loaded
// cores, and a passing test never waits for it.
#include <chrono>
#include <thread>

namespace test_support {

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30))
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
