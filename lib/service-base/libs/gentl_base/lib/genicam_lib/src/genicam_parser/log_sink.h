#pragma once
// The library's one process-wide diagnostics sink, so that it depends on no
// logging framework. The host installs its print function and level filter
// once at start-up, before other threads use the library; afterwards the sink
// is only read, from any thread. Levels: 1 error, 2 warning (lower = more severe).
#include <source_location>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace GenICam {

using log_print_fn = void (*)(std::source_location location, int level, const std::string& text);
using log_filter_fn = bool (*)(int level);

// A null print function installs the default one; the filter is kept as given
// (null means "compare with the library's threshold").
void set_log_sink(log_print_fn print, log_filter_fn filter) noexcept;

namespace impl {

inline constexpr int log_error = 1;
inline constexpr int log_warning = 2;

bool is_log_enabled(int level) noexcept;

// Hands the text to the installed print function; does not test the level.
void log_message(int level, const std::string& text, std::source_location location);

// The fallback until a host installs its sink: the text and three line feeds
// on standard output.
void default_log_print(std::source_location location, int level, const std::string& text);

// Untrusted text quoted in a message is cut to this many bytes, so that a
// hostile document cannot make one line, or one line per item, huge.
inline constexpr std::size_t max_quoted_text = 256;

inline std::string_view quoted_excerpt(std::string_view text) noexcept
{
    return text.substr(0, max_quoted_text);
}

// Every log site goes through here: the text is formatted only when the level
// is enabled. Pass std::source_location::current() so the sink sees the site.
template <class... Args>
void log_if_enabled(int level, std::source_location location, fmt::format_string<Args...> format, Args&&... args)
{
    if (!is_log_enabled(level))
        return;
    log_message(level, fmt::format(format, std::forward<Args>(args)...), location);
}

} // namespace impl
} // namespace GenICam
