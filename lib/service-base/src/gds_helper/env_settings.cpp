/*
 * Fills a writable property store from environment variables and JSON files, each source writing
 * over the keys that earlier ones set. The environment path applies the debug variables first and
 * then the file named by the prop-init variable. The setup-file path lists one directory, sorts
 * the matching names and loads them in that order. Both hand every JSON file to the same loader,
 * passing the caller's remedy text along. Absent variables, directories or module paths leave the
 * store untouched.
 */
#include "gds_helper/env_settings.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "gds_helper/json_property_loader.h"
#include "gds_helper/path_keys.h"
#include "gds_helper/process_helpers.h"
#include "gds_helper/property_store_env.h"

namespace gds_helper {

namespace {

constexpr std::int64_t k_min_debug_level = 0;
constexpr std::int64_t k_max_debug_level = 6;

bool is_setup_file(const std::filesystem::directory_entry& entry, std::string_view prefix)
{
    std::error_code ec;
    // A listing without a type, or a link, is asked again with links followed.
    auto type = entry.symlink_status(ec).type();
    if (ec || type == std::filesystem::file_type::none || type == std::filesystem::file_type::symlink)
        type = entry.status(ec).type();
    if (ec || type != std::filesystem::file_type::regular)
        return false;
    // The prefix test has no separator after it: for the name "cam", both "cam_setup.json" and
    // "cam_setup_2.json" match, while "cam_setup.json.bak" fails on its extension.
    const auto& path = entry.path();
    return path.extension() == ".json" && path.filename().string().starts_with(prefix);
}

} // namespace

void apply_debug_env(property_store_rw& target, std::string_view infix)
{
    const property_store_env env;
    std::int64_t level = 0;
    // The whole value must be a level: 4294967299 is out of range, not 3.
    if (!env.get_int64(fmt::format("BRUMO_GENTL_{}_DEBUG", infix), level) && level >= k_min_debug_level &&
        level <= k_max_debug_level)
        target.set_int64("log_level", level);

    std::string file;
    // The getters return something false on success, so the negation means the variable was read.
    // One value goes to both log keys.
    if (!env.get_string(fmt::format("BRUMO_GENTL_{}_DEBUG_FILE", infix), file)) {
        target.set_string(k_cti_log_file_key, file);
        target.set_string(k_service_log_file_key, file);
    }
}

std::filesystem::path get_prop_init_path(std::string_view infix)
{
    auto text = gds_helper::get_env(fmt::format("BRUMO_GENTL_{}_PROP_INIT", infix));
    if (!text)
        return {};
    return std::filesystem::path(std::move(*text));
}

void load_env_settings(property_store_rw& target, const gds_shared::service_instance_description& description,
                       std::string_view paths_remedy)
{
    apply_debug_env(target, description.env_infix);
    const auto prop_init = get_prop_init_path(description.env_infix);
    // Runs after the debug variables, so a log_level in the file replaces the one from the
    // environment.
    if (!prop_init.empty())
        load_property_store_from_json_file(target, prop_init, paths_remedy);
}

std::string producer_paths_remedy(std::string_view infix)
{
    return fmt::format("Give the log file in BRUMO_GENTL_{0}_DEBUG_FILE, or the paths in a BRUMO_GENTL_{0}_PROP_INIT "
                       "file of this process's own user or of root's that neither its group nor others may write.",
                       infix);
}

std::filesystem::path get_cache_dir(std::string_view name)
{
    return std::filesystem::path(fmt::format("/var/cache/{}", name));
}

void load_setup_files(property_store_rw& target, const std::filesystem::path& directory, std::string_view name,
                      std::string_view paths_remedy)
{
    std::error_code ec;
    // With the error code overload a missing or unreadable directory gives false instead of
    // throwing, so having no setup directory is no error.
    if (directory.empty() || !std::filesystem::is_directory(directory, ec))
        return;
    const std::string prefix = fmt::format("{}_setup", name);

    std::vector<std::filesystem::path> files;
    std::filesystem::directory_iterator it(directory, std::filesystem::directory_options::skip_permission_denied, ec);
    // A failed increment sets ec and ends the loop without throwing; the names gathered until then
    // are still loaded.
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (is_setup_file(*it, prefix))
            files.push_back(it->path());
    }
    // Directory order is unspecified, so sorting is what makes precedence repeatable. The
    // comparison is textual: "cam_setup10.json" loads before "cam_setup2.json", whose values then
    // win.
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
        load_property_store_from_json_file(target, file, paths_remedy);
}

void load_setup_files_next_to_module(property_store_rw& target, std::string_view name,
                                     std::string_view paths_remedy)
{
    const auto module = gds_helper::get_module_path();
    if (module.empty())
        return;
    load_setup_files(target, module.parent_path(), name, paths_remedy);
}

} // namespace gds_helper
