#include "gds_helper/next_log_file.h"

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/planted_entry.h"
#include "gds_helper/unique_fd.h"
#include "gds_helper/uuid.h"

namespace gds_helper::log {

namespace {

constexpr std::string_view k_next_infix = ".next-";

// 8-4-4-4-12 hex digits, as make_uuid_string writes them.
bool is_uuid_text(std::string_view text) noexcept
{
    constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool fits = shape[i] == '-' ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!fits)
            return false;
    }
    return true;
}

bool is_next_name_of(std::string_view name, std::string_view filename) noexcept
{
    if (!name.starts_with(filename))
        return false;
    name.remove_prefix(filename.size());
    if (!name.starts_with(k_next_infix))
        return false;
    name.remove_prefix(k_next_infix.size());
    return is_uuid_text(name);
}

void remove_if_own_empty_file(int folder_fd, const char* name)
{
    struct stat st{};
    if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!is_own_sole_file(st) || st.st_size != 0)
        return;
    // A name is unlinked, never followed: whatever took its place since
    // the look loses only that name.
    ::unlinkat(folder_fd, name, 0);
}

} // namespace

std::filesystem::path next_log_file_path(const std::filesystem::path& path)
{
    return fmt::format("{}{}{}", path.string(), k_next_infix, make_uuid_string());
}

std::error_code place_next_log_file(const std::filesystem::path& next_path, const std::filesystem::path& path)
{
    if (::rename(next_path.c_str(), path.c_str()) == 0)
        return {};
    auto ec = take_away_planted_entry(path);
    if (!ec && ::rename(next_path.c_str(), path.c_str()) != 0)
        ec = std::error_code(errno, std::generic_category());
    if (ec)
        ::unlink(next_path.c_str());
    return ec;
}

void remove_leftover_next_files(const std::filesystem::path& path)
{
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const unique_fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd)
        return;
    // The listing gets a descriptor of its own; folder_fd stays for the looks.
    const int listed_fd = ::fcntl(folder_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (listed_fd < 0)
        return;
    DIR* listing = ::fdopendir(listed_fd);
    if (listing == nullptr) {
        ::close(listed_fd);
        return;
    }
    const std::string filename = path.filename().string();
    while (const dirent* entry = ::readdir(listing)) {
        if (is_next_name_of(entry->d_name, filename))
            remove_if_own_empty_file(folder_fd.get(), entry->d_name);
    }
    ::closedir(listing);
}

} // namespace gds_helper::log
