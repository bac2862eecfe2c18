/*
 * Exercises the process-wide log sink through its two replaceable parts, a print function and a
 * level filter. A log call asks the filter first, formats its arguments only if the level passes,
 * and then hands the text to the print function. The tests watch this from outside: capture_print
 * stores what arrives in g_captured, and the formatter of counted raises g_format_count.
 */
#include <source_location>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_parser/log_sink.h"

namespace {

struct captured_line {
    std::source_location location;
    int level;
    std::string text;
};

std::vector<captured_line> g_captured;
int g_format_count = 0;

void capture_print(std::source_location location, int level, const std::string& text)
{
    g_captured.push_back({location, level, text});
}

bool refuse_all(int)
{
    return false;
}

bool only_level_3(int level)
{
    return level == 3;
}

// Counts how often the library formats it, to prove disabled levels cost nothing.
struct counted {
    int value;
};

} // namespace

template <>
struct fmt::formatter<counted> : fmt::formatter<int> {
    auto format(const counted& c, fmt::format_context& ctx) const
    {
        ++g_format_count;
        // Parsing of the format specification is inherited from the int formatter, so counted{7}
        // prints as 7.
        return fmt::formatter<int>::format(c.value, ctx);
    }
};

namespace {

// The sink is process-wide; each test starts from and returns to the default.
class LogSink : public ::testing::Test {
protected:
    void SetUp() override
    {
        GenICam::set_log_sink(nullptr, nullptr);
        g_captured.clear();
        g_format_count = 0;
    }
    void TearDown() override { GenICam::set_log_sink(nullptr, nullptr); }
};

TEST_F(LogSink, DefaultThresholdEnablesErrorsAndWarningsOnly)
{
    // Lower numbers are more severe: with no filter installed, 1 and 2 pass and 3 is dropped.
    EXPECT_TRUE(GenICam::impl::is_log_enabled(1));
    EXPECT_TRUE(GenICam::impl::is_log_enabled(2));
    EXPECT_FALSE(GenICam::impl::is_log_enabled(3));
}

TEST_F(LogSink, DefaultPrintWritesTextAndThreeLineFeedsToStdout)
{
    testing::internal::CaptureStdout();
    GenICam::impl::log_if_enabled(1, std::source_location::current(), "Node ('{}'). broken", "X");
    GenICam::impl::log_if_enabled(3, std::source_location::current(), "suppressed {}", counted{1});
    const auto out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "Node ('X'). broken\n\n\n");
    EXPECT_EQ(g_format_count, 0);
}

TEST_F(LogSink, FilterThatRefusesEverythingPreventsFormattingAndPrinting)
{
    GenICam::set_log_sink(&capture_print, &refuse_all);

    GenICam::impl::log_if_enabled(1, std::source_location::current(), "value {}", counted{7});

    EXPECT_EQ(g_format_count, 0);
    EXPECT_TRUE(g_captured.empty());
}

TEST_F(LogSink, InstalledFilterReplacesTheThreshold)
{
    GenICam::set_log_sink(&capture_print, &only_level_3);

    // The filter alone decides now: level 1, which the default threshold passes, is refused, and
    // level 3, which it drops, gets through.
    EXPECT_FALSE(GenICam::impl::is_log_enabled(1));
    EXPECT_TRUE(GenICam::impl::is_log_enabled(3));
    GenICam::impl::log_if_enabled(3, std::source_location::current(), "value {}", counted{7});

    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0].level, 3);
    EXPECT_EQ(g_captured[0].text, "value 7");
    EXPECT_EQ(g_format_count, 1);
}

TEST_F(LogSink, NullPrintFunctionRestoresDefaultButKeepsFilter)
{
    GenICam::set_log_sink(&capture_print, &only_level_3);
    // Only the print function goes back to the default. Level 1 is still refused below, although
    // the default threshold would pass it.
    GenICam::set_log_sink(nullptr, &only_level_3);

    testing::internal::CaptureStdout();
    GenICam::impl::log_if_enabled(1, std::source_location::current(), "refused by filter");
    GenICam::impl::log_if_enabled(3, std::source_location::current(), "passed");
    const auto out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "passed\n\n\n");
    EXPECT_TRUE(g_captured.empty());
}

TEST_F(LogSink, LogMessageDoesNotTestTheLevel)
{
    GenICam::set_log_sink(&capture_print, &refuse_all);

    // Level 5 arrives although refuse_all is installed, so a caller that wants filtering must use
    // log_if_enabled or ask is_log_enabled first.
    GenICam::impl::log_message(5, "direct", std::source_location::current());

    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0].level, 5);
    EXPECT_EQ(g_captured[0].text, "direct");
}

TEST_F(LogSink, PrintFunctionReceivesTheLogSite)
{
    // A null filter leaves the default threshold in force, under which the level 2 used below
    // passes.
    GenICam::set_log_sink(&capture_print, nullptr);

    // Taken once into a variable, because a second call to current() would report a different
    // line.
    const auto site = std::source_location::current();
    GenICam::impl::log_if_enabled(2, site, "here");

    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_STREQ(g_captured[0].location.file_name(), site.file_name());
    EXPECT_STREQ(g_captured[0].location.function_name(), site.function_name());
    EXPECT_EQ(g_captured[0].location.line(), site.line());
}

} // namespace
