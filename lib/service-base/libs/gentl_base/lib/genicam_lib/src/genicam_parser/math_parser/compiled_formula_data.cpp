/*
 * Builds the instruction list in the object's own array and switches to one heap block once it
 * outgrows that. Whether m_heap is set decides which storage data() and capacity() use, so a move
 * that empties it leaves the source as an empty inline program.
 */
#include "genicam_parser/math_parser/compiled_formula_data.h"

#include <algorithm>
#include <utility>

namespace math_parser {

compiled_formula_data::compiled_formula_data(compiled_formula_data&& other) noexcept
    : m_inline(other.m_inline),
      m_heap(std::move(other.m_heap)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_size(std::exchange(other.m_size, 0))
{}

compiled_formula_data& compiled_formula_data::operator=(compiled_formula_data&& other) noexcept
{
    if (this == &other)
        return *this;
    m_inline = other.m_inline;
    m_heap = std::move(other.m_heap);
    m_capacity = std::exchange(other.m_capacity, 0);
    m_size = std::exchange(other.m_size, 0);
    return *this;
}

void compiled_formula_data::reserve(std::size_t count)
{
    if (count <= capacity())
        return;
    auto block = std::make_unique<instruction[]>(count);
    std::copy_n(data(), m_size, block.get());
    m_heap = std::move(block);
    m_capacity = count;
}

void compiled_formula_data::push_back(instruction ins)
{
    // A full program holds at least 10 instructions, so doubling always grows it: 10 becomes 20.
    if (m_size == capacity())
        reserve(m_size * 2);
    data()[m_size++] = ins;
}

void compiled_formula_data::append(std::span<const instruction> program)
{
    // Grows to the exact total. The span must not point into this object's heap block, which
    // reserve frees before the copy.
    if (program.size() > capacity() - m_size)
        reserve(m_size + program.size());
    std::copy(program.begin(), program.end(), data() + m_size);
    m_size += program.size();
}

} // namespace math_parser
