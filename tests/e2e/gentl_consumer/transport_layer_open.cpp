/*
 * Calls TLOpen until it succeeds, fails for a reason other than a timed-out connect, or the
 * deadline has passed. Access denied alone does not settle the reason, so the producer's
 * last-error text does. The deadline is looked at only after an attempt, so at least one is made.
 */
#include "transport_layer_open.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace e2e {
namespace {

// The producer names the cause of a failed connect in brackets.
bool connect_timed_out(const gentl_functions& api)
{
    std::array<char, 1024> text{};
    std::size_t size = text.size();
    GenTL::GC_ERROR last = 0;
    if (api.GCGetLastError(&last, text.data(), &size) != GenTL::GC_ERR_SUCCESS)
        return false;
    // Both brackets belong to the search text, so the same words elsewhere in the message do not
    // count.
    static const std::string cause = "(" + std::generic_category().message(ETIMEDOUT) + ")";
    if (std::string(text.data()).find(cause) == std::string::npos)
        return false;
    std::fprintf(stderr, "consumer: TLOpen: %d (%s); trying again\n", last, text.data());
    return true;
}

} // namespace

GenTL::GC_ERROR open_transport_layer(const gentl_functions& api, void** system)
{
    const auto deadline = std::chrono::steady_clock::now() + k_open_patience;
    for (;;) {
        const auto r = api.TLOpen(system);
        if (r != GenTL::GC_ERR_ACCESS_DENIED || std::chrono::steady_clock::now() >= deadline)
            return r;
        if (!connect_timed_out(api))
            return r;
    }
}

} // namespace e2e
