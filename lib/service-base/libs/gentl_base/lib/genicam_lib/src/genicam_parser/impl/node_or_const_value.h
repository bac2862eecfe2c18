#pragma once
// A constant or a link to a node in one 8-byte payload with a one-byte tag:
// Min, Max and Inc of value nodes, command values, register lengths.
// A plain value; set during resolution, read afterwards from any thread.
#include <cstdint>
#include <type_traits>

#include "genicam_parser/inode.h"

namespace GenICam::impl {

template <class T>
class node_or_const_value {
    static_assert(std::is_arithmetic_v<T> && sizeof(T) == 8);

public:
    enum class source : std::uint8_t { absent = 0, link = 1, constant = 2 };

    node_or_const_value() noexcept = default;

    static node_or_const_value make_link(INode& node) noexcept
    {
        node_or_const_value result;
        result.m_payload.node = &node;
        result.m_source = source::link;
        return result;
    }
    static node_or_const_value make_constant(T value) noexcept
    {
        node_or_const_value result;
        result.m_payload.value = value;
        result.m_source = source::constant;
        return result;
    }

    source kind() const noexcept { return m_source; }
    bool is_absent() const noexcept { return m_source == source::absent; }
    // Meaningful only for the matching kind: null or zero otherwise.
    INode* link() const noexcept { return m_source == source::link ? m_payload.node : nullptr; }
    T constant() const noexcept { return m_source == source::constant ? m_payload.value : T{}; }

private:
    union payload {
        INode* node;
        T value;
    };
    payload m_payload{.value = T{}};
    source m_source = source::absent;
};

} // namespace GenICam::impl
