/*
 * Tests that SIGBUS handlers stay chained across the producer's unloading, with one handler set
 * before the producer's (A) and one after it (C). The calls must come in the order install_first,
 * load, install_last, unload, fault_in_own_region. The fault then travels from C through the
 * handler it found to A, which repairs the memory. Handlers take no user argument, so the state is
 * global.
 */
#include "signal_chain.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace e2e {
namespace {

// Signal handlers see only these.
int g_region_file = -1;
// Volatile, so that the store that must fault and the read that checks it are really carried out.
volatile unsigned char* g_region = nullptr;
std::size_t g_region_size = 0;
std::atomic<int> g_repaired{0};
struct sigaction g_found_by_last{};

bool in_region(const void* address)
{
    const auto* byte = static_cast<const volatile unsigned char*>(address);
    return g_region != nullptr && byte >= g_region && byte < g_region + g_region_size;
}

// A: gives its own file its size back, so the access completes on it.
void first_handler(int, siginfo_t* info, void*)
{
    // Returning without a repair would run the same access again and fault forever, so a foreign
    // address or a failed resize ends the process with status 3.
    if (info == nullptr || !in_region(info->si_addr) ||
        ::ftruncate(g_region_file, static_cast<off_t>(g_region_size)) != 0)
        ::_exit(3);
    g_repaired.fetch_add(1);
}

// C: hands every SIGBUS to the handler it found.
void last_handler(int signal, siginfo_t* info, void* context)
{
    // A default, ignored or one-argument handler cannot be called this way; status 4 tells that
    // case from A's 3.
    if ((g_found_by_last.sa_flags & SA_SIGINFO) != 0 && g_found_by_last.sa_sigaction != nullptr)
        g_found_by_last.sa_sigaction(signal, info, context);
    else
        ::_exit(4);
}

// Reads errno, so it must directly follow the failed call. Its constant false lets callers return
// it.
bool report(const char* what)
{
    std::fprintf(stderr, "consumer: signal chain: %s (%s)\n", what, std::strerror(errno));
    return false;
}

} // namespace

bool signal_chain::install_first()
{
    g_region_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    g_region_file = ::memfd_create("consumer-own-region", MFD_CLOEXEC);
    if (g_region_file < 0 || ::ftruncate(g_region_file, static_cast<off_t>(g_region_size)) != 0)
        return report("no memory file");
    // The shared mapping follows the file's size: pages past its end raise SIGBUS, and become
    // usable again once the file grows.
    void* mapped = ::mmap(nullptr, g_region_size, PROT_READ | PROT_WRITE, MAP_SHARED, g_region_file, 0);
    if (mapped == MAP_FAILED)
        return report("no mapping");
    g_region = static_cast<volatile unsigned char*>(mapped);
    struct sigaction first{};
    first.sa_sigaction = first_handler;
    first.sa_flags = SA_SIGINFO;
    sigemptyset(&first.sa_mask);
    return ::sigaction(SIGBUS, &first, nullptr) == 0 || report("sigaction of A");
}

bool signal_chain::install_last()
{
    struct sigaction last{};
    last.sa_sigaction = last_handler;
    last.sa_flags = SA_SIGINFO;
    sigemptyset(&last.sa_mask);
    if (::sigaction(SIGBUS, &last, &g_found_by_last) != 0)
        return report("sigaction of C");
    // Finding A itself means that nothing was installed in between, and the later fault would
    // prove nothing.
    if ((g_found_by_last.sa_flags & SA_SIGINFO) != 0 && g_found_by_last.sa_sigaction == first_handler) {
        std::fprintf(stderr, "consumer: signal chain: the producer installed no handler over A\n");
        return false;
    }
    return true;
}

bool signal_chain::fault_in_own_region()
{
    if (::ftruncate(g_region_file, 0) != 0)
        return report("shrinking the own file");
    // Once A has restored the size, the interrupted store is run again and succeeds.
    g_region[0] = 1;   // past the file's end: SIGBUS
    // Expects exactly one repair. The count is not reset, so a second call in the same process
    // would find 2 and fail.
    if (g_repaired.load() != 1 || g_region[0] != 1) {
        std::fprintf(stderr, "consumer: signal chain: A repaired %d faults\n", g_repaired.load());
        return false;
    }
    return true;
}

} // namespace e2e
