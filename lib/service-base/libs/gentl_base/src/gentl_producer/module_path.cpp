#include "gentl_producer/module_path.h"

#include "gds_helper/process_helpers.h"

namespace GenTL::Producer {

// The helper asks the loader about an address of its own; it is linked into
// the same library, so the answer names the producer file.
std::filesystem::path get_module_path()
{
    return gds_helper::get_module_path();
}

} // namespace GenTL::Producer
