#pragma once
// Small process-level helpers: environment, process id and the file of the
// running module. Thread-safe as far as the C library calls they wrap are.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace gds_helper {

// Value of an environment variable; no value when it is not set (a set but
// empty variable gives an empty string) or when the process runs with raised
// privileges (set-user-id, set-group-id or file capabilities).
std::optional<std::string> get_env(const char* name);
std::optional<std::string> get_env(const std::string& name);
std::optional<std::string> get_env(std::string_view name);

pid_t get_process_id() noexcept;

// File of the program or shared library that contains this code; empty when
// the dynamic loader cannot tell.
std::filesystem::path get_module_path();

} // namespace gds_helper
