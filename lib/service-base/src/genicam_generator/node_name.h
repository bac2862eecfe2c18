#pragma once
#include <string>
#include <string_view>

namespace genicam_gen {

// Turns any text (a camera's model or control name, for instance) into a
// valid GenICam node name: a leading non-letter gets a "z" in front and every
// byte outside [A-Za-z0-9_] becomes "_", byte by byte for UTF-8.
std::string to_genicam_node_name(std::string_view text);

} // namespace genicam_gen
