#pragma once
// Settings sources that fill a writable store before a deliverable starts
// working: the debug environment variables, the JSON file named by the
// prop-init variable, and JSON setup files in a directory. Later writes win,
// so the order of calls decides precedence. Called on the main thread during
// start-up.
#include <filesystem>
#include <string>
#include <string_view>

#include "gds_helper/property_store_rw.h"
#include "gds_shared/service_instance_description.h"

namespace gds_helper {

// "BRUMO_GENTL_{infix}_DEBUG" 0-6 -> "log_level"; "BRUMO_GENTL_{infix}_DEBUG_FILE"
// (also empty) -> "cti_log_file" and "service_log_file". Anything else is
// ignored silently.
void apply_debug_env(property_store_rw& target, std::string_view infix);

// "BRUMO_GENTL_{infix}_PROP_INIT" as a path; empty when not set.
std::filesystem::path get_prop_init_path(std::string_view infix);

// The debug variables, then the prop-init file (which therefore wins).
// `paths_remedy` as for load_property_store_from_json_file.
void load_env_settings(property_store_rw& target, const gds_shared::service_instance_description& description,
                       std::string_view paths_remedy);

// How a producer, which has no command line, takes a path that a prop-init
// file may not give it: the debug-file variable, or a prop-init file it may
// take paths from.
std::string producer_paths_remedy(std::string_view infix);

// "/var/cache/{name}".
std::filesystem::path get_cache_dir(std::string_view name);

// Regular files (links followed) in the directory named "{name}_setup*.json",
// loaded in ascending name order.
void load_setup_files(property_store_rw& target, const std::filesystem::path& directory, std::string_view name,
                      std::string_view paths_remedy);

// load_setup_files with the directory of the running program or library.
void load_setup_files_next_to_module(property_store_rw& target, std::string_view name,
                                     std::string_view paths_remedy);

} // namespace gds_helper
