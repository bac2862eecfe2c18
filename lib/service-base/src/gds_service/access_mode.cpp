/*
 * Maps access modes to fixed text.
 */
#include "gds_service/access_mode.h"

namespace gds_service {

std::string_view access_mode_name(access_mode mode) noexcept
{
    switch (mode) {
    case access_mode::none:
        return "none";
    case access_mode::read:
        return "read";
    case access_mode::write:
        return "write";
    case access_mode::write_exclusive:
        return "write_exclusive";
    }
    // Reached when no case matches, for example with 4 cast to access_mode.
    return {};
}

} // namespace gds_service
