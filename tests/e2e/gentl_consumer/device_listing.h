#pragma once
// The devices a consumer can open, as a user looks for their camera: every
// interface's devices with the id to open them by, their model and serial
// number, one line each on standard output.
#include "gentl_library.h"

namespace e2e {

// 0 when every interface was listed (also when no device is there); 1 with
// the failed call on stderr.
int list_devices(const gentl_functions& api);

} // namespace e2e
