#pragma once
// One category logger of a deliverable's log set-up. Plain constant data.
#include <cstdint>
#include <string_view>

namespace gds_shared {

struct service_logger_entry {
    std::string_view logger_name;   // spdlog logger name; empty for the default logger
    std::string_view level_key;     // settings key holding the logger's level
    std::uint32_t logger_id;        // slot in the process-wide logger table
    std::uint32_t default_level;    // spdlog level 0-6 when the key is absent; 7 keeps the table default
};

} // namespace gds_shared
