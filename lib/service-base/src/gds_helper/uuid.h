#pragma once
#include <string>

namespace gds_helper {

// A new random UUID in its 36-character text form (8-4-4-4-12 hex digits).
// Names of shared objects carry one so that they never collide.
std::string make_uuid_string();

} // namespace gds_helper
