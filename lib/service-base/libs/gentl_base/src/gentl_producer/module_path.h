#pragma once
// The producer library's own file, for the transport-layer information.
#include <filesystem>

namespace GenTL::Producer {

// As the dynamic loader reports it for an address inside the library; empty
// when the loader cannot tell.
std::filesystem::path get_module_path();

} // namespace GenTL::Producer
