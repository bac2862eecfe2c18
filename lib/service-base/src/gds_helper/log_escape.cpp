#include "gds_helper/log_escape.h"

#include <fmt/format.h>

namespace gds_helper::log {

namespace {

bool is_c1_lead(std::string_view text, std::size_t at) noexcept
{
    if (static_cast<unsigned char>(text[at]) != 0xc2 || at + 1 >= text.size())
        return false;
    const auto next = static_cast<unsigned char>(text[at + 1]);
    return next >= 0x80 && next <= 0x9f;
}

} // namespace

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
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
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at + 1]));
            ++at;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace gds_helper::log
