#include "gds_helper/entry_trust.h"

#include <unistd.h>

namespace gds_helper {

bool is_trusted_owner(uid_t owner, uid_t folder_owner) noexcept
{
    return owner == ::geteuid() || owner == 0 || owner == folder_owner;
}

} // namespace gds_helper
