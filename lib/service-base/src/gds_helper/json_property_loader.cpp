#include "gds_helper/json_property_loader.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "gds_helper/entry_trust.h"
#include "gds_helper/held_lines.h"
#include "gds_helper/impl/json_file.h"
#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/user_name.h"

namespace gds_helper {

namespace {

using json = nlohmann::json;

bool is_skipped_key(const std::string& key)
{
    return key.empty() || key.front() == '_' || key.front() == '$';
}

// True when the value was written into the target.
bool copy_scalar(property_store_rw& target, const std::string& key, const json& value)
{
    switch (value.type()) {
    case json::value_t::number_integer:
        return !target.set_int64(key, value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return !target.set_int64(key, static_cast<std::int64_t>(value.get<std::uint64_t>()));
    case json::value_t::number_float:
        return !target.set_double(key, value.get<double>());
    case json::value_t::string:
        return !target.set_string(key, value.get_ref<const std::string&>());
    case json::value_t::boolean:
        return !target.set_int64(key, value.get<bool>() ? 1 : 0);
    default:
        return false;
    }
}

bool is_path_key(std::string_view key)
{
    return std::ranges::find(k_path_keys, key) != k_path_keys.end();
}

// Said before the loggers exist: held for them, and said on standard error
// whatever the level when they are set up (a start that ends before then
// says it there too: held_lines.h), as the log of a default start shows no
// warning.
void warn_left_out(const std::filesystem::path& file, const struct stat& read, const std::vector<std::string>& keys,
                   std::string_view remedy)
{
    log::log_or_hold_told(
        spdlog::level::warn, log::k_category_default,
        fmt::format("'{}' is a file of user {} with mode {:04o}: its paths are not used ({}), as only a file of "
                    "root's or of this process's own user that neither its group nor others may write names "
                    "paths. {}",
                    file.string(), log::user_text(read.st_uid), read.st_mode & 07777, fmt::join(keys, ", "),
                    remedy));
}

} // namespace

bool load_property_store_from_json_file(property_store_rw& target, const std::filesystem::path& file,
                                        std::string_view paths_remedy)
{
    std::size_t copied = 0;
    try {
        struct stat read{};
        const auto text = impl::read_json_file_text(file, &read);
        if (!text)
            return false;
        const json document = impl::parse_json_text(*text);
        const bool names_paths = may_name_paths(read);
        std::vector<std::string> left_out;
        // items() gives object members by name, array elements by decimal
        // index and a scalar root under the empty key.
        for (const auto& item : document.items()) {
            const std::string key = item.key();
            if (is_skipped_key(key))
                continue;
            if (!names_paths && is_path_key(key)) {
                left_out.push_back(key);
                continue;
            }
            if (copy_scalar(target, key, item.value()))
                ++copied;
        }
        if (!left_out.empty())
            warn_left_out(file, read, left_out, paths_remedy);
    } catch (const std::exception& e) {
        // Read before the loggers exist, as the prop-init files are: held for them.
        log::log_or_hold(spdlog::level::warn, log::k_category_default,
                         fmt::format("Failed to open file '{}' due to {}.", file.string(), log::escaped(e.what())));
    } catch (...) {
    }
    return copied > 0;
}

} // namespace gds_helper
