#pragma once
// A vector of trivially copyable values (node pointers) that keeps its first
// N elements inside the object, so that the short dependency lists of most
// nodes need no heap block. Not thread-safe; owned by one node.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

namespace GenICam::impl {

template <class T, std::size_t N>
class small_vector {
    static_assert(std::is_trivially_copyable_v<T> && N > 0);

public:
    small_vector() noexcept = default;
    small_vector(const small_vector&) = delete;
    small_vector& operator=(const small_vector&) = delete;
    ~small_vector() = default;

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    bool is_inline() const noexcept { return !m_heap; }
    std::size_t capacity() const noexcept { return m_heap ? m_capacity : N; }
    const T* data() const noexcept { return m_heap ? m_heap.get() : m_inline.data(); }
    std::span<const T> span() const noexcept { return {data(), m_size}; }

    bool contains(const T& value) const noexcept
    {
        const auto items = span();
        return std::find(items.begin(), items.end(), value) != items.end();
    }

    // Grows geometrically once the inline room is used: a document from a
    // camera may hang thousands of dependents on one node.
    void push_back(const T& value)
    {
        if (m_size == capacity())
            grow(capacity() * 2);
        mutable_data()[m_size++] = value;
    }

    void clear() noexcept
    {
        m_heap.reset();
        m_capacity = 0;
        m_size = 0;
    }

private:
    T* mutable_data() noexcept { return m_heap ? m_heap.get() : m_inline.data(); }

    void grow(std::size_t new_capacity)
    {
        auto block = std::make_unique_for_overwrite<T[]>(new_capacity);
        std::copy_n(data(), m_size, block.get());
        m_heap = std::move(block);
        m_capacity = new_capacity;
    }

    std::array<T, N> m_inline{};
    std::unique_ptr<T[]> m_heap;
    std::size_t m_capacity = 0; // of m_heap
    std::size_t m_size = 0;
};

} // namespace GenICam::impl
