#pragma once
// Runs a function in a forked child and reports its verdict. Fork before the
// test starts any thread of its own: the child inherits only the caller.
#include <chrono>
#include <functional>
#include <optional>

#include <sys/types.h>

#include "support/eventually.h"

namespace test_support {

class child_process {
public:
    // The child runs body and exits with its return value (an escaping
    // exception exits with 125); it never returns into the test.
    explicit child_process(const std::function<int()>& body);
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();                  // kills and reaps a child still running

    // Exit code of the child, or nothing when it did not end in time or died
    // by a signal (the child is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout = k_process_wait);
    pid_t pid() const noexcept { return m_pid; }

private:
    pid_t m_pid = -1;
};

} // namespace test_support
