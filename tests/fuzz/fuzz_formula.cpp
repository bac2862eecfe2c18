// Coverage-guided fuzz target of the formula compiler and evaluator: formula
// texts come from camera documents, so any byte sequence must compile to a
// program or a parse error, and any program must evaluate to a value or an
// error code, without crashing, overflowing the stack or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/math_parser/formula_compiler.h"
#include "genicam_parser/math_parser/formula_evaluator.h"
#include "genicam_parser/math_parser/number_parser.h"

namespace {

using math_parser::lookup_answer;
using math_parser::tValue;

void drop_log(std::source_location, int, const std::string&) {}

// Messages are still formatted, so the formatting of hostile texts is covered.
bool log_everything(int)
{
    return true;
}

GenICam::expected<tValue> value_of(std::uint64_t id)
{
    switch (id) {
    case 1000: return tValue(std::int64_t{-9223372036854775807 - 1});
    case 1001: return tValue(std::int64_t{0});
    case 1002: return tValue(-0.0);
    case 1003: return GenICam::make_unexpected(GenICam::error::access_denied);
    case 512: return tValue(std::int64_t{-1});
    default: return GenICam::make_unexpected(GenICam::error::formula_parse_failed);
    }
}

struct names {
    math_parser::compiled_formula_data sub;

    names()
    {
        GenICam::set_log_sink(&drop_log, &log_everything);
        if (auto compiled = math_parser::compile_formula("X/Y+TO", lookup()))
            sub = std::move(*compiled);
    }

    math_parser::lookup_variable_id lookup() const
    {
        return [this](std::string_view name) -> std::optional<lookup_answer> {
            if (name == "X")
                return lookup_answer{1000, nullptr, {}};
            if (name == "Y")
                return lookup_answer{1001, nullptr, {}};
            if (name == "Z")
                return lookup_answer{1002, nullptr, {}};
            if (name == "BAD")
                return lookup_answer{1003, nullptr, {}};
            if (name == "TO" || name == "FROM")
                return lookup_answer{512, nullptr, {}};
            if (name == "C")
                return lookup_answer{0, nullptr, tValue(std::int64_t{7})};
            if (name == "F")
                return lookup_answer{0, nullptr, tValue(1e308)};
            if (name == "S" && !sub.empty())
                return lookup_answer{0, &sub, {}};
            return std::nullopt;
        };
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const names known;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    tValue number;
    (void)math_parser::parse_number(text, number);

    auto program = math_parser::compile_formula(text, known.lookup());
    if (!program)
        return 0;
    (void)math_parser::evaluate_formula(*program, value_of);
    return 0;
}
