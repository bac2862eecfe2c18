#pragma once
// TLOpen as the consumer calls it. The producer gives the service 1 s to
// greet a new connection; on a loaded machine a service may take longer,
// and the TLOpen then fails with -1005, its last-error text naming the
// time-out. Such a TLOpen is tried again, each time said on standard error,
// until k_open_patience has passed; any other failure, and a time-out past
// that, is the answer.
#include <chrono>

#include "gentl_library.h"

namespace e2e {

inline constexpr std::chrono::seconds k_open_patience{20};

GenTL::GC_ERROR open_transport_layer(const gentl_functions& api, void** system);

} // namespace e2e
