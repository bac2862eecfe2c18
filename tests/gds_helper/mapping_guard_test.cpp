// The guard's handler inside a process that has SIGBUS handling of its own:
// what it does not cover goes to the action installed before it, run as the
// kernel would have run that action. Each case runs in a child process of
// its own, which installs that action before the guard's handler.
#include "gds_helper/mapping_guard.h"
#include "gds_helper/shm_block.h"
#include "gds_helper/uuid.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What reached the action installed before the guard's handler.
std::atomic<int> g_previous_runs{0};
std::atomic<int> g_previous_code{INT_MIN};
std::atomic<bool> g_previous_saw_bus_blocked{false};
std::atomic<bool> g_previous_saw_mask_applied{false};
// The file the previous action gives its size back to, as a consumer
// repairing a fault in memory of its own would.
int g_repair_fd = -1;
std::size_t g_repair_size = 0;

void note_previous_run(int code)
{
    sigset_t now;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
    g_previous_saw_bus_blocked = sigismember(&now, SIGBUS) == 1;
    g_previous_saw_mask_applied = sigismember(&now, SIGUSR1) == 1;
    g_previous_code = code;
    if (g_repair_fd >= 0)
        static_cast<void>(::ftruncate(g_repair_fd, static_cast<off_t>(g_repair_size)));
    g_previous_runs.fetch_add(1);
}

void previous_with_info(int, siginfo_t* info, void*)
{
    note_previous_run(info != nullptr ? info->si_code : INT_MIN);
}

void previous_plain(int)
{
    note_previous_run(INT_MIN);
}

enum class previous_kind { with_info, plain, ignored, by_default };

// Installs the action the guard's handler will find; its mask holds SIGUSR1.
void install_previous(previous_kind kind, int flags)
{
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGUSR1);
    action.sa_flags = flags;
    switch (kind) {
    case previous_kind::with_info:
        action.sa_sigaction = previous_with_info;
        action.sa_flags |= SA_SIGINFO;
        break;
    case previous_kind::plain:
        action.sa_handler = previous_plain;
        break;
    case previous_kind::ignored:
        action.sa_handler = SIG_IGN;
        break;
    case previous_kind::by_default:
        action.sa_handler = SIG_DFL;
        break;
    }
    ::sigaction(SIGBUS, &action, nullptr);
}

[[noreturn]] void child_ends(int code, const char* why)
{
    std::fprintf(stderr, "child: %s\n", why);
    std::fflush(stderr);
    ::_exit(code);
}

// One page of a memory file, mapped shared, as the service and the
// producer map objects that another process may shrink.
struct mapped_page {
    int fd = -1;
    std::size_t size = 0;
    volatile unsigned char* bytes = nullptr;
};

// The memory file alone, one page long, not mapped yet.
mapped_page page_file()
{
    mapped_page page;
    page.size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    page.fd = ::memfd_create("brumo-test-guarded", MFD_CLOEXEC);
    if (page.fd < 0 || ::ftruncate(page.fd, static_cast<off_t>(page.size)) != 0)
        child_ends(90, "no memory file");
    return page;
}

mapped_page map_page()
{
    mapped_page page = page_file();
    void* mapped = ::mmap(nullptr, page.size, PROT_READ | PROT_WRITE, MAP_SHARED, page.fd, 0);
    if (mapped == MAP_FAILED)
        child_ends(91, "no mapping");
    page.bytes = static_cast<volatile unsigned char*>(mapped);
    return page;
}

// The page mapped exactly at `at`; nothing when another mapping of this
// process holds that address already.
std::optional<mapped_page> map_page_at(void* at)
{
    mapped_page page = page_file();
    void* mapped = ::mmap(at, page.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, page.fd, 0);
    if (mapped == MAP_FAILED && errno == EEXIST) {
        ::close(page.fd);
        return std::nullopt;
    }
    if (mapped != at)
        child_ends(91, "no mapping where asked");
    page.bytes = static_cast<volatile unsigned char*>(mapped);
    return page;
}

// Guarded for the rest of the child, which ends without unmapping it.
struct guarded_page {
    mapped_page page;
    gds_helper::mapping_guard& guard;
};

guarded_page map_guarded_page()
{
    const mapped_page page = map_page();
    auto* guard = new gds_helper::mapping_guard(const_cast<unsigned char*>(page.bytes), page.size);
    return {page, *guard};
}

// The guard's handler took the place of the previous action (and nothing
// of this process had installed it earlier).
void expect_guard_handler_installed()
{
    struct sigaction now{};
    ::sigaction(SIGBUS, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction == nullptr || now.sa_sigaction == previous_with_info)
        child_ends(92, "the guard's handler is not installed over the previous action");
}

void wait_for_previous_runs(int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_previous_runs.load() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A fault in the page that nothing covers must reach the previous action,
// which repairs it; the access then completes.
[[noreturn]] void end_by_faulting_in(const mapped_page& page)
{
    g_repair_fd = page.fd;
    g_repair_size = page.size;
    if (::ftruncate(page.fd, 0) != 0)
        child_ends(93, "cannot shrink");
    page.bytes[0] = 7;
    if (g_previous_runs.load() != 1)
        child_ends(94, "the fault did not reach the previous action");
    if (page.bytes[0] != 7)
        child_ends(95, "the access did not complete on the repaired file");
    ::_exit(0);
}

enum class sender { queue_naming_the_page, kill };

struct pass_on_case {
    const char* name;
    previous_kind kind;
    int flags;
    sender how;
    int sends;
    int runs;           // of the previous action
    bool bus_blocked;   // SIGBUS blocked while it ran
    bool dies;          // by SIGBUS, as without the guard
};

// A queued signal carries whatever its sender wrote, an address of ours too.
void queue_naming(const volatile void* address)
{
    siginfo_t info{};
    info.si_signo = SIGBUS;
    info.si_code = SI_QUEUE;
    info.si_addr = const_cast<void*>(address);
    ::syscall(SYS_rt_sigqueueinfo, ::getpid(), SIGBUS, &info);
}

const pass_on_case k_pass_on_cases[] = {
    {"queued_to_a_handler", previous_kind::with_info, 0, sender::queue_naming_the_page, 1, 1, true, false},
    {"killed_to_a_plain_handler_without_defer", previous_kind::plain, SA_NODEFER, sender::kill, 1, 1, false, false},
    {"queued_twice_to_a_one_shot_handler", previous_kind::with_info, static_cast<int>(SA_RESETHAND),
     sender::queue_naming_the_page, 2, 1, true, true},
    {"queued_while_ignored", previous_kind::ignored, 0, sender::queue_naming_the_page, 1, 0, false, false},
    {"killed_with_the_default_action", previous_kind::by_default, 0, sender::kill, 1, 0, false, true},
    // The handler's value decides, whatever the flags say: SA_SIGINFO beside
    // SIG_IGN or SIG_DFL names no function to call.
    {"killed_while_ignored_with_siginfo", previous_kind::ignored, SA_SIGINFO, sender::kill, 1, 0, false,
     false},
    {"killed_with_the_default_action_and_siginfo", previous_kind::by_default, SA_SIGINFO, sender::kill, 1, 0,
     false, true},
};

void PrintTo(const pass_on_case& c, std::ostream* out)
{
    *out << c.name;
}

[[noreturn]] void run_pass_on_child(const pass_on_case& c)
{
    install_previous(c.kind, c.flags);
    const auto [page, guard] = map_guarded_page();
    expect_guard_handler_installed();
    std::memset(const_cast<unsigned char*>(page.bytes), 0x5a, page.size);
    for (int sent = 0; sent < c.sends; ++sent) {
        std::fprintf(stderr, "sent %d, previous ran %d\n", sent, g_previous_runs.load());
        std::fflush(stderr);
        if (c.how == sender::kill) {
            ::kill(::getpid(), SIGBUS);
        } else {
            queue_naming(page.bytes);
        }
        wait_for_previous_runs(std::min(sent + 1, c.runs));
    }
    if (c.dies)
        child_ends(20, "alive after the sends");
    if (g_previous_runs.load() != c.runs)
        child_ends(21, "the previous action ran a wrong number of times");
    if (c.runs > 0 && (g_previous_saw_bus_blocked.load() != c.bus_blocked || !g_previous_saw_mask_applied.load()))
        child_ends(22, "the previous action ran with a wrong signal mask");
    const int expected_code = c.how == sender::kill ? SI_USER : SI_QUEUE;
    if (c.runs > 0 && c.kind == previous_kind::with_info && g_previous_code.load() != expected_code)
        child_ends(23, "the previous action got a wrong si_code");
    if (guard.broken() || page.bytes[0] != 0x5a)
        child_ends(24, "a sent signal replaced live pages");
    // A real fault is still covered.
    if (::ftruncate(page.fd, 0) != 0)
        child_ends(25, "cannot shrink");
    page.bytes[0] = 1;
    if (!guard.broken() || g_previous_runs.load() != c.runs)
        child_ends(26, "a real fault after the sends was not covered");
    ::_exit(0);
}

class SentSigbus : public ::testing::TestWithParam<pass_on_case> {};

TEST_P(SentSigbus, GoesToThePreviousActionAsTheKernelWouldRunItAndTheGuardStays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& c = GetParam();
    if (c.dies) {
        const std::string last = "sent " + std::to_string(c.sends - 1) + ", previous ran " + std::to_string(c.runs);
        EXPECT_EXIT(run_pass_on_child(c), ::testing::KilledBySignal(SIGBUS), last);
    } else {
        EXPECT_EXIT(run_pass_on_child(c), ::testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(PreviousActions, SentSigbus, ::testing::ValuesIn(k_pass_on_cases),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__x86_64__)
constexpr std::uint32_t k_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t k_audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp filter of this test knows x86-64 and AArch64"
#endif

// From now on the kernel refuses every mmap at that address with ENOMEM,
// as it does under strict overcommit when memory runs short.
bool refuse_mappings_at(const volatile void* address)
{
    const auto at = reinterpret_cast<std::uint64_t>(address);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_audit_arch, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(at), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]) + sizeof(std::uint32_t)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(at >> 32), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

[[noreturn]] void run_refused_zeros_child()
{
    // The fault must not repeat for ever: this child ends by the alarm then.
    ::alarm(30);
    install_previous(previous_kind::with_info, 0);
    const auto [page, guard] = map_guarded_page();
    expect_guard_handler_installed();
    if (!refuse_mappings_at(page.bytes))
        child_ends(30, "no seccomp filter");
    end_by_faulting_in(page);
}

TEST(RefusedZeroPages, TheFaultGoesToThePreviousActionInsteadOfRepeating)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_refused_zeros_child(), ::testing::ExitedWithCode(0), "");
}

// A guard that gives up its range must stop covering it: the address is
// then the next mapping's, which may be anything of the process.
struct replaced_range_case {
    const char* name;
    mapped_page (*leave_range)();   // the page now mapped where a guard has moved away from
};

mapped_page assigned_over()
{
    auto first = map_guarded_page();
    auto second = map_guarded_page();
    first.guard = std::move(second.guard);
    return first.page;
}

// A restored block got a new registration of the same range; once the
// block is gone, an unrelated mapping at its address is not ours. Nothing
// when the address was taken before the test could map it (see below).
std::optional<mapped_page> restore_a_block_then_reuse_its_address()
{
    const std::string name = "brumo-test-restored-" + gds_helper::make_uuid_string();
    auto block = gds_helper::shm_block::create(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), name);
    if (!block)
        child_ends(40, "no block");
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        child_ends(41, "cannot shrink the block");
    ::close(fd);
    block->data()[0] = std::byte{1};
    if (!block->broken() || !block->restore())
        child_ends(42, "the block was not restored");
    void* const at = block->data().data();
    *block = gds_helper::shm_block();
    return map_page_at(at);
}

// Between the block's munmap and the mapping at its address, the rest of
// the block's release runs, and the sanitizer runtime may map memory of its
// own there (a new region for the stack traces it records on a free). The
// kernel hands out the highest free address first, which is often the one
// just freed. Another round then finds its traces recorded already, so it
// maps nothing in between; every round checks the whole sequence.
mapped_page restored_block_then_reused()
{
    constexpr int k_rounds = 4;
    for (int round = 0; round < k_rounds; ++round) {
        if (auto page = restore_a_block_then_reuse_its_address())
            return *page;
    }
    child_ends(91, "another mapping took the block's address in every round");
}

const replaced_range_case k_replaced_ranges[] = {
    {"assigned_over", assigned_over},
    {"restored_block_then_reused", restored_block_then_reused},
};

void PrintTo(const replaced_range_case& c, std::ostream* out)
{
    *out << c.name;
}

[[noreturn]] void run_replaced_range_child(const replaced_range_case& c)
{
    install_previous(previous_kind::with_info, 0);
    static_cast<void>(map_guarded_page());   // installs the guard's handler
    expect_guard_handler_installed();
    end_by_faulting_in(c.leave_range());
}

class ReplacedRange : public ::testing::TestWithParam<replaced_range_case> {};

TEST_P(ReplacedRange, IsNoLongerCoveredAndItsFaultGoesToThePreviousAction)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_replaced_range_child(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(MovedGuards, ReplacedRange, ::testing::ValuesIn(k_replaced_ranges),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
