#pragma once
// The library-wide initialisation state that every export reads. The init
// exports change it under the library lock; the exports read the count
// without a lock.
#include <atomic>
#include <cstdint>

namespace GenTL {

namespace Producer {
class ISystemFactory;
}

// Number of open initialisations (GCInitLib counts once, GCInitLibShared
// once per call).
extern std::atomic<std::int32_t> g_iInitCount;
// Set by GCInitLib, cleared when the count returns to 0; GCInitLibShared
// refuses while it is set.
extern std::atomic<std::uint8_t> g_bInitExclusive;
// 1 after GCInitLib, 0 after GCInitLibShared: a stream with fewer announced
// buffers than its minimum (but at least two) still starts for consumers of
// the exclusive mode.
extern std::atomic<std::uint8_t> g_bAllowFewerAnnouncedBuffers;
// The producer's system factory, registered while the library loads; not
// owned. Null until then: initialisation is refused.
extern std::atomic<Producer::ISystemFactory*> g_pSystemFactory;

bool is_initialized() noexcept;

} // namespace GenTL
