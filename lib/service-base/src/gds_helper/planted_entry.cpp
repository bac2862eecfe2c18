#include "gds_helper/planted_entry.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/uuid.h"

namespace gds_helper {

std::optional<uid_t> foreign_owner_of(const std::filesystem::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid())
        return std::nullopt;
    return st.st_uid;
}

std::error_code remove_planted_entry(const std::filesystem::path& path, uid_t owner)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
    int result = 0;
    if (!S_ISDIR(st.st_mode)) {
        result = ::unlink(path.c_str());
    } else if (::rmdir(path.c_str()) != 0) {
        // Its content is another user's: moved aside whole, never walked.
        const auto aside = fmt::format("{}.planted-{}", path.string(), gds_helper::make_uuid_string());
        result = ::rename(path.c_str(), aside.c_str());
    }
    if (result != 0 && errno != ENOENT) {
        const std::error_code ec(errno, std::generic_category());
        BRUMO_LOG(spdlog::level::err, log::k_category_default,
                  "'{}' belongs to user {}, not to this service, and cannot be removed: {}", path.string(), owner,
                  ec.message());
        return ec;
    }
    BRUMO_LOG(spdlog::level::warn, log::k_category_default,
              "'{}' belonged to user {}, not to this service: removed and replaced.", path.string(), owner);
    return {};
}

} // namespace gds_helper
