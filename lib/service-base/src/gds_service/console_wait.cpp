#include "gds_service/console_wait.h"

#include <cerrno>
#include <csignal>
#include <string_view>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace linux_environment {
namespace {

constexpr std::string_view k_prompt = "To quit 'q' + 'ENTER'.\n";
constexpr std::chrono::milliseconds k_prompt_interval{100};
// Waits are sliced so that none blocks without a deadline.
constexpr int k_poll_slice_ms = 1000;

enum class input_event { character, end, signal };

void write_prompt()
{
    std::string_view rest = k_prompt;
    while (!rest.empty()) {
        const auto written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;   // no usable standard output; the wait goes on without prompts
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Waits for one character of standard input or a signal.
input_event read_character(termination_signals& signals, char& character)
{
    for (;;) {
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        const int ready = ::poll(waits, 2, k_poll_slice_ms);
        if (ready < 0 && errno != EINTR)
            return input_event::end;
        if (ready <= 0)
            continue;
        if ((waits[1].revents & POLLIN) != 0 && signals.wait(std::chrono::milliseconds(0)))
            return input_event::signal;
        if (waits[0].revents == 0)
            continue;
        const auto got = ::read(STDIN_FILENO, &character, 1);
        if (got == 1)
            return input_event::character;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return input_event::end;   // end of input, or a hung-up terminal
    }
}

// Reads a line typed: true when it does not start with 'q', so that the
// prompt comes again once per line, not once per character; false at a 'q'
// starting the line, at the end of the input and at a signal.
bool read_line_other_than_q(termination_signals& signals)
{
    for (bool line_start = true;; line_start = false) {
        char character = 0;
        if (read_character(signals, character) != input_event::character || (line_start && character == 'q'))
            return false;
        if (character == '\n')
            return true;
    }
}

} // namespace

bool stdin_is_terminal() noexcept
{
    return ::isatty(STDIN_FILENO) == 1;
}

std::expected<termination_signals, std::error_code> termination_signals::block()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return std::unexpected(std::error_code(rc, std::generic_category()));
    gds_helper::unique_fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return termination_signals(std::move(fd));
}

bool termination_signals::wait(std::chrono::milliseconds timeout)
{
    pollfd waiting{m_fd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready <= 0)
        return false;
    signalfd_siginfo info{};
    return ::read(m_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

void wait_for_quit_key(termination_signals& signals)
{
    for (;;) {
        if (signals.wait(k_prompt_interval))
            return;
        write_prompt();
        if (!read_line_other_than_q(signals))
            return;
    }
}

void wait_for_sigterm(termination_signals& signals)
{
    while (!signals.wait(std::chrono::milliseconds(k_poll_slice_ms))) {
    }
}

} // namespace linux_environment
