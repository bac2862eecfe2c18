#include "gds_helper/json_property_loader.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gds_helper/entry_trust.h"
#include "gds_helper/held_lines.h"
#include "gds_helper/impl/json_file.h"
#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"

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

} // namespace

bool load_property_store_from_json_file(property_store_rw& target, const std::filesystem::path& file)
{
    std::size_t copied = 0;
    try {
        uid_t owner = 0;
        const auto text = impl::read_json_file_text(file, &owner);
        if (!text)
            return false;
        const json document = impl::parse_json_text(*text);
        // A path in the file is its owner's choice: the value keeps who that
        // is, for the walk to it (held_folder::open's as_text_of).
        const std::optional<text_source> source =
            is_trusted_user(owner) ? std::nullopt : std::optional(text_source{owner, file});
        // items() gives object members by name, array elements by decimal
        // index and a scalar root under the empty key.
        for (const auto& item : document.items()) {
            const std::string key = item.key();
            if (is_skipped_key(key) || !copy_scalar(target, key, item.value()))
                continue;
            if (source && item.value().is_string() && !target.set_text_source(key, *source)) {
                target.erase(key);
                continue;
            }
            ++copied;
        }
    } catch (const std::exception& e) {
        // Read before the loggers exist, as the prop-init files are: held for them.
        log::log_or_hold(spdlog::level::warn, log::k_category_default,
                         fmt::format("Failed to open file '{}' due to {}.", file.string(), log::escaped(e.what())));
    } catch (...) {
    }
    return copied > 0;
}

} // namespace gds_helper
