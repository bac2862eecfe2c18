/*
 * Cuts a formula text into tokens, one for each call of next(). A call skips blanks, then tries
 * two-character operators, one-character tokens, numbers and names, in that order, and moves the
 * position past what it found. At the end of the text it returns an end token, and for a character
 * that fits nowhere an invalid one.
 */
#include "genicam_parser/math_parser/formula_tokenizer.h"

#include <array>

#include "genicam_parser/math_parser/char_class.h"
#include "genicam_parser/math_parser/number_parser.h"

namespace math_parser {
namespace {

// The dot counts as part of a name, so "Gain.Max" is one token. Digits count too, but next() tests
// for a leading digit first, so a name cannot start with one.
bool is_identifier_char(char c) noexcept
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}

struct spelled_op {
    std::string_view text;
    token_kind kind;
    op_code op;
};

// Two-character operators are tried before the one-character tokens.
constexpr std::array<spelled_op, 8> k_two_char = {{
    {"**", token_kind::op, op_code::power},
    {">>", token_kind::op, op_code::shift_right},
    {"<<", token_kind::op, op_code::shift_left},
    {">=", token_kind::op, op_code::greater_equal},
    {"<=", token_kind::op, op_code::less_equal},
    {"<>", token_kind::op, op_code::not_equal},
    {"&&", token_kind::op, op_code::logical_and},
    {"||", token_kind::op, op_code::logical_or},
}};

// For parentheses, "?", ":" and "," the op_code is only a filler; look at kind before using op.
// "+" and "-" get the same token as prefix and as binary operators.
constexpr std::array<spelled_op, 17> k_one_char = {{
    {"(", token_kind::open_paren, op_code::plus},
    {")", token_kind::close_paren, op_code::plus},
    {">", token_kind::op, op_code::greater},
    {"<", token_kind::op, op_code::less},
    {"=", token_kind::op, op_code::equal},
    {"%", token_kind::op, op_code::remainder},
    {"*", token_kind::op, op_code::multiply},
    {"/", token_kind::op, op_code::divide},
    {"+", token_kind::op, op_code::plus},
    {"-", token_kind::op, op_code::minus},
    {"&", token_kind::op, op_code::bit_and},
    {"|", token_kind::op, op_code::bit_or},
    {"^", token_kind::op, op_code::bit_xor},
    {"~", token_kind::op, op_code::complement},
    {"?", token_kind::question, op_code::plus},
    {":", token_kind::colon, op_code::plus},
    {",", token_kind::comma, op_code::plus},
}};

} // namespace

token formula_tokenizer::next() noexcept
{
    while (m_pos < m_text.size() && is_blank(m_text[m_pos]))
        ++m_pos;
    token tok;
    tok.offset = m_pos;
    const auto rest = m_text.substr(m_pos);
    if (rest.empty())
        return tok;                                         // end

    // Longest match first; otherwise ">=" would be split into ">" and "=".
    for (const auto& op : k_two_char) {
        if (rest.starts_with(op.text)) {
            m_pos += 2;
            tok.kind = op.kind;
            tok.op = op.op;
            tok.text = rest.substr(0, 2);
            return tok;
        }
    }
    for (const auto& op : k_one_char) {
        if (rest.front() == op.text.front()) {
            m_pos += 1;
            tok.kind = op.kind;
            tok.op = op.op;
            tok.text = rest.substr(0, 1);
            return tok;
        }
    }
    if (is_digit(rest.front())) {
        // A length of 0 means no number could be read; the text then ends up as invalid and is not
        // tried as a name.
        if (const auto length = parse_number(rest, tok.number); length != 0) {
            m_pos += length;
            tok.kind = token_kind::number;
            tok.text = rest.substr(0, length);
            return tok;
        }
    } else if (is_identifier_char(rest.front())) {
        std::size_t length = 1;
        while (length < rest.size() && is_identifier_char(rest[length]))
            ++length;
        tok.text = rest.substr(0, length);
        auto after = length;
        while (after < rest.size() && is_blank(rest[after]))
            ++after;
        // The opening parenthesis is consumed with the function name, so no open_paren token
        // follows. For "SIN (x" length is 3 and after is 4, the position moves by 5 to "x", and
        // the text is just "SIN".
        if (after < rest.size() && rest[after] == '(') {
            tok.kind = token_kind::function;
            m_pos += after + 1;
        } else {
            tok.kind = token_kind::name;
            m_pos += length;
        }
        return tok;
    }
    // The position stays put, so another call returns the same invalid token; a caller looping
    // until the end must stop here.
    tok.kind = token_kind::invalid;
    tok.text = rest.substr(0, 1);
    return tok;
}

} // namespace math_parser
