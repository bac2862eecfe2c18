#include "gds_helper/sigbus_mask.h"

#include <csignal>

#include <pthread.h>

namespace gds_helper {
namespace {

sigset_t sigbus_only() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGBUS);
    return set;
}

} // namespace

void unblock_sigbus() noexcept
{
    const sigset_t bus = sigbus_only();
    ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}

sigbus_unblock_scope::sigbus_unblock_scope() noexcept
{
    // The old mask comes back with the change: one call whether or not it was blocked.
    const sigset_t bus = sigbus_only();
    sigset_t before;
    if (::pthread_sigmask(SIG_UNBLOCK, &bus, &before) == 0)
        m_was_blocked = sigismember(&before, SIGBUS) == 1;
}

sigbus_unblock_scope::~sigbus_unblock_scope()
{
    if (!m_was_blocked)
        return;
    const sigset_t bus = sigbus_only();
    ::pthread_sigmask(SIG_BLOCK, &bus, nullptr);
}

} // namespace gds_helper
