/*
 * Compiles a formula text into a postfix program. compile_formula counts the tokens to size the
 * program, then formula_parser descends from the conditional through the binary levels to the
 * factor and emits each operator after its operands, so 1+2*3 becomes 1 2 3 * +. The parser looks
 * at one token, m_current, and a step that succeeds leaves it on the first token it did not use.
 * Names go through the caller's lookup and end as a variable, a literal or a copied sub-program. A
 * text that merely ends early may still compile; a failure is logged and returned as an error.
 */
#include "genicam_parser/math_parser/formula_compiler.h"

#include <bit>
#include <cstdint>
#include <new>
#include <source_location>

#include "genicam_parser/log_sink.h"
#include "genicam_parser/math_parser/formula_functions.h"
#include "genicam_parser/math_parser/formula_tokenizer.h"

namespace math_parser {
namespace {

constexpr double k_pi = 3.141592653589793;
constexpr double k_e = 2.718281828459045;
// Bounds the untrusted text quoted in a log line.
constexpr std::size_t k_max_logged_view = 256;

constexpr std::string_view k_invalid_token = "Invalid token found.";
constexpr std::string_view k_unknown_name = "Failed to map a variable name to a identifier_id";
constexpr std::string_view k_unknown_function = "Failed to map a function identifier to a actual function.";
constexpr std::string_view k_store_failed = "Failed to add token to output.";
constexpr std::string_view k_no_argument_end = "Failed to find closing ')' or ','";
constexpr std::string_view k_no_colon = "expected colon for tri-nary operator.";
constexpr std::string_view k_no_close_paren = "Failed to find a ')'.";
constexpr std::string_view k_nothing_after_prefix = "Failed to find token after unary operator.";
constexpr std::string_view k_no_factor = "Failed to find terminal symbol for factor.";
constexpr std::string_view k_too_deep = "Formula nests too deeply.";

enum class identifier_result { appended, unknown, not_stored };

// The payload is an address in the running process, so a compiled program cannot be saved or
// handed to another process.
std::uint64_t function_address(unary_function fn) noexcept
{
    return reinterpret_cast<std::uintptr_t>(fn);
}

std::uint64_t function_address(binary_function fn) noexcept
{
    return reinterpret_cast<std::uintptr_t>(fn);
}

instruction literal(tValue value) noexcept
{
    return {value.is_integer() ? instruction_kind::integer_literal : instruction_kind::double_literal,
            value.payload()};
}

// Both failures, the length limit and lack of memory, come back as false, which keeps bad_alloc
// out of the noexcept emit().
bool store(compiled_formula_data& program, instruction ins) noexcept
{
    if (program.size() >= max_formula_instructions)
        return false;
    try {
        program.push_back(ins);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool store(compiled_formula_data& program, std::span<const instruction> sub_program) noexcept
{
    // Subtracting avoids an overflow in the sum but relies on the program being within the limit
    // already, which both overloads preserve.
    if (sub_program.size() > max_formula_instructions - program.size())
        return false;
    try {
        program.append(sub_program);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Resolves a name in a fixed order: a nonzero variable id wins, then a sub-formula, then the
// constant. A lookup that answers with a constant therefore has to leave the id 0 and the
// sub-formula null.
identifier_result append_identifier(token_state_container& state, std::string_view name)
{
    auto answer = state.lookup ? state.lookup(name) : std::nullopt;
    if (!answer) {
        GenICam::impl::log_if_enabled(GenICam::impl::log_error, std::source_location::current(),
                                      "Failed to map variable '{}' to either a constant or a pValue.", name);
        return identifier_result::unknown;
    }
    bool stored = false;
    if (answer->variable_id != 0) {
        stored = store(state.program, {instruction_kind::variable, answer->variable_id});
    } else if (answer->sub_formula != nullptr) {
        // An empty sub-formula appends nothing, so it names no value.
        if (answer->sub_formula->empty())
            return identifier_result::unknown;
        // Copied in place, so the finished program never refers to another.
        stored = store(state.program, answer->sub_formula->instructions());
    } else {
        stored = store(state.program, literal(answer->constant));
    }
    return stored ? identifier_result::appended : identifier_result::not_stored;
}

// Parse outcome of one grammar step. `end_empty` is reaching the end of the
// text before the step emitted anything: an operator or call whose operand
// ends so is left out, the rest of the program stands.
enum class outcome { stopped, end, end_empty, failed };

// Precedence of a binary operator: a higher number binds tighter, and equal numbers group from the
// left. An operator added here needs its function in binary_operator as well, or the program would
// carry a null address.
int level_of(op_code op) noexcept
{
    switch (op) {
    case op_code::equal:
    case op_code::not_equal:
    case op_code::less:
    case op_code::less_equal:
    case op_code::greater:
    case op_code::greater_equal:
    case op_code::logical_and:
    case op_code::logical_or:
        return 2;
    case op_code::bit_and:
    case op_code::bit_or:
    case op_code::bit_xor:
    case op_code::shift_left:
    case op_code::shift_right:
        return 3;
    case op_code::plus:
    case op_code::minus:
        return 4;
    case op_code::multiply:
    case op_code::divide:
    case op_code::remainder:
    case op_code::power:
        return 5;
    case op_code::complement:
        break;
    }
    return 0;                                   // prefix only
}

// The null result for complement is never emitted: binary_level asks only for operators whose
// level is 2 to 5, and complement has 0.
binary_function binary_operator(op_code op) noexcept
{
    switch (op) {
    case op_code::equal: return ops::equal;
    case op_code::not_equal: return ops::not_equal;
    case op_code::less: return ops::less;
    case op_code::less_equal: return ops::less_equal;
    case op_code::greater: return ops::greater;
    case op_code::greater_equal: return ops::greater_equal;
    case op_code::logical_and: return ops::logical_and;
    case op_code::logical_or: return ops::logical_or;
    case op_code::bit_and: return ops::bit_and;
    case op_code::bit_or: return ops::bit_or;
    case op_code::bit_xor: return ops::bit_xor;
    case op_code::shift_left: return ops::shift_left;
    case op_code::shift_right: return ops::shift_right;
    case op_code::plus: return ops::add;
    case op_code::minus: return ops::subtract;
    case op_code::multiply: return ops::multiply;
    case op_code::divide: return ops::divide;
    case op_code::remainder: return ops::remainder;
    case op_code::power: return ops::power;
    case op_code::complement: break;
    }
    return nullptr;
}

// Counts the instructions a text can produce, so the program is allocated once.
std::size_t count_tokens(std::string_view text) noexcept
{
    formula_tokenizer tokenizer(text);
    std::size_t count = 0;
    for (auto tok = tokenizer.next(); tok.kind != token_kind::end && tok.kind != token_kind::invalid;
         tok = tokenizer.next()) {
        // These four yield no instruction, while '?' is counted for its select: (1+2)*X gives 5.
        // The number only sizes the program, since a prefix plus is counted but emits nothing, and
        // a sub-formula behind a name may add more.
        if (tok.kind != token_kind::open_paren && tok.kind != token_kind::close_paren &&
            tok.kind != token_kind::colon && tok.kind != token_kind::comma)
            ++count;
    }
    return count;
}

// Recursive descent over the five binary levels and the factor. Recursion is
// bounded by max_formula_nesting, counted once per parenthesis, function
// argument, then-part and prefix operator that nests inside another.
class formula_parser {
public:
    formula_parser(std::string_view text, token_state_container& state) noexcept
        : m_tokenizer(text), m_state(state)
    {}

    // Loads the first token, which expression() expects to find in m_current, so it has to run
    // before any other step.
    outcome parse()
    {
        advance();
        return expression();
    }

    std::string_view message() const noexcept { return m_message; }
    std::string_view failed_at() const noexcept { return m_failed_at; }

private:
    class depth_guard {
    public:
        // Counts on entry and uncounts on every way out, failures included. The outermost
        // expression is depth 1, and a depth equal to max_formula_nesting still passes.
        explicit depth_guard(int& depth) noexcept : m_depth(++depth) {}
        ~depth_guard() { --m_depth; }
        depth_guard(const depth_guard&) = delete;
        depth_guard& operator=(const depth_guard&) = delete;
        bool too_deep() const noexcept { return m_depth > max_formula_nesting; }
    private:
        int& m_depth;
    };

    void advance() noexcept { m_current = m_tokenizer.next(); }

    // Quotes the text from the current token on; the other overload is for a caller that can point
    // at the culprit itself, such as a name. Both keep only views, so the formula text has to stay
    // alive until the failure is reported.
    outcome fail(std::string_view message) noexcept
    {
        return fail(message, m_tokenizer.rest_from(m_current.offset));
    }

    outcome fail(std::string_view message, std::string_view at) noexcept
    {
        m_message = message;
        m_failed_at = at;
        return outcome::failed;
    }

    // Compares with the program size at which the step began, so the caller learns whether an
    // operand exists at all.
    outcome end_since(std::size_t start) const noexcept
    {
        return m_state.program.size() > start ? outcome::end : outcome::end_empty;
    }

    // After an operand: the end of the text, a token that may continue the
    // expression, or a character that starts no token.
    outcome after_operand(std::size_t start) noexcept
    {
        if (m_current.kind == token_kind::end)
            return end_since(start);
        if (m_current.kind == token_kind::invalid)
            return fail(k_invalid_token);
        return outcome::stopped;
    }

    outcome emit(instruction ins) noexcept
    {
        return store(m_state.program, ins) ? outcome::stopped : fail(k_store_failed);
    }

    // Level 1: c ? a : b, right-associative. A chain of conditionals in the
    // else-parts ("c1 ? a1 : c2 ? a2 : e") is read in a loop, not by
    // recursion, since documents map long value lists that way; the selects
    // of the outer conditionals follow the innermost one.
    outcome expression()
    {
        depth_guard guard(m_depth);
        if (guard.too_deep())
            return fail(k_too_deep);
        // For c1 ? a1 : c2 ? a2 : e the loop emits c1 a1 c2 a2 e, then two selects follow. The
        // first takes c2 a2 e, the second takes c1 a1 and that result.
        std::size_t pending_selects = 0;
        auto result = outcome::stopped;
        for (;;) {
            const auto start = m_state.program.size();
            result = binary_level(2);
            if (result != outcome::stopped || m_current.kind != token_kind::question)
                break;
            advance();
            // The then-part recurses, so a conditional inside it consumes its own ':' before this
            // one is looked for.
            const auto then_part = expression();
            if (then_part == outcome::failed)
                return then_part;
            // For 1 ? 2 the program stays 1 2; selects already pending from outer conditionals of
            // the chain are still emitted below.
            if (then_part != outcome::stopped) {
                result = end_since(start);      // no ':' before the end: no select of its own
                break;
            }
            if (m_current.kind != token_kind::colon)
                return fail(k_no_colon);
            advance();
            ++pending_selects;
        }
        if (result == outcome::failed)
            return result;
        // Emitted even when the text ends right after ':'; evaluation then
        // finds too few values.
        for (; pending_selects > 0; --pending_selects) {
            if (emit({instruction_kind::select, 0}) == outcome::failed)
                return outcome::failed;
            // Keeps the result true to its meaning: end_empty is for a step that emitted nothing,
            // and a select was just emitted.
            if (result == outcome::end_empty)
                result = outcome::end;
        }
        return result;
    }

    // Levels 2 to 5, each grouped from the left.
    outcome binary_level(int level)
    {
        const auto start = m_state.program.size();
        auto operand = [&] { return level == 5 ? factor() : binary_level(level + 1); };
        auto result = operand();
        for (;;) {
            if (result == outcome::failed)
                return result;
            if (result != outcome::stopped)
                return end_since(start);
            // Looping here groups equal levels from the left: 10-4-3 becomes 10 4 - 3 - and gives
            // 3. An operator of another level stays in m_current for the caller.
            if (m_current.kind != token_kind::op || level_of(m_current.op) != level)
                return outcome::stopped;
            const auto op = m_current.op;
            advance();
            result = operand();
            if (result == outcome::failed)
                return result;
            if (result == outcome::end_empty)
                return end_since(start);        // "2*": the operator is left out
            // Also emitted when the right operand reached the end of the text but produced a
            // value: in 1+2* the '*' is dropped, the '+' stays, and the program is 1 2 +. The top
            // of the loop then returns.
            if (emit({instruction_kind::binary_function, function_address(binary_operator(op))}) ==
                outcome::failed)
                return outcome::failed;
        }
    }

    outcome factor()
    {
        const auto start = m_state.program.size();
        switch (m_current.kind) {
        case token_kind::end:
            return outcome::end_empty;
        case token_kind::invalid:
            return fail(k_invalid_token);
        case token_kind::number:
            if (emit(literal(m_current.number)) == outcome::failed)
                return outcome::failed;
            advance();
            return after_operand(start);
        case token_kind::name:
            return name(start);
        case token_kind::function:
            return function_call(start);
        case token_kind::open_paren:
            return parenthesised(start);
        case token_kind::op:
            if (m_current.op == op_code::minus || m_current.op == op_code::plus ||
                m_current.op == op_code::complement)
                return prefixed();
            break;
        default:
            break;
        }
        // A copy of the tokenizer peeks past the current token, so the parser's own position
        // stays; only the choice of message depends on it.
        auto lookahead = m_tokenizer;
        if (lookahead.next().kind == token_kind::end)
            return fail(k_nothing_after_prefix);
        return fail(k_no_factor);
    }

    outcome name(std::size_t start)
    {
        const auto text = m_current.text;
        // The constants win over any variable of the same name.
        if (text == "PI" || text == "E") {
            if (emit(literal(tValue(text == "PI" ? k_pi : k_e))) == outcome::failed)
                return outcome::failed;
        } else {
            switch (append_identifier(m_state, text)) {
            case identifier_result::appended:
                break;
            case identifier_result::unknown:
                return fail(k_unknown_name, text);
            case identifier_result::not_stored:
                return fail(k_store_failed, text);
            }
        }
        advance();
        return after_operand(start);
    }

    outcome function_call(std::size_t start)
    {
        // The function token has to cover its opening parenthesis, because the first argument is
        // read right after it. An empty argument list fails, since expression() finds no factor at
        // the ')'.
        const auto name = m_current.text;
        advance();
        int arguments = 0;
        for (;;) {
            const auto result = expression();
            if (result == outcome::failed)
                return result;
            if (result != outcome::stopped)
                return end_since(start);        // "SIN(1": the call is left out
            ++arguments;
            if (m_current.kind == token_kind::close_paren)
                break;
            if (m_current.kind != token_kind::comma)
                return fail(k_no_argument_end);
            advance();
        }
        instruction ins{};
        // The argument count picks the table, so one name may exist with one and with two
        // arguments. Other counts leave the payload 0, which no function address has, and are
        // reported as an unknown function.
        if (arguments == 1) {
            if (auto fn = find_unary_function(name))
                ins = {instruction_kind::unary_function, function_address(fn)};
        } else if (arguments == 2) {
            if (auto fn = find_binary_function(name))
                ins = {instruction_kind::binary_function, function_address(fn)};
        }
        if (ins.payload == 0)
            return fail(k_unknown_function, name);
        if (emit(ins) == outcome::failed)
            return outcome::failed;
        advance();
        return after_operand(start);
    }

    outcome parenthesised(std::size_t start)
    {
        advance();
        const auto result = expression();
        if (result == outcome::failed)
            return result;
        // Stricter than a call: SIN(1 compiles without the call, while (1 fails here. Parentheses
        // emit nothing themselves; the grouping survives in the order of the instructions.
        if (result != outcome::stopped || m_current.kind != token_kind::close_paren)
            return fail(k_no_close_paren);
        advance();
        return after_operand(start);
    }

    outcome prefixed()
    {
        depth_guard guard(m_depth);
        if (guard.too_deep())
            return fail(k_too_deep);
        const auto op = m_current.op;
        advance();
        // Unlike a binary operator, a prefix without an operand is an error: 2* compiles as 2, but
        // 2*- fails.
        if (m_current.kind == token_kind::end || m_current.kind == token_kind::invalid)
            return fail(k_nothing_after_prefix);
        // Reads a factor and not a binary level, so a prefix binds tighter than every binary
        // operator: -2+3 becomes 2 negate 3 +.
        const auto result = factor();
        // With end_empty there is no value to act on, as in -SIN( at the end of a text. A prefix
        // plus emits nothing: +5 is just 5.
        if (result == outcome::failed || result == outcome::end_empty || op == op_code::plus)
            return result;
        const auto fn = op == op_code::minus ? ops::negate : ops::complement;
        if (emit({instruction_kind::unary_function, function_address(fn)}) == outcome::failed)
            return outcome::failed;
        return result;
    }

    formula_tokenizer m_tokenizer;
    token_state_container& m_state;
    token m_current;
    int m_depth = 0;
    std::string_view m_message;
    std::string_view m_failed_at;
};

// Every compile failure ends in the same error code, so only the log line carries the reason.
GenICam::expected<compiled_formula_data> compile_failure(std::string_view message, std::string_view at)
{
    if (at.size() > k_max_logged_view)
        at = at.substr(0, k_max_logged_view);
    GenICam::impl::log_if_enabled(GenICam::impl::log_error, std::source_location::current(),
                                  "km_parse_tree failed with result={}. Last token view: '{}'.", message, at);
    return GenICam::make_unexpected(GenICam::error::formula_parse_failed);
}

} // namespace

// False covers an unknown name as well as a program that could not take the instructions.
bool add_identifier_token(token_state_container& state, std::string_view name)
{
    return append_identifier(state, name) == identifier_result::appended;
}

GenICam::expected<compiled_formula_data> compile_formula(std::string_view text, const lookup_variable_id& lookup)
{
    compiled_formula_data program;
    const auto count = count_tokens(text);
    // Refused before reserve, so that a long text cannot make it allocate beyond the limit. Prefix
    // plus signs count here too, although they emit nothing.
    if (count > max_formula_instructions)
        return compile_failure(k_store_failed, text);
    try {
        program.reserve(count);
    } catch (const std::bad_alloc&) {
        return compile_failure(k_store_failed, text);
    }
    token_state_container state{program, lookup};
    formula_parser parser(text, state);
    // Any other outcome yields a program, so an empty text compiles to an empty one, which
    // append_identifier later refuses as a sub-formula.
    if (parser.parse() == outcome::failed)
        return compile_failure(parser.message(), parser.failed_at());
    return program;
}

} // namespace math_parser
