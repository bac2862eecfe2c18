/*
 * Loops over write(2) until the text is out or an error other than EINTR ends it.
 */
#include "gds_helper/standard_error.h"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace gds_helper::log {

void say_on_standard_error(std::string_view text) noexcept
{
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        // After 4 of 10 bytes, 6 remain.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace gds_helper::log
