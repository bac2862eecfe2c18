#pragma once
// The Integer parts of integer-typed node classes:
// - implement_inode_IInteger: the IInteger face with the texts every integer
//   node reads from its element (Representation, Unit).
// - implement_inode_Integer_type: adds Min, Max and Inc (constant or link),
//   the pSelected list and the ValidValueSet of Integer elements, and the
//   bound and set queries built on them.
// - implement_inode_Integer_computed: for nodes whose bounds come from what
//   they compute (registers, formulas): an Inc of 1, the pSelected list
//   (resolved by the derived class) and no ValidValueSet.
// Threads as node_base_data.
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/iinteger.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_or_const_value.h"
#include "genicam_parser/impl/selected_nodes_container.h"
#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {

// The ValidValueSet child parsed into the document's arena, sorted
// ascending; empty when absent or when nothing in it parses.
std::span<const std::int64_t> parse_valid_value_set(document_services& document, pugi::xml_node element);

// Min/pMin and the like: a link registers `self` as a dependent of the
// linked node; a floating-point constant is rounded half away from zero.
node_or_const_value<std::int64_t> resolve_int_bound(document_services& document, pugi::xml_node element,
                                                    const char* constant_name, const char* link_name,
                                                    INode& self);

// The bound's constant, or its linked node read as an integer.
expected<std::int64_t> read_int_bound(const node_or_const_value<std::int64_t>& bound, std::uint32_t flags);

// The stored sorted values v with node.min <= v <= node.max.
expected<std::vector<std::int64_t>> limit_valid_values(std::span<const std::int64_t> sorted_values,
                                                       IInteger& node, std::uint32_t flags);

template <class Base>
class implement_inode_IInteger : public implement_inode<Base, IInteger, NodeType_t::Integer> {
public:
    implement_inode_IInteger(document_services& document, pugi::xml_node element)
        : implement_inode<Base, IInteger, NodeType_t::Integer>(document, element)
    {
    }

    IntRepresentation_t representation() const override
    {
        return get_element_IntRepresentation(this->element());
    }
    std::string_view unit() const override { return get_element_Unit(this->element()); }
};

template <class Base>
class implement_inode_Integer_type : public implement_inode_IInteger<Base> {
public:
    implement_inode_Integer_type(document_services& document, pugi::xml_node element)
        : implement_inode_IInteger<Base>(document, element),
          m_valid_values(parse_valid_value_set(document, element))
    {
    }

    expected<std::int64_t> min(std::uint32_t flags) override
    {
        return own_bound(m_min, flags, std::numeric_limits<std::int64_t>::min());
    }
    expected<std::int64_t> max(std::uint32_t flags) override
    {
        return own_bound(m_max, flags, std::numeric_limits<std::int64_t>::max());
    }
    expected<std::int64_t> inc(std::uint32_t flags) override { return own_bound(m_inc, flags, 1); }

    // Answers both the IInteger and the IEval query.
    std::span<INode* const> selected_nodes() const override { return m_selected.nodes(); }

    bool has_valid_value_set() const override { return !m_valid_values.empty(); }
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t flags) override
    {
        if (m_valid_values.empty())
            return make_unexpected(error::not_implemented);
        return limit_valid_values(m_valid_values, *this, flags);
    }

protected:
    // Min, Max, Inc, then the pSelected list.
    void resolve_integer_part(document_services& document, pugi::xml_node element)
    {
        INode& self = this->inode();
        m_min = resolve_int_bound(document, element, "Min", "pMin", self);
        m_max = resolve_int_bound(document, element, "Max", "pMax", self);
        m_inc = resolve_int_bound(document, element, "Inc", "pInc", self);
        m_selected.resolve(self, document, element);
    }

    static expected<std::int64_t> own_bound(const node_or_const_value<std::int64_t>& bound,
                                            std::uint32_t flags, std::int64_t absent_value)
    {
        if (bound.is_absent())
            return absent_value;
        return read_int_bound(bound, flags);
    }

    node_or_const_value<std::int64_t> m_min;
    node_or_const_value<std::int64_t> m_max;
    node_or_const_value<std::int64_t> m_inc;
    selected_nodes_container m_selected;
    std::span<const std::int64_t> m_valid_values;
};

template <class Base>
class implement_inode_Integer_computed : public implement_inode_IInteger<Base> {
public:
    using implement_inode_IInteger<Base>::implement_inode_IInteger;

    expected<std::int64_t> inc(std::uint32_t) override { return 1; }
    // Answers both the IInteger and the IEval query.
    std::span<INode* const> selected_nodes() const override { return m_selected.nodes(); }
    bool has_valid_value_set() const override { return false; }
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t) override
    {
        return make_unexpected(error::not_implemented);
    }

protected:
    selected_nodes_container m_selected;
};

} // namespace GenICam::impl
