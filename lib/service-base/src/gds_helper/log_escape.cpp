/*
 * Makes text fit for a log line in one pass over its bytes: single control bytes are tested first,
 * then the two- and three-byte UTF-8 controls, and whatever matches neither is copied unchanged.
 */
#include "gds_helper/log_escape.h"

#include <cstdint>

#include <fmt/format.h>

namespace gds_helper::log {

namespace {

// Plain char may be signed, and then 0xc2 would compare as a negative number. The caller keeps
// `at` below the size.
unsigned char byte_at(std::string_view text, std::size_t at) noexcept
{
    return static_cast<unsigned char>(text[at]);
}

bool is_c1_lead(std::string_view text, std::size_t at) noexcept
{
    if (byte_at(text, at) != 0xc2 || at + 1 >= text.size())
        return false;
    const auto next = byte_at(text, at + 1);
    return next >= 0x80 && next <= 0x9f;
}

// The code point of the layout control whose three-byte UTF-8 sequence starts
// at `at`, or 0: U+2028..U+202E (E2 80 A8..AE) and U+2066..U+2069
// (E2 81 A6..A9). A truncated or different sequence is no layout control.
char32_t layout_control_at(std::string_view text, std::size_t at) noexcept
{
    if (byte_at(text, at) != 0xe2 || at + 2 >= text.size())
        return 0;
    const auto second = byte_at(text, at + 1);
    const auto third = byte_at(text, at + 2);
    const bool line_and_embedding = second == 0x80 && third >= 0xa8 && third <= 0xae;
    const bool isolate = second == 0x81 && third >= 0xa6 && third <= 0xa9;
    if (!line_and_embedding && !isolate)
        return 0;
    // The lead byte E2 contributes 0x2000: E2 80 AE gives 0x2000 + 0 + 0x2e = U+202E, E2 81 A6
    // gives 0x2000 + 0x40 + 0x26 = U+2066.
    return 0x2000 + ((second & 0x3fU) << 6U) + (third & 0x3fU);
}

} // namespace

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = byte_at(text, at);
        switch (byte) {
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (is_c1_lead(text, at)) {
            out += fmt::format("\\u{:04x}", byte_at(text, at + 1));
            // Steps over the second byte, which would otherwise follow its own escape raw.
            ++at;
        } else if (const auto control = layout_control_at(text, at); control != 0) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(control));
            at += 2;
        } else {
            // Continuation bytes (0x80 to 0xbf) match no test above, so other multi-byte
            // characters pass through whole.
            out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace gds_helper::log
