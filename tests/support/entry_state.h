#pragma once
// What stands at a path, links not followed: the entry's inode, owner, mode
// and size, with a regular file's bytes. Tests of writes that must leave
// another user's entry alone compare it before and after.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

namespace test_support {

struct entry_state {
    ino_t inode;
    uid_t owner;
    mode_t mode;
    off_t size;
    std::string content;
    bool operator==(const entry_state&) const = default;
};

inline void PrintTo(const entry_state& entry, std::ostream* os)
{
    *os << fmt::format("inode {} of user {}, mode {:o}, {} bytes", entry.inode, entry.owner, entry.mode, entry.size);
}

// Nothing where no entry stands at the path.
inline std::optional<entry_state> state_of(const std::filesystem::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    std::string content;
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    return entry_state{st.st_ino, st.st_uid, st.st_mode, st.st_size, std::move(content)};
}

} // namespace test_support
