#include "gds_helper/whole_file.h"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log_file.h"

namespace gds_helper {

namespace {

// Why the call that failed just now failed: errno is read before anything
// else may change it.
std::string failed(const std::filesystem::path& path, std::string_view what)
{
    const std::error_code cause(errno, std::generic_category());
    return fmt::format("'{}' cannot be {}: {}", path.string(), what, cause.message());
}

} // namespace

std::expected<whole_file_written, std::string> write_whole_file(const std::filesystem::path& path,
                                                               std::span<const std::byte> content)
{
    auto opened = log::log_file::open(path, false, log::log_file::missing_folders::refused);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    auto& file = opened->file;
    // Emptied only now: the descriptor is the regular file the rule let
    // through, never one swapped in at the name since the look.
    if (!file.truncate())
        return std::unexpected(failed(path, "emptied"));
    errno = 0;
    if (!file.write(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()))) {
        if (errno == 0)
            errno = EIO;
        return std::unexpected(failed(path, "written"));
    }
    return whole_file_written{opened->replaced};
}

} // namespace gds_helper
