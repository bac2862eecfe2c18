#include "support/shm_intruder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

namespace test_support {
namespace {

constexpr std::uint32_t k_watched_events = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
constexpr int k_poll_ms = 20;

// Exit codes of a child that could not set itself up.
constexpr int k_no_inotify = 90;
constexpr int k_no_user = 91;
constexpr int k_no_report = 92;

// glibc keeps "/name" semaphores as "sem.name" and segments as "name" in /dev/shm.
bool opens_read_write(std::string_view entry)
{
    if (entry.starts_with("sem.")) {
        sem_t* sem = ::sem_open(("/" + std::string(entry.substr(4))).c_str(), 0);
        if (sem == SEM_FAILED)
            return false;
        ::sem_close(sem);
        return true;
    }
    // Reading another client's frames is as bad as writing them.
    const std::string name = "/" + std::string(entry);
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Handles every event queued now; false when reading failed.
bool take_events(int inotify_fd, const std::string& name_part, shm_intruder::tally& tally)
{
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t length = ::read(inotify_fd, buffer.data(), buffer.size());
        if (length < 0)
            return errno == EAGAIN || errno == EINTR;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string_view entry(event->len > 0 ? event->name : "");
            if (entry.find(name_part) == std::string_view::npos)
                continue;
            ++tally.seen;
            tally.opened += opens_read_write(entry) ? 1 : 0;
        }
    }
}

int watch(const std::string& name_part, uid_t uid, gid_t group, int ready_fd, int stop_fd, int result_fd)
{
    if (::setgroups(1, &group) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        return k_no_user;
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0 || ::inotify_add_watch(inotify_fd, "/dev/shm", k_watched_events) < 0)
        return k_no_inotify;
    const char ready = '.';
    if (::write(ready_fd, &ready, 1) != 1)
        return k_no_report;
    shm_intruder::tally tally;
    for (;;) {
        std::array<pollfd, 2> fds{{{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), k_poll_ms) < 0 && errno != EINTR)
            return k_no_inotify;
        if (!take_events(inotify_fd, name_part, tally))
            return k_no_inotify;
        if (fds[1].revents != 0)
            break;   // the events before the stop are taken above
    }
    return ::write(result_fd, &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally) ? 0 : k_no_report;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1;
}

} // namespace

shm_intruder::pipe_ends::pipe_ends()
{
    if (::pipe2(m_fds, O_CLOEXEC) != 0)
        m_fds[0] = m_fds[1] = -1;
}

shm_intruder::pipe_ends::~pipe_ends()
{
    for (const int fd : m_fds)
        if (fd >= 0)
            ::close(fd);
}

shm_intruder::shm_intruder(std::string name_part, uid_t uid, gid_t group)
{
    m_child.emplace([&] {
        return watch(name_part, uid, group, m_ready.write_end(), m_stop.read_end(), m_result.write_end());
    });
}

shm_intruder::~shm_intruder() = default;

bool shm_intruder::wait_ready(std::chrono::milliseconds timeout)
{
    char byte = 0;
    return wait_readable(m_ready.read_end(), timeout) && ::read(m_ready.read_end(), &byte, 1) == 1;
}

std::optional<shm_intruder::tally> shm_intruder::finish(std::chrono::milliseconds timeout)
{
    const char stop = '.';
    if (::write(m_stop.write_end(), &stop, 1) != 1)
        return std::nullopt;
    if (m_child->wait(timeout) != 0)
        return std::nullopt;
    tally result;
    if (!wait_readable(m_result.read_end(), timeout)
        || ::read(m_result.read_end(), &result, sizeof result) != static_cast<ssize_t>(sizeof result))
        return std::nullopt;
    return result;
}

} // namespace test_support
