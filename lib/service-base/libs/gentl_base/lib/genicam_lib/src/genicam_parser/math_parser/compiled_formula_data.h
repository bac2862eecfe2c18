#pragma once
// The postfix program of one formula. Up to 10 instructions live inside the
// object; a longer program takes one heap block. Moved, never copied.
// Not thread-safe while built; a finished program may be run from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace math_parser {

enum class instruction_kind : std::uint32_t {
    integer_literal = 0,    // payload: the int64 value
    double_literal = 1,     // payload: the double's bits
    unary_function = 2,     // payload: address of a unary_function
    binary_function = 3,    // payload: address of a binary_function
    select = 4,             // pops else, then, condition
    variable = 5,           // payload: the variable id, never 0
};

struct instruction {
    instruction_kind kind;
    std::uint64_t payload;
};

class compiled_formula_data {
public:
    static constexpr std::size_t inline_capacity = 10;

    compiled_formula_data() noexcept = default;
    compiled_formula_data(compiled_formula_data&& other) noexcept;
    compiled_formula_data& operator=(compiled_formula_data&& other) noexcept;
    compiled_formula_data(const compiled_formula_data&) = delete;
    compiled_formula_data& operator=(const compiled_formula_data&) = delete;
    ~compiled_formula_data() = default;

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    std::size_t capacity() const noexcept { return m_heap ? m_capacity : inline_capacity; }
    bool is_inline() const noexcept { return !m_heap; }
    std::span<const instruction> instructions() const noexcept { return {data(), m_size}; }

    // Capacity becomes exactly `count` when it grows; throws std::bad_alloc.
    void reserve(std::size_t count);
    // Grows by reallocation and copy when full; throws std::bad_alloc.
    void push_back(instruction ins);
    void append(std::span<const instruction> program);

private:
    instruction* data() noexcept { return m_heap ? m_heap.get() : m_inline.data(); }
    const instruction* data() const noexcept { return m_heap ? m_heap.get() : m_inline.data(); }

    std::array<instruction, inline_capacity> m_inline{};
    std::unique_ptr<instruction[]> m_heap;
    std::size_t m_capacity = 0;             // of m_heap
    std::size_t m_size = 0;
};

} // namespace math_parser
