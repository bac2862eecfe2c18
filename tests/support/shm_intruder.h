#pragma once
// Another member of the shared group, in a forked child: it watches
// /dev/shm with inotify and tries to open, read-write, every segment and
// semaphore whose name holds a given text, the moment it appears and again
// whenever its mode or owner changes. A descriptor it gets keeps working
// whatever happens to the object's access afterwards, so the objects of one
// client must be out of its reach from their first moment.
//
// Construct it before the test starts any thread (it forks); start creating
// objects only once wait_ready() returned true.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "support/child_process.h"

namespace test_support {

class shm_intruder {
public:
    struct tally {
        std::uint32_t seen = 0;     // creations and changes of matching objects it noticed
        std::uint32_t opened = 0;   // of those, how often it got a read-write descriptor
    };

    // Runs as uid with the shared group `group` as its one supplementary
    // group (this process must be root to become it).
    shm_intruder(std::string name_part, uid_t uid, gid_t group);
    shm_intruder(const shm_intruder&) = delete;
    shm_intruder& operator=(const shm_intruder&) = delete;
    ~shm_intruder();

    // True once the child watches /dev/shm as the other user.
    bool wait_ready(std::chrono::milliseconds timeout = k_process_wait);
    // Tells the child to stop after the events already queued and reports
    // what it did; nothing when it failed to set up or did not answer.
    std::optional<tally> finish(std::chrono::milliseconds timeout = k_process_wait);

    // One pipe between the test and the child; closes both ends it holds.
    class pipe_ends {
    public:
        pipe_ends();
        pipe_ends(const pipe_ends&) = delete;
        pipe_ends& operator=(const pipe_ends&) = delete;
        ~pipe_ends();
        int read_end() const noexcept { return m_fds[0]; }
        int write_end() const noexcept { return m_fds[1]; }

    private:
        int m_fds[2] = {-1, -1};
    };

private:
    pipe_ends m_ready;
    pipe_ends m_stop;
    pipe_ends m_result;
    std::optional<child_process> m_child;   // last: forked once the pipes exist
};

} // namespace test_support
