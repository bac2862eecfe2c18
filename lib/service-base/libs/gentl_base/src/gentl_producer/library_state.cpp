/*
 * Defines the library-wide state as constant-initialised atomics, so code that runs during another
 * file's static initialisation already finds valid values in them.
 */
#include "gentl_producer/library_state.h"

namespace GenTL {

constinit std::atomic<std::int32_t> g_iInitCount{0};
constinit std::atomic<std::uint8_t> g_bInitExclusive{0};
constinit std::atomic<std::uint8_t> g_bAllowFewerAnnouncedBuffers{0};
constinit std::atomic<Producer::ISystemFactory*> g_pSystemFactory{nullptr};

bool is_initialized() noexcept
{
    return g_iInitCount.load(std::memory_order_acquire) > 0;
}

} // namespace GenTL
