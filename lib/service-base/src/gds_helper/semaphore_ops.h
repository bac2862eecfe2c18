#pragma once
// Post, wait and peek on a named semaphore in memory that another process
// may break. glibc's own calls abort the whole process when the kernel
// answers a futex wait with EFAULT, which a peer causes by shrinking the
// semaphore's object; these answer `fault` instead, so the channel that uses
// the semaphore fails alone. The bytes are glibc's (a 64-bit word: the value
// in the low half, the number of waiters in the high half), so either side
// may still use sem_post and sem_wait on the same object.
//
// A futex sleeper on an object that was shrunk can no longer be woken by a
// post (the post lands on the zero pages that mapping_guard puts in place),
// so a sleep lasts at most `k_wait_slice` before the value is looked at again.
// Thread-safe; any thread of any process may use one semaphore.
#include <chrono>

#include <semaphore.h>

#include "gds_helper/mapping_guard.h"

namespace gds_helper::semaphore_ops {

enum class wait_result { posted, timed_out, fault };

inline constexpr std::chrono::milliseconds k_wait_slice{1000};

// Takes a post when one is there; never sleeps.
bool try_take(sem_t* semaphore) noexcept;
// Takes a post, sleeping until one comes or `deadline` on the steady clock
// passes. Signals do not end the wait. With the guard of the semaphore's
// page, a page found broken ends the wait with `fault`: nobody will post
// to the zeros that replaced it.
wait_result take_until(sem_t* semaphore, std::chrono::steady_clock::time_point deadline,
                       const mapping_guard* guard = nullptr) noexcept;
// As take_until without a deadline.
wait_result take(sem_t* semaphore, const mapping_guard* guard = nullptr) noexcept;
// Adds one post and wakes a sleeper; false when the value is at its maximum
// or the memory faulted.
bool post(sem_t* semaphore) noexcept;
// The value now (a snapshot).
unsigned value(sem_t* semaphore) noexcept;

} // namespace gds_helper::semaphore_ops
