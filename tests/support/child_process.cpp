/*
 * Forks in the constructor, runs the body in the child only, and lets wait or the destructor reap
 * it. m_pid carries the state between them: positive while a child is still to be reaped, -1 after
 * a failed fork or once wait has collected it, so a second wait returns nothing at once.
 */
#include "support/child_process.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

child_process::child_process(const std::function<int()>& body)
{
    m_pid = ::fork();
    if (m_pid != 0)
        return;
    int code = 125;
    try {
        code = body();
    } catch (...) {
    }
    // _exit: the child must not run the parent's atexit handlers or gtest's
    // reporting a second time.
    ::_exit(code);
}

child_process::~child_process()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

std::optional<int> child_process::wait(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // Forgetting the pid keeps the destructor from killing a process that has since been
            // given the same number.
            m_pid = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace test_support
