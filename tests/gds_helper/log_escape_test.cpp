/*
 * Checks the log escaping against a table of inputs and exact outputs: control characters and
 * Unicode marks that break lines or reorder text become visible escapes, while other bytes, even
 * malformed UTF-8, come through unchanged.
 */
#include "gds_helper/log_escape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct escape_case {
    const char* name;
    // A std::string rather than a pointer, so that a row can hold a NUL by giving its length.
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
        {"right-to-left override", "cam\xe2\x80\xae" "3pm.exe", "cam\\u202e3pm.exe"},
        {"every embedding and override",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"every isolate", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u2066\\u2067\\u2068\\u2069"},
        {"line and paragraph separator", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c",
         "a\\u2028b\\u2029c"},
        {"neighbours stay: U+2027 and U+202F", "\xe2\x80\xa7\xe2\x80\xaf",
         "\xe2\x80\xa7\xe2\x80\xaf"},
        {"neighbours stay: U+2065 and U+206A", "\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x81\xa5\xe2\x81\xaa"},
        {"truncated override at the end", "a\xe2\x80", "a\xe2\x80"},
        {"lone lead byte of a separator at the end", "a\xe2", "a\xe2"},
        {"override's lead bytes before other text", "\xe2\x80" "b\xae", "\xe2\x80" "b\xae"},
        {"lead bytes of an isolate before a line feed", "\xe2\x81\n\xa6",
         "\xe2\x81\\n\xa6"},
        {"continuation byte without its lead", "a\x80\xae", "a\x80\xae"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, as the loop goes on to the remaining rows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gds_helper::log::escaped(c.text), c.logged);
    }
}

} // namespace
