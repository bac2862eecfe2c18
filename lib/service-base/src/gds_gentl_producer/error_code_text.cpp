/*
 * Formats an error code as log text; a zero value is written out like any other.
 */
#include "gds_gentl_producer/error_code_text.h"

#include <fmt/format.h>

namespace gds_producer {

std::string error_code_text(const std::error_code& ec)
{
    return fmt::format("\"{}\" ({},{})", ec.message(), ec.category().name(), ec.value());
}

} // namespace gds_producer
