// The producer's one system factory, built while the library loads, before
// a consumer can call any export; it registers itself with the C API and
// lives until the process ends.
#include "v4l2drv_gentl_producer/system_factory.h"

namespace {

v4l2drv::gentl::system_factory g_system_factory;

} // namespace
