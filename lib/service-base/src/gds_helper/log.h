#pragma once
// The one way library code logs: the level test comes first, so a disabled
// message is never formatted. The log site's file, line and function travel
// with the message.
#include <spdlog/spdlog.h>

#include "gds_helper/logger_table.h"

// BRUMO_LOG(spdlog::level::<trace, debug, info, warn, err or critical>,
//           category, fmt format string, args...)
#define BRUMO_LOG(lvl, category, ...)                                                                       \
    do {                                                                                                   \
        if (::spdlog::logger* brumo_log_target_ = ::gds_helper::log::logger_for_level((lvl), (category)))  \
            brumo_log_target_->log(                                                                        \
                ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)},              \
                (lvl), __VA_ARGS__);                                                                       \
    } while (false)
