#include "gds_helper/impl/json_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/regular_file.h"
#include "gds_helper/unique_fd.h"

namespace gds_helper::impl {

namespace {

[[noreturn]] void throw_too_large()
{
    throw std::length_error("file is larger than 16 MiB");
}

// Line and column of the byte the parser stopped at (counted from 1, as the
// library counts them); a fault at the end of the text sits past its last byte.
std::string syntax_error_text(const std::string& text, std::size_t byte)
{
    const std::size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
    const auto before = std::string_view(text).substr(0, end);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto line_start = before.rfind('\n');
    const std::size_t column = end - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fmt::format("a JSON syntax error at line {}, column {}", line, column);
}

} // namespace

std::optional<std::string> read_json_file_text(const std::filesystem::path& file)
{
    if (auto refused = refuse_unless_regular(file); !refused.empty())
        throw std::runtime_error(refused);
    // O_NONBLOCK: a FIFO swapped in after the look above must not block the open.
    const unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    if (auto refused = refuse_unless_regular(fd.get(), file); !refused.empty())
        throw std::runtime_error(refused);

    return read_json_text(fd.get());
}

std::string read_json_text(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > k_max_json_file_size)
        throw_too_large();

    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::system_category(), "Failed to read file");
        }
        if (got == 0)
            return text;
        if (static_cast<std::size_t>(got) > k_max_json_file_size - text.size())
            throw_too_large();
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

nlohmann::json parse_json_text(const std::string& text)
{
    // The callback sees every object and array as it starts, at the depth of
    // its parent (the root at 0), so the parse stops at the first level too many.
    const auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && static_cast<std::size_t>(depth) >= k_max_json_depth)
            throw std::length_error(fmt::format("nested deeper than {} levels", k_max_json_depth));
        return true;
    };
    try {
        return nlohmann::json::parse(text, limit_depth, /*allow_exceptions=*/true, /*ignore_comments=*/true);
    } catch (const nlohmann::json::parse_error& e) {
        // The library's own message quotes the text it last read.
        throw std::runtime_error(syntax_error_text(text, e.byte));
    } catch (const nlohmann::json::exception&) {
        // A number too large for any JSON number type; the message quotes it.
        throw std::runtime_error("a JSON number out of range");
    }
}

std::size_t json_depth(const nlohmann::json& value)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, above] = pending.back();
        pending.pop_back();
        if (!current->is_structured())
            continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& child : *current)
            pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

} // namespace gds_helper::impl
