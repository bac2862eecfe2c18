#pragma once
// The Float parts of float-typed node classes:
// - implement_inode_IFloat: the IFloat face with the texts every float node
//   reads from its element (Representation, Unit, DisplayNotation,
//   DisplayPrecision);
// - implement_inode_Float_type: adds Min, Max and Inc (constant or link) of
//   Float elements. Float elements have no valid value set of their own.
// - implement_inode_Float_computed: for nodes whose bounds come from what
//   they compute (registers, formulas): no Inc and no valid value set.
// Threads as node_base_data.
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/ifloat.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_or_const_value.h"
#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {

// Min/pMin and the like: a link registers `self` as a dependent of the
// linked node; an integer constant is converted to double.
node_or_const_value<double> resolve_float_bound(document_services& document, pugi::xml_node element,
                                                const char* constant_name, const char* link_name,
                                                INode& self);

// The bound's constant, or its linked node read as a double.
expected<double> read_float_bound(const node_or_const_value<double>& bound, std::uint32_t flags);

template <class Base>
class implement_inode_IFloat : public implement_inode<Base, IFloat, NodeType_t::Float> {
public:
    implement_inode_IFloat(document_services& document, pugi::xml_node element)
        : implement_inode<Base, IFloat, NodeType_t::Float>(document, element)
    {
    }

    FloatRepresentation_t representation() const override
    {
        return get_element_FloatRepresentation(this->element());
    }
    std::string_view unit() const override { return get_element_Unit(this->element()); }
    DisplayNotation_t display_notation() const override
    {
        return get_element_DisplayNotation(this->element());
    }
    std::int64_t display_precision() const override { return get_element_DisplayPrecision(this->element()); }
};

template <class Base>
class implement_inode_Float_type : public implement_inode_IFloat<Base> {
public:
    implement_inode_Float_type(document_services& document, pugi::xml_node element)
        : implement_inode_IFloat<Base>(document, element)
    {
    }

    expected<double> min(std::uint32_t flags) override
    {
        if (m_min.is_absent())
            return std::numeric_limits<double>::lowest();
        return read_float_bound(m_min, flags);
    }
    expected<double> max(std::uint32_t flags) override
    {
        if (m_max.is_absent())
            return std::numeric_limits<double>::max();
        return read_float_bound(m_max, flags);
    }
    // Unlike integers, a float without Inc has no increment at all.
    expected<double> inc(std::uint32_t flags) override
    {
        if (m_inc.is_absent())
            return make_unexpected(error::not_implemented);
        return read_float_bound(m_inc, flags);
    }
    bool has_valid_value_set() const override { return false; }
    expected<std::vector<double>> valid_value_set(std::uint32_t) override
    {
        return make_unexpected(error::not_implemented);
    }

protected:
    void resolve_float_part(document_services& document, pugi::xml_node element)
    {
        INode& self = this->inode();
        m_min = resolve_float_bound(document, element, "Min", "pMin", self);
        m_max = resolve_float_bound(document, element, "Max", "pMax", self);
        m_inc = resolve_float_bound(document, element, "Inc", "pInc", self);
    }

    node_or_const_value<double> m_min;
    node_or_const_value<double> m_max;
    node_or_const_value<double> m_inc;
};

template <class Base>
class implement_inode_Float_computed : public implement_inode_IFloat<Base> {
public:
    using implement_inode_IFloat<Base>::implement_inode_IFloat;

    expected<double> inc(std::uint32_t) override { return make_unexpected(error::not_implemented); }
    bool has_valid_value_set() const override { return false; }
    expected<std::vector<double>> valid_value_set(std::uint32_t) override
    {
        return make_unexpected(error::not_implemented);
    }
};

} // namespace GenICam::impl
