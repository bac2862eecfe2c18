#pragma once
// How a service program's main thread waits for its end: on a terminal the
// user types 'q' (or ends the input), otherwise a signal. SIGINT and SIGTERM
// end the wait in both modes, so the stop sequence always runs.
// Main thread only.
#include <chrono>
#include <expected>
#include <system_error>

#include "gds_helper/unique_fd.h"

namespace linux_environment {

// True when standard input exists and is a terminal.
bool stdin_is_terminal() noexcept;

// SIGINT and SIGTERM blocked and read through a signal descriptor. Blocking
// them on the main thread before any other thread starts makes every later
// thread inherit the mask, so the signals wait for the main thread instead of
// killing the process or interrupting a worker. They stay blocked afterwards:
// a second signal during the stop sequence is then ignored, not fatal.
class termination_signals {
public:
    static std::expected<termination_signals, std::error_code> block();

    // True once a signal arrived within the timeout; consumes it.
    bool wait(std::chrono::milliseconds timeout);
    int fd() const noexcept { return m_fd.get(); }

private:
    explicit termination_signals(gds_helper::unique_fd fd) noexcept : m_fd(std::move(fd)) {}

    gds_helper::unique_fd m_fd;
};

// Terminal mode: every 100 ms one prompt "To quit 'q' + 'ENTER'.\n" and one
// character read; ends on 'q', on the end of the input or on a signal.
void wait_for_quit_key(termination_signals& signals);

// Without a terminal: until SIGTERM or SIGINT arrives.
void wait_for_sigterm(termination_signals& signals);

} // namespace linux_environment
