/*
 * Computes the value of a compiled postfix program. evaluate_formula turns away an empty program
 * and hands the rest to run, which takes the instructions in order: literals and variables push a
 * value, functions and select pop their operands and push one result. The first error ends the run
 * and becomes the answer; otherwise the value on top of the stack at the end is the answer. The
 * stack is local to one run.
 */
#include "genicam_parser/math_parser/formula_evaluator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <new>

#include "genicam_parser/math_parser/formula_functions.h"

namespace math_parser {
namespace {

// 20 values without allocating; deeper programs grow on the heap.
class value_stack {
public:
    void push(tValue value)
    {
        if (m_size == capacity())
            grow();
        data()[m_size++] = value;
    }
    // pop and top read without a check, so run asks this first, or empty() at the end.
    bool has(std::size_t count) const noexcept { return m_size >= count; }
    tValue pop() noexcept { return data()[--m_size]; }
    tValue top() const noexcept { return data()[m_size - 1]; }
    bool empty() const noexcept { return m_size == 0; }

private:
    static constexpr std::size_t k_inline = 20;

    std::size_t capacity() const noexcept { return m_heap ? m_capacity : k_inline; }
    tValue* data() noexcept { return m_heap ? m_heap.get() : m_inline.data(); }
    const tValue* data() const noexcept { return m_heap ? m_heap.get() : m_inline.data(); }

    // Doubles the room: 20, 40, 80. The values are copied before m_heap is replaced, because
    // data() points at the old block until then; if the allocation throws, the stack is unchanged.
    void grow()
    {
        const auto new_capacity = capacity() * 2;
        auto block = std::make_unique<tValue[]>(new_capacity);
        std::copy_n(data(), m_size, block.get());
        m_heap = std::move(block);
        m_capacity = new_capacity;
    }

    std::array<tValue, k_inline> m_inline{};
    std::unique_ptr<tValue[]> m_heap;
    // Without meaning while m_heap is null; capacity() then answers k_inline.
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
};

GenICam::expected<tValue> too_few_values() noexcept
{
    return GenICam::make_unexpected(GenICam::error::formula_parse_failed);
}

GenICam::expected<tValue> run(const compiled_formula_data& program, variable_source value_of_variable)
{
    value_stack stack;
    for (const auto& ins : program.instructions()) {
        switch (ins.kind) {
        case instruction_kind::integer_literal:
            stack.push(tValue(std::bit_cast<std::int64_t>(ins.payload)));
            break;
        case instruction_kind::double_literal:
            stack.push(tValue(std::bit_cast<double>(ins.payload)));
            break;
        case instruction_kind::unary_function: {
            if (!stack.has(1))
                return too_few_values();
            // The payload is the function's address, so the kind must match its signature, and a
            // program is valid only in the process that built it.
            auto result = reinterpret_cast<unary_function>(ins.payload)(stack.pop());
            if (!result)
                return result;
            stack.push(*result);
            break;
        }
        case instruction_kind::binary_function: {
            if (!stack.has(2))
                return too_few_values();
            // The right operand was pushed last and comes off first: 7 5 with subtract gives 7 - 5
            // = 2.
            const auto rhs = stack.pop();
            const auto lhs = stack.pop();
            auto result = reinterpret_cast<binary_function>(ins.payload)(lhs, rhs);
            if (!result)
                return result;
            stack.push(*result);
            break;
        }
        case instruction_kind::select: {
            if (!stack.has(3))
                return too_few_values();
            // Pushed as condition, then, otherwise, so popped in reverse.
            const auto otherwise = stack.pop();
            const auto then = stack.pop();
            const auto condition = stack.pop();
            stack.push(condition.is_nonzero() ? then : otherwise);
            break;
        }
        case instruction_kind::variable: {
            // Asked at each occurrence, so a variable used twice in a formula is read twice.
            auto value = value_of_variable(ins.payload);
            if (!value)
                return value;
            stack.push(*value);
            break;
        }
        default:
            return too_few_values();
        }
    }
    if (stack.empty())
        return too_few_values();
    return stack.top();
}

} // namespace

GenICam::expected<tValue> evaluate_formula(const compiled_formula_data& program, variable_source value_of_variable)
{
    if (program.empty())
        return GenICam::make_unexpected(GenICam::error::not_implemented);
    try {
        return run(program, value_of_variable);
    } catch (const std::bad_alloc&) {
        // A stack that cannot grow ends here; exceptions of other types pass through to the
        // caller.
        return GenICam::make_unexpected(GenICam::error::out_of_memory);
    }
}

} // namespace math_parser
