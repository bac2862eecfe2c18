/*
 * Turns a millisecond time-out into an absolute nanosecond deadline and builds the abort error for
 * waits ended by a parent.
 */
#include "gentl_producer/event_wait.h"

#include <limits>

namespace GenTL::Producer {
namespace {

constexpr std::int64_t k_nanoseconds_per_millisecond = 1'000'000;

} // namespace

std::optional<std::int64_t> event_deadline(std::int64_t now_ns, std::uint64_t timeout_ms)
{
    if (timeout_ms == GENTL_INFINITE)
        return std::nullopt;
    // With a negative reading the subtraction below would overflow.
    if (now_ns < 0)
        return std::nullopt;
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now_ns);
    if (timeout_ms > room / k_nanoseconds_per_millisecond)
        return std::nullopt;
    // A reading of 500 with a time-out of 3 ms gives 3000500.
    return now_ns + static_cast<std::int64_t>(timeout_ms) * k_nanoseconds_per_millisecond;
}

Error event_closed_by_parent()
{
    return {GC_ERR_ABORT, "Event closed by parent."};
}

} // namespace GenTL::Producer
