/*
 * Splits formula work from node interfaces. The two helper classes in namespace converter hold the
 * variables, the compiled formulas and, for converters, the pValue pointer; the four node classes
 * each own one helper and translate between its tValue results and int64 or double.
 * do_resolve_references must run before values are asked for, because it fills the helper; until
 * then value reads end in not_implemented.
 */
#pragma once
// Nodes that compute their value with formulas: IntSwissKnife and SwissKnife
// compute a read-only value from their variables; IntConverter and Converter
// present their pValue node through FormulaFrom (reading) and FormulaTo
// (writing). Nothing is stored: every read evaluates.
// Writes run the node's own access check; reads leave the checks to the
// nodes they read.
// Threads as node_base_data.
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/formula_variables.h"
#include "genicam_parser/impl/implement_inode_float.h"
#include "genicam_parser/impl/implement_inode_integer.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/selected_nodes_container.h"
#include "genicam_parser/math_parser/compiled_formula_data.h"

namespace GenICam::impl {
namespace converter {

// One formula with its variables, shared by both swiss knife nodes, which differ in the
// integer_formula flag and in the type they convert the result to.
class swissknife_impl {
public:
    // The flag is kept in the variable map and read back from there when the name lookup is built,
    // so the two cannot disagree.
    explicit swissknife_impl(bool integer_formula) : m_variables(integer_formula) {}

    void resolve_converter_references(document_services& document, pugi::xml_node element, INode& self);
    expected<math_parser::tValue> evaluate(std::uint32_t flags) const;
    // Passes on the nodes behind the variables, which the owning node adds to its invalidation
    // list.
    void collect_nodes(eval_list& out) const { m_variables.collect_nodes(out); }

private:
    variable_map_impl m_variables;
    math_parser::compiled_formula_data m_formula;
};

// Two formulas of opposite direction over one pValue. Everything except
// resolve_converter_references is const, so a read or a write changes no state in this object.
class converter_impl {
public:
    explicit converter_impl(bool integer_formula) : m_variables(integer_formula) {}

    void resolve_converter_references(document_services& document, pugi::xml_node element, INode& self);
    // Null before resolution and when pValue names no known node; callers test it before use.
    INode* pvalue() const noexcept { return m_pvalue; }
    // FormulaFrom over pValue's value.
    expected<math_parser::tValue> read(std::uint32_t flags) const;
    // FormulaTo over the value, written into pValue.
    std::error_code write(math_parser::tValue value, std::uint32_t flags) const;
    // FormulaFrom over a value of pValue's scale.
    expected<math_parser::tValue> map_from(math_parser::tValue value, std::uint32_t flags) const;
    // FormulaFrom over pValue's Min and Max, ordered by the slope.
    expected<math_parser::tValue> bound(bool lower, Slope_t slope, std::uint32_t flags) const;

private:
    // Fetches pValue's Min when lower is true, otherwise its Max.
    expected<math_parser::tValue> pvalue_bound(bool lower, std::uint32_t flags) const;

    // Not owned: the pointer comes from the document's find_node and is never deleted here.
    INode* m_pvalue = nullptr;
    // One map serves both formulas, so the variables are resolved once and mean the same in either
    // direction.
    variable_map_impl m_variables;
    // While empty, write returns not_implemented.
    math_parser::compiled_formula_data m_formula_to;
    // While empty, reads and the mapping of limits and valid values return not_implemented.
    math_parser::compiled_formula_data m_formula_from;
};

} // namespace converter

// Integer result of a formula. It has no pValue and so does not override access_source, unlike the
// converters.
class int_swissknife_type final : public implement_inode_Integer_computed<node_base_impl_dependent_cache> {
public:
    int_swissknife_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    void collect_extra_invalidated(eval_list& out) const override { m_formula.collect_nodes(out); }
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;

private:
    // true selects integer formulas; the float variant passes false.
    converter::swissknife_impl m_formula{true};
};

// Mirrors int_swissknife_type with double results, but resolves no selected nodes.
class float_swissknife_type final : public implement_inode_Float_computed<node_base_impl_dependent_cache> {
public:
    float_swissknife_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    void collect_extra_invalidated(eval_list& out) const override { m_formula.collect_nodes(out); }
    std::error_code set_val(double value, std::uint32_t flags) override;
    expected<double> get_val(std::uint32_t flags) override;
    expected<double> min(std::uint32_t flags) override;
    expected<double> max(std::uint32_t flags) override;

private:
    converter::swissknife_impl m_formula{false};
};

// Shows pValue as an integer on another scale. Reads, limits and valid values go through
// FormulaFrom and are rounded; set_val goes through FormulaTo.
class int_converter_type final : public implement_inode_Integer_computed<node_base_impl_dependent_cache> {
public:
    int_converter_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    // Null when pValue did not resolve.
    INode* access_source() const override { return m_converter.pvalue(); }
    void collect_extra_invalidated(eval_list& out) const override;
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;
    bool has_valid_value_set() const override;
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t flags) override;

private:
    converter::converter_impl m_converter{true};
    // Read from the element at construction. Only min and max use it; reading and writing the
    // value do not depend on it.
    Slope_t m_slope;
};

// The double counterpart of int_converter_type. It adds inc, which depends on the element's
// IsLinear as well as on pValue.
class float_converter_type final : public implement_inode_IFloat<node_base_impl_dependent_cache> {
public:
    float_converter_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override { return m_converter.pvalue(); }
    void collect_extra_invalidated(eval_list& out) const override;
    std::error_code set_val(double value, std::uint32_t flags) override;
    expected<double> get_val(std::uint32_t flags) override;
    expected<double> min(std::uint32_t flags) override;
    expected<double> max(std::uint32_t flags) override;
    expected<double> inc(std::uint32_t flags) override;
    // Asks pValue alone; whether the values can be mapped shows only in valid_value_set.
    bool has_valid_value_set() const override;
    expected<std::vector<double>> valid_value_set(std::uint32_t flags) override;

private:
    converter::converter_impl m_converter{false};
    Slope_t m_slope;
};

} // namespace GenICam::impl
