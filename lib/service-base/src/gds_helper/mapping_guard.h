#pragma once
// Memory mapped from a shared object that another process may shrink. An
// access past the object's new end raises SIGBUS, whose default action ends
// the process: one client could end the service and every other client
// with a single ftruncate. A guarded mapping instead gets zero-filled
// private pages mapped over it by a process-wide SIGBUS handler, the access
// completes on zeros, and the mapping is marked broken for its owner to
// find and drop afterwards. A fault outside every guarded mapping, a fault
// whose zero pages the kernel refuses, and any SIGBUS that no fault raised
// (kill, sigqueue) go to the action installed before the handler, run as
// the kernel would have run it (its flags and mask; the default action ends
// the process). The handler stays installed for the rest of the process,
// and the module holding it stays loaded: a handler installed after ours
// may chain to it at any time.
//
// Register a mapping before anything may touch it and unregister it before
// it is unmapped (the token's destructor does). Only a thread with SIGBUS
// unblocked reaches the handler: for a blocked one the kernel ends the
// process (see sigbus_mask.h). Thread-safe; the handler takes no lock and
// allocates nothing.
#include <cstddef>
#include <cstdint>

namespace gds_helper {

class mapping_guard {
public:
    mapping_guard() noexcept = default;
    // Guards [addr, addr + size), rounded out to whole pages; installs the
    // handler on first use. A null address or a zero size guards nothing.
    // Throws std::bad_alloc when the table cannot grow.
    mapping_guard(void* addr, std::size_t size);
    mapping_guard(mapping_guard&& other) noexcept;
    mapping_guard& operator=(mapping_guard&& other) noexcept;
    mapping_guard(const mapping_guard&) = delete;
    mapping_guard& operator=(const mapping_guard&) = delete;
    ~mapping_guard() { reset(); }

    // The handler replaced the pages: what was shared is gone for this process.
    bool broken() const noexcept;
    // Stops guarding; waits for a handler that is replacing these pages.
    void reset() noexcept;
    bool active() const noexcept { return m_slot != k_no_slot; }

    // Mappings marked broken since the process started; for tests and logs.
    static std::uint64_t broken_count() noexcept;

private:
    static constexpr std::size_t k_no_slot = ~std::size_t{0};
    std::size_t m_slot = k_no_slot;
};

// Maps fd (or anonymous zeros, fd -1) over [addr, addr + size) with
// MAP_FIXED, read-write; 0 or the errno. Async-signal-safe.
int map_fixed_pages(void* addr, std::size_t size, int flags, int fd) noexcept;

} // namespace gds_helper
