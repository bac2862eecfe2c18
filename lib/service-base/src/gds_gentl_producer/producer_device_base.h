#pragma once
// The device side of the service-backed producer. So far it holds the
// placement of the module documents that the Store*GenICamDocument commands
// of the system, interface and device documents write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gds_helper/property_store_ro.h"

namespace gds_producer {

class producer_device_base {
public:
    // The file for the document `name`: "{name}.xml" in the directory of the
    // setting "debug_directory" (an empty value: relative to the working
    // directory), else in the current directory; nothing when that cannot be
    // determined. Never throws. The name stays inside the directory: "/" and
    // NUL become "_", and "." or ".." gets a leading "_".
    static std::optional<std::filesystem::path> write_debug_document(const gds_helper::property_store_ro& settings,
                                                                     std::string_view name);

    // The name as it appears in the file name.
    static std::string debug_document_file_name(std::string_view name);
};

} // namespace gds_producer
