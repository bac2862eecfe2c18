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

#include "gds_helper/held_folder.h"
#include "gds_helper/planted_entry.h"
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

// rename(2) answers these when an entry at the target stopped it: a folder
// in the way of a file, a folder with content, or one it may not replace.
bool is_stopped_by_entry(const std::error_code& ec) noexcept
{
    return ec == std::errc::is_a_directory || ec == std::errc::directory_not_empty || ec == std::errc::file_exists;
}

bool is_planted_entry(const held_folder& folder, const std::string& name)
{
    const auto st = folder.entry_status(name);
    return st && folder.is_planted(*st);
}

} // namespace

std::string next_log_file_name(std::string_view name)
{
    return fmt::format("{}{}{}", name, k_next_infix, make_uuid_string());
}

bool is_refused_by_entry(const std::error_code& ec) noexcept
{
    return is_stopped_by_entry(ec) || ec == std::errc::operation_not_permitted || ec == std::errc::permission_denied ||
           ec == std::errc::device_or_resource_busy || ec == std::errc::not_a_directory;
}

std::error_code place_next_log_file(const held_folder& folder, const std::string& next_name,
                                    const std::string& name)
{
    if (::renameat(folder.fd(), next_name.c_str(), folder.fd(), name.c_str()) == 0)
        return {};
    auto ec = std::error_code(errno, std::generic_category());
    if (is_stopped_by_entry(ec) && is_planted_entry(folder, name)) {
        ec = take_away_planted_entry_at(folder, name);
        if (!ec && ::renameat(folder.fd(), next_name.c_str(), folder.fd(), name.c_str()) != 0)
            ec = std::error_code(errno, std::generic_category());
    }
    if (ec)
        ::unlinkat(folder.fd(), next_name.c_str(), 0);
    return ec;
}

void remove_leftover_next_files(const held_folder& folder, const std::string& name)
{
    // The listing gets a descriptor of its own; the held one stays for the looks.
    const int listed_fd = folder.open_for_reading();
    if (listed_fd < 0)
        return;
    DIR* listing = ::fdopendir(listed_fd);
    if (listing == nullptr) {
        ::close(listed_fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (is_next_name_of(entry->d_name, name))
            remove_if_own_empty_file(folder.fd(), entry->d_name);
    }
    ::closedir(listing);
}

} // namespace gds_helper::log
