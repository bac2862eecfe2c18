#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace failing_allocation {

namespace {

// 0: disarmed. Plain thread-locals: no allocation of their own.
thread_local std::size_t t_left = 0;
thread_local bool t_failed = false;

// True when this allocation is the one to fail.
bool fails_now() noexcept
{
    if (t_left == 0)
        return false;
    if (--t_left != 0)
        return false;
    t_failed = true;
    return true;
}

void* allocate(std::size_t size) noexcept
{
    if (fails_now())
        return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

void arm(std::size_t n) noexcept
{
    t_failed = false;
    t_left = n;
}

bool disarm() noexcept
{
    t_left = 0;
    return t_failed;
}

} // namespace failing_allocation

// The plain forms only, each with its own delete; the sanitizers' other
// forms pair with their own deletes.
void* operator new(std::size_t size)
{
    if (void* memory = failing_allocation::allocate(size))
        return memory;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return failing_allocation::allocate(size);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
