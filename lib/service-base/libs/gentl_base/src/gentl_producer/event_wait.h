#pragma once
// What the events' blocking waits share: the deadline of a GenTL time-out and
// the answer of a wait its parent ended.
#include <cstdint>
#include <optional>

#include "gentl_producer/gentl_error.h"

namespace GenTL::Producer {

// The deadline of a time-out in milliseconds, on the clock `now_ns` was read
// from (nanoseconds); none (wait without limit) for the infinite time-out and
// for one whose deadline does not fit in signed 64-bit nanoseconds. Checked
// before multiplying, so no arithmetic overflows.
std::optional<std::int64_t> event_deadline(std::int64_t now_ns, std::uint64_t timeout_ms);

Error event_closed_by_parent();

} // namespace GenTL::Producer
