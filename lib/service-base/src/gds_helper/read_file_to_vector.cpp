/*
 * Loads a file in one go: open it, turn away directories, measure it by seeking to the end, rewind
 * and read. Each step before the read returns its errno on failure, and the file is closed on
 * every path out.
 */
#include "gds_helper/read_file_to_vector.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <sys/stat.h>

namespace gds_helper {

namespace {

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

using file_ptr = std::unique_ptr<std::FILE, file_closer>;

int last_errno_or(int fallback) noexcept
{
    return errno != 0 ? errno : fallback;
}

} // namespace

std::expected<std::vector<std::byte>, int> read_file_to_vector(const std::string& path)
{
    // Cleared so that a value left by an earlier call is not reported; if a failing step sets
    // none, the caller gets EIO.
    errno = 0;
    const file_ptr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::unexpected(last_errno_or(EIO));
    // A directory opens, but its "size" is no byte count.
    struct stat status{};
    if (::fstat(::fileno(file.get()), &status) != 0)
        return std::unexpected(last_errno_or(EIO));
    if (S_ISDIR(status.st_mode))
        return std::unexpected(EISDIR);
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return std::unexpected(last_errno_or(EIO));
    const long size = std::ftell(file.get());
    if (size < 0)
        return std::unexpected(last_errno_or(EIO));
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
        return std::unexpected(last_errno_or(EIO));
    std::vector<std::byte> content(static_cast<std::size_t>(size));
    // Reads at most the measured size, so bytes appended after the measurement are left out.
    const std::size_t read = std::fread(content.data(), 1, content.size(), file.get());
    content.resize(read);
    return content;
}

} // namespace gds_helper
