#pragma once
// This program's operator new, replaced, so that a test can fail exactly
// one allocation of the code under test, the n-th its thread makes once
// armed, with std::bad_alloc as the system would. Every other allocation,
// and those of other threads, go on as before.
#include <cstddef>

namespace failing_allocation {

// Fails the n-th allocation of the calling thread from now on (1: the next).
void arm(std::size_t n) noexcept;
// Disarms; true when the armed allocation was failed.
bool disarm() noexcept;

} // namespace failing_allocation
