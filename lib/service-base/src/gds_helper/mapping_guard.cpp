#include "gds_helper/mapping_guard.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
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

struct guard_table {
    guard_chunk first;
    std::atomic<guard_chunk*> last{&first};
    std::mutex mutex;                 // registrations and the free list
    std::vector<std::size_t> free;    // slot numbers given back
    std::size_t used = 0;             // slots ever handed out
    std::atomic<std::uint64_t> broken_count{0};
    struct sigaction previous{};      // written once, before the handler is installed
    std::atomic<bool> previous_spent{false};   // a SA_RESETHAND action has had its one run
};

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Never destroyed: a consumer may exit without closing the producer, and the
// destructors of whatever it left open give their mappings back after every
// other static of ours is gone. Once the handler is installed, the module
// holding the table is never unloaded either (see keep_module_loaded).
guard_table& table()
{
    alignas(guard_table) static unsigned char storage[sizeof(guard_table)];
    static guard_table* const instance = new (storage) guard_table;
    return *instance;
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
// range that races with every other thread's access to it. False when the
// kernel refused (no memory): the old pages are still there.
bool replace_with_zeros(guard_slot& slot) noexcept
{
    const auto begin = slot.begin.load(std::memory_order_relaxed);
    const auto end = slot.end.load(std::memory_order_relaxed);
    if (map_fixed_pages(reinterpret_cast<void*>(begin), end - begin, MAP_PRIVATE | MAP_ANONYMOUS, -1) != 0)
        return false;
    if (!slot.broken.exchange(true, std::memory_order_acq_rel))
        table().broken_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// True when the slot's range is zero pages now, by this thread or by another
// that was replacing it when this one faulted too.
bool cover_in_slot(guard_slot& slot) noexcept
{
    int state = slot.state.load(std::memory_order_acquire);
    bool waited = false;
    for (;;) {
        if (state == k_replacing) {
            waited = true;
            state = slot.state.load(std::memory_order_acquire);
            continue;
        }
        if (state != k_active)
            return false;
        if (waited && slot.broken.load(std::memory_order_acquire))
            return true;
        if (slot.state.compare_exchange_strong(state, k_replacing, std::memory_order_acq_rel))
            break;
    }
    const bool replaced = replace_with_zeros(slot);
    slot.state.store(k_active, std::memory_order_release);
    return replaced;
}

// True when the address lies in a guarded range that is (now) zero pages.
// A range whose zeros could not be mapped does not count: the access would
// only fault again, for ever.
bool cover_fault(std::uintptr_t address) noexcept
{
    bool covered = false;
    for (guard_chunk* chunk = &table().first; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (auto& slot : chunk->slots) {
            const int state = slot.state.load(std::memory_order_acquire);
            if (state == k_free || state == k_retiring)
                continue;
            if (address < slot.begin.load(std::memory_order_relaxed) ||
                address >= slot.end.load(std::memory_order_relaxed))
                continue;
            if (cover_in_slot(slot))
                covered = true;
        }
    }
    return covered;
}

// Ends the process by the signal, as its default action would have.
void end_by_default(int signal) noexcept
{
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Blocked while its handler runs: raised, then unblocked, it ends us here.
    ::raise(signal);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
}

// The signal mask the kernel would have given the previous handler: the
// interrupted code's, the handler's own sa_mask, and the signal itself
// unless SA_NODEFER.
sigset_t mask_for(const struct sigaction& previous, int signal, const void* context) noexcept
{
    sigset_t interrupted;
    if (context != nullptr)
        interrupted = static_cast<const ucontext_t*>(context)->uc_sigmask;
    else
        ::pthread_sigmask(SIG_BLOCK, nullptr, &interrupted);
    sigset_t mask;
    sigemptyset(&mask);
    for (int number = 1; number < NSIG; ++number) {
        const bool was_blocked = number != signal && sigismember(&interrupted, number) == 1;
        if (was_blocked || sigismember(&previous.sa_mask, number) == 1)
            sigaddset(&mask, number);
    }
    if ((previous.sa_flags & SA_NODEFER) == 0)
        sigaddset(&mask, signal);
    return mask;
}

void run_previous(const struct sigaction& previous, int signal, siginfo_t* info, void* context) noexcept
{
    const sigset_t mask = mask_for(previous, signal, context);
    sigset_t ours;
    ::pthread_sigmask(SIG_SETMASK, &mask, &ours);
    if ((previous.sa_flags & SA_SIGINFO) != 0)
        previous.sa_sigaction(signal, info, context);
    else
        previous.sa_handler(signal);
    ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
}

// Does what the action installed before ours would have done, as the kernel
// would have run it.
void pass_on(int signal, siginfo_t* info, void* context) noexcept
{
    guard_table& t = table();
    const struct sigaction& previous = t.previous;
    // SA_RESETHAND: the kernel would have put the default action back on its first run.
    const bool spent = (previous.sa_flags & SA_RESETHAND) != 0 &&
                       t.previous_spent.exchange(true, std::memory_order_acq_rel);
    // The kernel keeps one handler value whatever the flags say, and so does
    // the sigaction record (sa_handler and sa_sigaction share their storage):
    // SIG_DFL or SIG_IGN with SA_SIGINFO set names no function to call.
    const auto handler = previous.sa_handler;
    if (spent || handler == SIG_DFL) {
        end_by_default(signal);
        return;
    }
    if (handler == SIG_IGN) {
        // A fault cannot be ignored: the kernel ends a process that ignores it.
        if (info == nullptr || info->si_code > 0)
            end_by_default(signal);
        return;
    }
    run_previous(previous, signal, info, context);
}

// Only the kernel's own report of a faulting access (si_code > 0) can be a
// shrunk object: a SIGBUS sent with kill or sigqueue carries whatever
// address its sender chose, and goes where it would have gone without us.
void on_sigbus(int signal, siginfo_t* info, void* context) noexcept
{
    const int saved_errno = errno;
    const bool fault = info != nullptr && info->si_code > 0;
    const bool covered = fault && cover_fault(reinterpret_cast<std::uintptr_t>(info->si_addr));
    errno = saved_errno;
    if (!covered)
        pass_on(signal, info, context);
    errno = saved_errno;
}

// A consumer may unload the producer, and a handler it installed after ours
// may still chain to ours: from the moment ours is installed, the module
// holding it stays mapped until the process ends. For the service program,
// which is no loaded module, the call finds nothing to do.
void keep_module_loaded() noexcept
{
    Dl_info module{};
    if (::dladdr(reinterpret_cast<const void*>(&on_sigbus), &module) == 0 || module.dli_fname == nullptr)
        return;
    static_cast<void>(::dlopen(module.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE));
}

void install_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        keep_module_loaded();
        guard_table& t = table();
        struct sigaction found{};
        ::sigaction(SIGBUS, nullptr, &found);
        struct sigaction action{};
        action.sa_sigaction = on_sigbus;
        // A sent SIGBUS that interrupts a system call restarts it as it would have.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | (found.sa_flags & SA_RESTART);
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &t.previous);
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
