#include "gds_helper/log_escape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct escape_case {
    const char* name;
    std::string text;
    std::string logged;
};

TEST(LogEscape, WritesEveryControlCharacterAsAnEscapeAndKeepsTheRest)
{
    const escape_case cases[] = {
        {"plain text", "camera-1 (USB)", "camera-1 (USB)"},
        {"line feed cannot start a line", "a\n[error] forged", "a\\n[error] forged"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
        {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"backslash doubles", "C:\\x1b", "C:\\\\x1b"},
        {"UTF-8 stays", "Kamera \xc3\xa4\xe2\x82\xac", "Kamera \xc3\xa4\xe2\x82\xac"},
        {"C1 control in UTF-8", "a\xc2\x9b" "b", "a\\u009bb"},
        {"lone lead byte at the end", "a\xc2", "a\xc2"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gds_helper::log::escaped(c.text), c.logged);
    }
}

} // namespace
