/*
 * Formats a random 16-byte libuuid id as text, without the terminating NUL.
 */
#include "gds_helper/uuid.h"

#include <uuid/uuid.h>

namespace gds_helper {

std::string make_uuid_string()
{
    uuid_t id;
    uuid_generate_random(id);
    char text[37] = {};
    uuid_unparse(id, text);
    return std::string(text, 36);
}

} // namespace gds_helper
