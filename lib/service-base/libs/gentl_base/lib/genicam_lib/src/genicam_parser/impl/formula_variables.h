#pragma once
// The names a formula node's formulas may use: Constant elements,
// pVariable elements bound to another node's value, Min, Max or Inc, or to
// one enumeration entry's numeric value, and Expression elements that are
// formulas of their own. At compile time formula_name_lookup answers the
// compiler's name lookups; at run time variable_map_impl delivers each bound
// node's current value by its variable id.
// Built on the document's thread during resolution; evaluation follows the
// threading rules of the nodes it reads.
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/impl/ieval.h"
#include "genicam_parser/inode.h"
#include "genicam_parser/math_parser/compiled_formula_data.h"
#include "genicam_parser/math_parser/formula_compiler.h"
#include "genicam_parser/math_parser/tvalue.h"

namespace GenICam::impl {

class document_services;

namespace converter {

// The id of TO and FROM in a Converter's formulas: the value converted.
inline constexpr std::uint64_t input_variable_id = 512;
// The id of the i-th bound variable is first_variable_id + i.
inline constexpr std::uint64_t first_variable_id = 1000;

// Compile-time only: discarded once the node's formulas are compiled, which
// copy constants and sub-formulas into themselves.
class formula_name_lookup {
public:
    // SwissKnife nodes treat TO and FROM as ordinary names; Converter nodes
    // read the converted value through them.
    explicit formula_name_lookup(bool to_from_are_names) : m_to_from_are_names(to_from_are_names) {}

    std::optional<math_parser::lookup_answer> find(std::string_view name) const;
    bool contains(std::string_view name) const;
    void reserve(std::size_t names) { m_names.reserve(names); }
    void add_constant(std::string_view name, math_parser::tValue value);
    void add_variable(std::string_view name, std::uint64_t id);
    void add_expression(std::string_view name, math_parser::compiled_formula_data formula);

private:
    struct name_entry {
        std::string_view name;
        std::uint64_t variable_id = 0;
        const math_parser::compiled_formula_data* sub_formula = nullptr;
        math_parser::tValue constant;
    };

    std::vector<name_entry> m_names; // in the order added; the first of a name wins
    std::deque<math_parser::compiled_formula_data> m_expressions; // never move once added
    bool m_to_from_are_names;
};

// Constants and '.Entry' variables of the node's element.
void build_formula_name_lookup(formula_name_lookup& lookup, document_services& document, pugi::xml_node element,
                               bool integer_formula);

// Compiles a formula text against the lookup; 0x80000103 when it does not compile.
expected<math_parser::compiled_formula_data> compile_formula(std::string_view text,
                                                             const formula_name_lookup& lookup);

class variable_map_impl {
public:
    explicit variable_map_impl(bool integer_formula) : m_integer_formula(integer_formula) {}

    bool integer_formula() const noexcept { return m_integer_formula; }

    // Binds the remaining pVariable elements, registering `self` as a
    // dependent of each bound node, then compiles the Expression elements.
    void resolve_converter_references(document_services& document, pugi::xml_node element, INode& self,
                                      formula_name_lookup& lookup);

    expected<math_parser::tValue> exec_formula(const math_parser::compiled_formula_data& formula,
                                               std::uint32_t flags, math_parser::tValue input) const;

    // Every bound node once.
    void collect_nodes(eval_list& out) const;

private:
    using accessor = expected<math_parser::tValue> (*)(INode& node, std::uint32_t flags);
    struct variable {
        INode* node;
        accessor read;
    };

    std::vector<variable> m_variables; // variable i has id first_variable_id + i
    eval_list m_distinct_nodes;         // each bound node once
    bool m_integer_formula;
};

} // namespace converter
} // namespace GenICam::impl
