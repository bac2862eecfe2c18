#pragma once
// Splits a formula text into tokens, one at a time. Holds a view of the text;
// not thread-safe (one tokenizer per compilation).
#include <cstddef>
#include <string_view>

#include "genicam_parser/math_parser/tvalue.h"

namespace math_parser {

enum class token_kind {
    end,            // nothing but white space left
    invalid,        // a character that starts no token
    number,
    name,
    function,       // a name directly followed by "(" (blanks allowed between)
    open_paren,
    close_paren,
    question,
    colon,
    comma,
    op,
};

enum class op_code {
    power,          // **
    shift_right,    // >>
    shift_left,     // <<
    greater_equal,  // >=
    less_equal,     // <=
    not_equal,      // <>
    logical_and,    // &&
    logical_or,     // ||
    greater,        // >
    less,           // <
    equal,          // =
    remainder,      // %
    multiply,       // *
    divide,         // /
    plus,           // +
    minus,          // -
    bit_and,        // &
    bit_or,         // |
    bit_xor,        // ^
    complement,     // ~
};

struct token {
    token_kind kind = token_kind::end;
    op_code op = op_code::plus;         // for token_kind::op
    std::string_view text;              // the token; a function's name without "("
    std::size_t offset = 0;             // where the token starts in the formula
    tValue number;                      // for token_kind::number
};

class formula_tokenizer {
public:
    explicit formula_tokenizer(std::string_view text) noexcept : m_text(text) {}

    token next() noexcept;
    // The formula from `offset` to its end.
    std::string_view rest_from(std::size_t offset) const noexcept { return m_text.substr(offset); }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace math_parser
