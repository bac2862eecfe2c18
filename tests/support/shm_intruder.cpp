/*
 * Forks a child that drops to another user, watches /dev/shm and tries to open the matching
 * objects that appear there. Three pipes tie it to the test: the child writes a byte once its
 * watch stands, the test writes one to stop it, and the child answers with its counts and exits.
 * The test therefore calls wait_ready() first, creates its objects, and calls finish() last. In
 * the child, watch() takes batches of events until the stop arrives and then lets drain() empty
 * the queue.
 */
#include "support/shm_intruder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
constexpr auto k_drain_bound = std::chrono::seconds(5);

// Exit codes of a child that could not set itself up.
constexpr int k_no_inotify = 90;
constexpr int k_no_user = 91;
constexpr int k_no_report = 92;

// glibc keeps "/name" semaphores as "sem.name" and segments as "name" in /dev/shm.
bool opens_read_write(std::string_view entry)
{
    // An entry "sem.abc" is opened as the semaphore "/abc": the four characters of the prefix go,
    // since sem_open adds them itself.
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

enum class batch { taken, empty, failed };

// Handles one read's worth of queued events. One at a time, so that the
// events of other programs that use /dev/shm meanwhile cannot keep the
// watcher from noticing that it is to stop.
batch take_batch(int inotify_fd, const std::string& name_part, shm_intruder::tally& tally)
{
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    const ssize_t length = ::read(inotify_fd, buffer.data(), buffer.size());
    // The descriptor is non-blocking: an empty queue shows as EAGAIN and is no failure.
    if (length < 0)
        return errno == EAGAIN || errno == EINTR ? batch::empty : batch::failed;
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        // Records vary in length: len counts the name with its padding of NUL bytes, and is 0 for
        // an event on the directory itself, which carries no name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string_view entry(event->len > 0 ? event->name : "");
        if (entry.find(name_part) == std::string_view::npos)
            continue;
        // Counts events, not objects: a segment that is created and then changes its mode counts
        // twice and is tried twice.
        ++tally.seen;
        tally.opened += opens_read_write(entry) ? 1 : 0;
    }
    return batch::taken;
}

// After the stop: the events of the test's objects were queued before it,
// so the queue is drained, bounded in case other programs keep adding to it.
bool drain(int inotify_fd, const std::string& name_part, shm_intruder::tally& tally)
{
    const auto deadline = std::chrono::steady_clock::now() + k_drain_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        switch (take_batch(inotify_fd, name_part, tally)) {
        case batch::taken:
            continue;
        case batch::empty:
            return true;
        case batch::failed:
            return false;
        }
    }
    // Running into the deadline is no failure, so the counts gathered by then are still reported.
    return true;
}

int watch(const std::string& name_part, uid_t uid, gid_t group, int ready_fd, int stop_fd, int result_fd)
{
    // The order matters: setgroups and setgid need the privilege that setuid gives up. The number
    // in uid also serves as the primary group, so the shared group is held as a supplementary one
    // alone.
    if (::setgroups(1, &group) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        return k_no_user;
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0 || ::inotify_add_watch(inotify_fd, "/dev/shm", k_watched_events) < 0)
        return k_no_inotify;
    // Reported only after the watch exists; an object created before that would raise no creation
    // event here.
    const char ready = '.';
    if (::write(ready_fd, &ready, 1) != 1)
        return k_no_report;
    shm_intruder::tally tally;
    for (;;) {
        std::array<pollfd, 2> fds{{{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), k_poll_ms) < 0 && errno != EINTR)
            return k_no_inotify;
        if (fds[1].revents != 0)
            break;
        if (take_batch(inotify_fd, name_part, tally) == batch::failed)
            return k_no_inotify;
    }
    if (!drain(inotify_fd, name_part, tally))
        return k_no_inotify;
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
    // Takes the byte out of the pipe, so a second call would wait in vain and return false.
    return wait_readable(m_ready.read_end(), timeout) && ::read(m_ready.read_end(), &byte, 1) == 1;
}

std::optional<shm_intruder::tally> shm_intruder::finish(std::chrono::milliseconds timeout)
{
    const char stop = '.';
    if (::write(m_stop.write_end(), &stop, 1) != 1)
        return std::nullopt;
    // An empty code differs from 0 too, so a child that ran out of time also ends here.
    if (const auto code = m_child->wait(timeout); code != 0) {
        std::fprintf(stderr, "the shm intruder ended with %d (-1: killed or out of time)\n", code.value_or(-1));
        return std::nullopt;
    }
    tally result;
    if (!wait_readable(m_result.read_end(), timeout)
        || ::read(m_result.read_end(), &result, sizeof result) != static_cast<ssize_t>(sizeof result))
        return std::nullopt;
    return result;
}

} // namespace test_support
