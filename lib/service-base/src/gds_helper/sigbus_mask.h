#pragma once
// Whether SIGBUS reaches the mapping guard's handler on the calling thread.
// For a fault whose signal the thread blocks, the kernel skips every handler
// and ends the process, so a shrunk shared object would end it after all. A
// thread inherits the mask of the thread that made it: a consumer that
// blocks every signal in its threads (to take them with sigwait or a
// signalfd) passes that on to the threads we start, and calls into us from
// threads that block SIGBUS. Each function acts on the calling thread only.
namespace gds_helper {

// First thing in the body of every thread we start: our threads keep SIGBUS
// unblocked for their whole life.
void unblock_sigbus() noexcept;

// SIGBUS unblocked on the calling thread while the scope lives, for code
// that runs on a caller's thread and may touch a guarded mapping. Blocks it
// again at the end only when it was blocked before, so a thread that had it
// unblocked pays one system call. Ends on the thread that made it.
class sigbus_unblock_scope {
public:
    sigbus_unblock_scope() noexcept;
    ~sigbus_unblock_scope();
    sigbus_unblock_scope(const sigbus_unblock_scope&) = delete;
    sigbus_unblock_scope& operator=(const sigbus_unblock_scope&) = delete;

private:
    bool m_was_blocked = false;
};

} // namespace gds_helper
