#pragma once
// How often a regulated value changed the direction it moves in: the
// measure of a value that moves back and forth at rest, whether between two
// values (A, B, A) or through more (A, B, C, A). Fed with the distinct
// values in order (note), not with every frame.
#include <cstddef>
#include <vector>

namespace test_support {

template <class T>
void note_value(std::vector<T>& values, T value)
{
    if (values.empty() || values.back() != value)
        values.push_back(value);
}

template <class T>
std::size_t value_reversals(const std::vector<T>& values)
{
    std::size_t count = 0;
    for (std::size_t i = 2; i < values.size(); ++i) {
        const bool rising = values[i - 1] < values[i];
        const bool rose = values[i - 2] < values[i - 1];
        count += rising != rose ? 1 : 0;
    }
    return count;
}

} // namespace test_support
