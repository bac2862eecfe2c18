#pragma once
// Other processes that want the same CPUs: `count` children, each one thread
// spinning on a counter of its own stack (CPU load without memory traffic),
// on the CPUs the creating thread may use. They start paused; the benchmark
// resumes them for the phases measured beside them and pauses them again for
// the phases measured alone, so both are measured in the same run. Each
// change waits until the kernel has carried it out.
#include <csignal>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench_support {

class busy_neighbours {
public:
    explicit busy_neighbours(int count)
    {
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0)
                spin(parent);
            if (child < 0) {
                m_failed = true;
                return;
            }
            m_children.push_back(child);
            m_failed = m_failed || !stop_and_wait(child);
        }
    }
    busy_neighbours(const busy_neighbours&) = delete;
    busy_neighbours& operator=(const busy_neighbours&) = delete;
    ~busy_neighbours()
    {
        for (const pid_t child : m_children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    bool ok() const noexcept { return !m_failed; }

    // A stopped process reports no second stop: each call changes the state.
    void pause()
    {
        if (m_paused)
            return;
        m_paused = true;
        for (const pid_t child : m_children)
            m_failed = m_failed || !stop_and_wait(child);
    }

    void resume()
    {
        if (!m_paused)
            return;
        m_paused = false;
        for (const pid_t child : m_children) {
            int status = 0;
            m_failed =
                m_failed || ::kill(child, SIGCONT) != 0 || ::waitpid(child, &status, WCONTINUED) != child;
        }
    }

private:
    static bool stop_and_wait(pid_t child)
    {
        int status = 0;
        return ::kill(child, SIGSTOP) == 0 && ::waitpid(child, &status, WUNTRACED) == child &&
               WIFSTOPPED(status);
    }

    // Only async-signal-safe calls after fork() in a threaded process.
    [[noreturn]] static void spin(pid_t parent)
    {
        // Ends with the benchmark, even one that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        volatile unsigned counter = 0;
        for (;;)
            counter = counter + 1;
    }

    std::vector<pid_t> m_children;
    bool m_paused = true;
    bool m_failed = false;
};

} // namespace bench_support
