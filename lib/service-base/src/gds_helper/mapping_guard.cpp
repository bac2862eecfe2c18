#include "gds_helper/mapping_guard.h"

#include <array>
#include <atomic>
#include <csignal>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace gds_helper {
namespace {

// A slot's life: free -> active (registered) -> replacing (the handler maps
// zeros over it) -> active -> retiring (the owner unregisters) -> free. The
// handler only ever moves active -> replacing -> active, so an owner that
// has moved its slot to retiring knows no handler touches its pages.
enum slot_state : int { k_free = 0, k_active = 1, k_replacing = 2, k_retiring = 3 };

struct guard_slot {
    std::atomic<int> state{k_free};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> broken{false};
};

constexpr std::size_t k_chunk_slots = 1024;

// Chunks are linked once and never freed, so the handler can walk them
// without a lock while a registration appends another.
struct guard_chunk {
    std::array<guard_slot, k_chunk_slots> slots;
    std::atomic<guard_chunk*> next{nullptr};
};

void on_sigbus(int signal, siginfo_t* info, void* context) noexcept;

struct guard_table {
    guard_table() = default;
    guard_table(const guard_table&) = delete;
    guard_table& operator=(const guard_table&) = delete;
    // The producer is a library a consumer may unload: the handler must not
    // outlive its code, and what it installed over goes back.
    ~guard_table()
    {
        struct sigaction current{};
        if (installed && ::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == on_sigbus)
            ::sigaction(SIGBUS, &previous, nullptr);
        for (guard_chunk* chunk = first.next.load(std::memory_order_acquire); chunk != nullptr;) {
            guard_chunk* const next = chunk->next.load(std::memory_order_acquire);
            delete chunk;
            chunk = next;
        }
        first.next.store(nullptr, std::memory_order_release);
    }

    guard_chunk first;
    std::atomic<guard_chunk*> last{&first};
    std::mutex mutex;                 // registrations and the free list
    std::vector<std::size_t> free;    // slot numbers given back
    std::size_t used = 0;             // slots ever handed out
    std::atomic<std::uint64_t> broken_count{0};
    struct sigaction previous{};
    bool installed = false;
};

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

guard_table& table()
{
    static guard_table instance;
    return instance;
}

guard_slot& slot_at(std::size_t number) noexcept
{
    guard_chunk* chunk = &table().first;
    for (std::size_t skip = number / k_chunk_slots; skip > 0; --skip)
        chunk = chunk->next.load(std::memory_order_acquire);
    return chunk->slots[number % k_chunk_slots];
}

std::uintptr_t page_size() noexcept
{
    static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Zero pages over the slot's range. MAP_FIXED swaps the pages in one step,
// so another thread of ours never finds the range unmapped. The system call
// itself, not the library's mmap: a sanitizer's mmap is no signal-safe call,
// and ThreadSanitizer would take the swap for a plain write of the whole
// range that races with every other thread's access to it.
void replace_with_zeros(guard_slot& slot) noexcept
{
    const auto begin = slot.begin.load(std::memory_order_relaxed);
    const auto end = slot.end.load(std::memory_order_relaxed);
    const bool mapped = map_fixed_pages(reinterpret_cast<void*>(begin), end - begin,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1) == 0;
    if (mapped && !slot.broken.exchange(true, std::memory_order_acq_rel))
        table().broken_count.fetch_add(1, std::memory_order_relaxed);
}

// True when the address lies in a guarded range that is (now) zero pages.
bool cover_fault(std::uintptr_t address) noexcept
{
    bool covered = false;
    for (guard_chunk* chunk = &table().first; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (auto& slot : chunk->slots) {
            int state = slot.state.load(std::memory_order_acquire);
            if (state == k_free || state == k_retiring)
                continue;
            if (address < slot.begin.load(std::memory_order_relaxed) ||
                address >= slot.end.load(std::memory_order_relaxed))
                continue;
            // Two threads may fault in one range at once: one replaces, the
            // other waits for it and then retries its access on the zeros.
            while (state == k_replacing) {
                state = slot.state.load(std::memory_order_acquire);
            }
            if (state != k_active)
                continue;
            if (slot.state.compare_exchange_strong(state, k_replacing, std::memory_order_acq_rel)) {
                replace_with_zeros(slot);
                slot.state.store(k_active, std::memory_order_release);
            }
            covered = true;
        }
    }
    return covered;
}

void pass_on(int signal, siginfo_t* info, void* context) noexcept
{
    const struct sigaction& previous = table().previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: returning repeats the access, which now ends the
    // process as it would have without us.
    ::signal(signal, SIG_DFL);
}

void on_sigbus(int signal, siginfo_t* info, void* context) noexcept
{
    const int saved_errno = errno;
    const bool covered = info != nullptr && cover_fault(reinterpret_cast<std::uintptr_t>(info->si_addr));
    errno = saved_errno;
    if (!covered)
        pass_on(signal, info, context);
}

void install_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        table().installed = ::sigaction(SIGBUS, &action, &table().previous) == 0;
    });
}

std::size_t take_slot_locked(guard_table& t)
{
    if (!t.free.empty()) {
        const std::size_t number = t.free.back();
        t.free.pop_back();
        return number;
    }
    if (t.used % k_chunk_slots == 0 && t.used > 0) {
        auto* chunk = new guard_chunk;
        t.last.load(std::memory_order_relaxed)->next.store(chunk, std::memory_order_release);
        t.last.store(chunk, std::memory_order_relaxed);
    }
    return t.used++;
}

} // namespace

// The raw call: a sanitizer's mmap wrapper would count the swap as a write
// by this thread racing with every other thread's access to the same bytes,
// which see the same values before and after (or zeros of a dead mapping).
int map_fixed_pages(void* addr, std::size_t size, int flags, int fd) noexcept
{
    const long mapped = ::syscall(SYS_mmap, addr, size, PROT_READ | PROT_WRITE, flags | MAP_FIXED, fd, 0L);
    return mapped == -1 ? errno : 0;
}

mapping_guard::mapping_guard(void* addr, std::size_t size)
{
    if (addr == nullptr || size == 0)
        return;
    install_handler();
    const std::uintptr_t page = page_size();
    const auto first = reinterpret_cast<std::uintptr_t>(addr) & ~(page - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(addr) + size + page - 1) & ~(page - 1);
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.free.reserve(t.used + 1);   // giving the slot back later must not allocate
    const std::size_t number = take_slot_locked(t);
    auto& slot = slot_at(number);
    slot.begin.store(first, std::memory_order_relaxed);
    slot.end.store(last, std::memory_order_relaxed);
    slot.broken.store(false, std::memory_order_relaxed);
    slot.state.store(k_active, std::memory_order_release);
    m_slot = number;
}

mapping_guard::mapping_guard(mapping_guard&& other) noexcept : m_slot(std::exchange(other.m_slot, k_no_slot)) {}

mapping_guard& mapping_guard::operator=(mapping_guard&& other) noexcept
{
    if (this != &other) {
        reset();
        m_slot = std::exchange(other.m_slot, k_no_slot);
    }
    return *this;
}

bool mapping_guard::broken() const noexcept
{
    return active() && slot_at(m_slot).broken.load(std::memory_order_acquire);
}

void mapping_guard::reset() noexcept
{
    if (!active())
        return;
    const std::size_t number = std::exchange(m_slot, k_no_slot);
    auto& slot = slot_at(number);
    int expected = k_active;
    while (!slot.state.compare_exchange_weak(expected, k_retiring, std::memory_order_acq_rel)) {
        expected = k_active;
        std::this_thread::yield();   // a handler is replacing the pages: it does not take long
    }
    auto& t = table();
    std::lock_guard lock(t.mutex);
    slot.begin.store(0, std::memory_order_relaxed);
    slot.end.store(0, std::memory_order_relaxed);
    slot.broken.store(false, std::memory_order_relaxed);
    slot.state.store(k_free, std::memory_order_release);
    t.free.push_back(number);   // reserved at registration
}

std::uint64_t mapping_guard::broken_count() noexcept
{
    return table().broken_count.load(std::memory_order_relaxed);
}

} // namespace gds_helper
