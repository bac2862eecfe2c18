#include "gds_gentl_producer/producer_device_base.h"

#include <system_error>

#include <fmt/format.h>

namespace gds_producer {

std::string producer_device_base::debug_document_file_name(std::string_view name)
{
    std::string safe(name);
    for (auto& c : safe) {
        if (c == '/' || c == '\0')
            c = '_';
    }
    if (safe == "." || safe == "..")
        safe.insert(safe.begin(), '_');
    return fmt::format("{}.xml", safe);
}

std::optional<std::filesystem::path>
producer_device_base::write_debug_document(const gds_helper::property_store_ro& settings, std::string_view name)
{
    const auto file_name = debug_document_file_name(name);
    std::string directory;
    if (!settings.get_string("debug_directory", directory))
        return std::filesystem::path(directory) / file_name;
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    if (ec)
        return std::nullopt;
    return current / file_name;
}

} // namespace gds_producer
