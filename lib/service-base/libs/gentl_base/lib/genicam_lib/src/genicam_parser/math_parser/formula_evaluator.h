#pragma once
// Runs a compiled formula on a value stack. Every instruction runs: both
// branches of ?: and both operands of && and || are always computed.
// Any thread; the program is only read.
#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/math_parser/compiled_formula_data.h"
#include "genicam_parser/math_parser/tvalue.h"

namespace math_parser {

// A non-owning reference to the caller's callable that maps a variable id to
// its current value; evaluation must not allocate for it.
class variable_source {
public:
    using function_type = GenICam::expected<tValue> (*)(std::uint64_t);

    // The callable must outlive the evaluation (a temporary in the call does).
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, variable_source> &&
                 !std::is_function_v<std::remove_reference_t<F>> &&
                 std::is_invocable_r_v<GenICam::expected<tValue>, F&, std::uint64_t>)
    variable_source(F&& callable) noexcept
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          m_call([](const variable_source& self, std::uint64_t id) -> GenICam::expected<tValue> {
              return (*static_cast<std::remove_reference_t<F>*>(self.m_object))(id);
          })
    {}

    variable_source(function_type function) noexcept
        : m_function(function),
          m_call([](const variable_source& self, std::uint64_t id) { return self.m_function(id); })
    {}

    GenICam::expected<tValue> operator()(std::uint64_t id) const { return m_call(*this, id); }

private:
    void* m_object = nullptr;
    function_type m_function = nullptr;
    GenICam::expected<tValue> (*m_call)(const variable_source&, std::uint64_t);
};

// An empty program answers 0x80000004; too few values for an operator, or
// none at the end, 0x80000103; a variable's error is returned unchanged.
GenICam::expected<tValue> evaluate_formula(const compiled_formula_data& program, variable_source value_of_variable);

} // namespace math_parser
