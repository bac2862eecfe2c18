#include "genicam_parser/log_sink.h"

#include <atomic>
#include <cstdio>

namespace GenICam {
namespace {

// Written once by the host before other threads start; atomics only so that a
// late install cannot tear a pointer under a concurrent reader.
std::atomic<log_print_fn> g_print{&impl::default_log_print};
std::atomic<log_filter_fn> g_filter{nullptr};
constexpr int k_level_threshold = 2;

} // namespace

void set_log_sink(log_print_fn print, log_filter_fn filter) noexcept
{
    g_filter.store(filter, std::memory_order_relaxed);
    g_print.store(print != nullptr ? print : &impl::default_log_print, std::memory_order_relaxed);
}

namespace impl {

bool is_log_enabled(int level) noexcept
{
    if (auto filter = g_filter.load(std::memory_order_relaxed); filter != nullptr)
        return filter(level);
    return k_level_threshold >= level;
}

void log_message(int level, const std::string& text, std::source_location location)
{
    g_print.load(std::memory_order_relaxed)(location, level, text);
}

void default_log_print(std::source_location, int, const std::string& text)
{
    // The library's documented fallback before a host sink exists: the text,
    // then a line that puts() ends with its own feed, three feeds in all.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs("\n\n\n", stdout);
}

} // namespace impl
} // namespace GenICam
