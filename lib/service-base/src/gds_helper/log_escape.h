#pragma once
// Texts that come from a client, a camera or a file are logged through
// escaped(): a line feed in an announced name must not start a forged log
// line, control bytes must not reach a terminal showing the log, and a
// layout control must not make a viewer show the line reordered.
#include <string>
#include <string_view>

namespace gds_helper::log {

// The text with every control character written as an escape: line feed,
// carriage return and tab as "\n", "\r" and "\t", other bytes below 0x20
// and 0x7f as "\xNN", the C1 controls of UTF-8 (U+0080..U+009F) as "\u00NN",
// Unicode's layout controls (the line and paragraph separators U+2028 and
// U+2029, the embeddings and overrides U+202A..U+202E, the isolates
// U+2066..U+2069) as "\uNNNN", and the backslash itself as "\\", so that an
// escape in the input cannot pose as one made here. Everything else, UTF-8
// included, stays as it is; a truncated or malformed sequence stays raw.
std::string escaped(std::string_view text);

} // namespace gds_helper::log
