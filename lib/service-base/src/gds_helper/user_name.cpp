#include "gds_helper/user_name.h"

#include <vector>

#include <pwd.h>

#include "gds_helper/log_escape.h"

namespace gds_helper::log {

std::string user_name(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::to_string(uid);
    return escaped(found->pw_name);
}

} // namespace gds_helper::log
