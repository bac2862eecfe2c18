#pragma once
// The settings keys whose value names a file or folder for the process to
// write. The prop-init loader takes them only from a file whose paths the
// process may take (json_property_loader.h), and every reader of such a
// path reads it under one of these names: a new path key is a new name in
// k_path_keys, which the loader then judges like the others.
#include <array>
#include <string_view>

namespace gds_helper {

inline constexpr std::string_view k_service_log_file_key = "service_log_file";
inline constexpr std::string_view k_cti_log_file_key = "cti_log_file";
inline constexpr std::string_view k_debug_directory_key = "debug_directory";

inline constexpr std::array<std::string_view, 3> k_path_keys{k_service_log_file_key, k_cti_log_file_key,
                                                             k_debug_directory_key};

} // namespace gds_helper
