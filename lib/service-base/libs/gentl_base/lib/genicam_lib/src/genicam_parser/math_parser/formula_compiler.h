#pragma once
// Compiles a formula text once into a postfix program. Names are resolved at
// compile time through the caller's lookup, so a program holds only literals,
// functions and numeric variable ids. Formula texts come from cameras: the
// nesting depth and the program size are bounded, and a text beyond either
// bound fails like any other malformed formula.
// Not thread-safe per compilation; separate compilations may run in parallel.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/math_parser/compiled_formula_data.h"
#include "genicam_parser/math_parser/tvalue.h"

namespace math_parser {

// The first non-empty one of variable_id and sub_formula decides; when both
// are empty the constant is meant.
struct lookup_answer {
    std::uint64_t variable_id = 0;
    const compiled_formula_data* sub_formula = nullptr;
    tValue constant;
};

// No answer: the name is unknown.
using lookup_variable_id = std::function<std::optional<lookup_answer>(std::string_view name)>;

struct token_state_container {
    compiled_formula_data& program;
    const lookup_variable_id& lookup;
};

// Real formulas nest a handful of levels; the bounds keep hostile texts from
// exhausting the stack or, through sub-formulas that each double the one
// before, the memory. Nesting counts parentheses, function arguments,
// then-parts and prefix operators; chains of ?: in else-parts do not nest.
inline constexpr int max_formula_nesting = 64;
inline constexpr std::size_t max_formula_instructions = 65536;

// Appends the instructions of a name the lookup knows: a variable, the copy
// of a sub-formula or a constant. True when something was appended; an
// unknown name is logged.
bool add_identifier_token(token_state_container& state, std::string_view name);

// 0x80000103 when the text does not compile; the reason is logged.
GenICam::expected<compiled_formula_data> compile_formula(std::string_view text, const lookup_variable_id& lookup);

} // namespace math_parser
