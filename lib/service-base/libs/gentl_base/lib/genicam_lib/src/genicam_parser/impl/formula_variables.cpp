/*
 * Makes the Constant, pVariable and Expression children of a formula element available to formulas
 * by name. build_formula_name_lookup runs first and records what is fixed at load time: constants
 * and the values of named enumeration entries. resolve_converter_references then adds the names
 * that stand for live nodes, each under a numeric id, and compiles the Expressions against
 * everything known so far. Formulas compiled with the lookup carry those ids, and exec_formula
 * turns them back into node reads, so a formula must be run with the variable map that filled its
 * lookup.
 */
#include "genicam_parser/impl/formula_variables.h"

#include <algorithm>
#include <source_location>
#include <string>
#include <unordered_set>

#include "genicam_parser/ienumeration.h"
#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/math_parser/formula_evaluator.h"
#include "genicam_parser/math_parser/number_parser.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl::converter {
namespace {

using math_parser::tValue;

// The caller passes its own location, because a defaulted argument could not follow the parameter
// pack and a call made in here would name this helper instead.
template <class... Args>
void log_error_here(std::source_location location, fmt::format_string<Args...> format, Args&&... args)
{
    log_if_enabled(log_error, location, format, std::forward<Args>(args)...);
}

constexpr std::string_view k_entry_marker = ".Entry";

tValue to_formula_kind(tValue value, bool integer_formula)
{
    if (integer_formula)
        return value.is_integer() ? value : tValue(value.as_rounded_int());
    return tValue(value.as_double());
}

expected<tValue> read_variable_value(INode& node, std::uint32_t flags)
{
    return get_eval_val<tValue>(node, flags);
}

expected<tValue> read_min(INode& node, std::uint32_t flags)
{
    return get_eval_min<tValue>(node, flags);
}

expected<tValue> read_max(INode& node, std::uint32_t flags)
{
    return get_eval_max<tValue>(node, flags);
}

expected<tValue> read_inc(INode& node, std::uint32_t flags)
{
    // Integer nodes are read as int64, which keeps large increments exact; a double holds whole
    // numbers exactly just up to 2^53. Other nodes that get here are Float, as has_bounds lets no
    // further type through.
    if (node.node_type() == NodeType_t::Integer) {
        const auto inc = get_eval_inc<std::int64_t>(node, flags);
        if (!inc)
            return std::unexpected(inc.error());
        return tValue(*inc);
    }
    const auto inc = get_eval_inc<double>(node, flags);
    if (!inc)
        return std::unexpected(inc.error());
    return tValue(*inc);
}

bool has_bounds(const INode& node)
{
    return node.node_type() == NodeType_t::Integer || node.node_type() == NodeType_t::Float;
}

// The numeric value of the entry a '.Entry' name refers to.
std::optional<tValue> entry_value(document_services& document, pugi::xml_node variable, std::string_view name,
                                  bool integer_formula)
{
    // For 'Mode.Entry.Fast' the marker is at 4 and rest is 10, so the entry name starts at 11 and
    // is 'Fast'. The size test covers a name that ends in '.Entry', where substr would throw; it
    // gives an empty entry name.
    const auto marker = name.find(k_entry_marker);
    const auto rest = marker + k_entry_marker.size();
    const std::string_view entry_name = rest + 1 <= name.size() ? name.substr(rest + 1) : std::string_view{};
    INode* node = document.find_node(variable.text().get());
    if (node == nullptr || node->node_type() != NodeType_t::Enumeration) {
        log_error_here(std::source_location::current(),
                       "{}, did not find enumeration for pVariable with '.Entry' specifier.",
                       "build_formula_name_lookup");
        return std::nullopt;
    }
    IEnumEntry* entry = node_as<IEnumeration>(*node).find_entry(entry_name);
    if (entry == nullptr) {
        log_error_here(std::source_location::current(),
                       "{}, did not find entry in enumeration for pVariable with '.Entry' specifier.",
                       "build_formula_name_lookup");
        return std::nullopt;
    }
    // A numeric value on the entry takes precedence over its integer value. An integer formula
    // truncates it, so 2.6 becomes 2, unlike a variable, which is rounded.
    if (const auto numeric = entry->numeric_value(); numeric) {
        if (integer_formula)
            return tValue(math_parser::truncate_to_int64(*numeric));
        return tValue(*numeric);
    }
    if (integer_formula)
        return tValue(entry->value());
    return tValue(static_cast<double>(entry->value()));
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= 4 && text.ends_with(suffix);
}

} // namespace

// Unless m_to_from_are_names is set, TO and FROM mean the input of the formula and hide any
// declared name spelled the same. Otherwise the first entry with the name wins, so the order of
// adding decides between duplicates.
std::optional<math_parser::lookup_answer> formula_name_lookup::find(std::string_view name) const
{
    if (!m_to_from_are_names && (name == "TO" || name == "FROM"))
        return math_parser::lookup_answer{input_variable_id, nullptr, {}};
    for (const auto& entry : m_names) {
        if (entry.name != name)
            continue;
        return math_parser::lookup_answer{entry.variable_id, entry.sub_formula, entry.constant};
    }
    return std::nullopt;
}

bool formula_name_lookup::contains(std::string_view name) const
{
    return std::any_of(m_names.begin(), m_names.end(), [&](const name_entry& entry) { return entry.name == name; });
}

void formula_name_lookup::add_constant(std::string_view name, tValue value)
{
    m_names.push_back({name, 0, nullptr, value});
}

void formula_name_lookup::add_variable(std::string_view name, std::uint64_t id)
{
    m_names.push_back({name, id, nullptr, {}});
}

void formula_name_lookup::add_expression(std::string_view name, math_parser::compiled_formula_data formula)
{
    // The name entry points into m_expressions, so the formula is stored first and must not move
    // in memory afterwards.
    m_expressions.push_back(std::move(formula));
    m_names.push_back({name, 0, &m_expressions.back(), {}});
}

void build_formula_name_lookup(formula_name_lookup& lookup, document_services& document, pugi::xml_node element,
                               bool integer_formula)
{
    lookup.reserve(count_children_named(element, "Constant") + count_children_named(element, "pVariable") +
                   count_children_named(element, "Expression") + 2);
    for (auto constant : element.children("Constant")) {
        const std::string_view text = constant.text().get();
        const std::string_view name = constant.attribute("Name").value();
        if (name.empty()) {
            log_error_here(std::source_location::current(),
                           "{}, failed to parse Constant xml-node,because it has no 'Name' attribute content='{}'.",
                           "build_formula_name_lookup", quoted_excerpt(text));
            continue;
        }
        std::optional<tValue> value;
        // The text is parsed directly as the formula's own kind and not converted later, since
        // constants do not pass through to_formula_kind.
        if (integer_formula) {
            if (const auto parsed = parse_int64(text); parsed)
                value = tValue(*parsed);
        } else if (const auto parsed = parse_double(text); parsed) {
            value = tValue(*parsed);
        }
        if (!value) {
            log_error_here(std::source_location::current(), "{}, failed to parse Constant named='{}' content='{}'.",
                           "build_formula_name_lookup", quoted_excerpt(name), quoted_excerpt(text));
            continue;
        }
        lookup.add_constant(name, *value);
    }
    for (auto variable : element.children("pVariable")) {
        const std::string_view name = variable.attribute("Name").value();
        if (name.empty()) {
            log_error_here(std::source_location::current(),
                           "{}, failed to parse pVariable xml-node, because it has no 'Name' attribute.",
                           "build_formula_name_lookup");
            continue;
        }
        // Other variables need their node read at each evaluation, so they are left to
        // resolve_converter_references. An entry's value is taken once, here, and becomes a
        // constant.
        if (name.find(k_entry_marker) == std::string_view::npos)
            continue;
        if (const auto value = entry_value(document, variable, name, integer_formula); value)
            lookup.add_constant(name, *value);
    }
}

expected<math_parser::compiled_formula_data> compile_formula(std::string_view text,
                                                             const formula_name_lookup& lookup)
{
    // A name the lookup does not know comes back as nullopt. The lambda holds a reference, which
    // is enough as it is used just during this call.
    return math_parser::compile_formula(text, [&lookup](std::string_view name) { return lookup.find(name); });
}

void variable_map_impl::resolve_converter_references(document_services& document, pugi::xml_node element,
                                                     INode& self, formula_name_lookup& lookup)
{
    m_variables.reserve(count_children_named(element, "pVariable"));
    std::unordered_set<const INode*> seen;
    for (auto variable : element.children("pVariable")) {
        const std::string_view name = variable.attribute("Name").value();
        if (name.empty()) {
            log_error_here(std::source_location::current(),
                           "{}, failed to parse pVariable xml-node, because it has no 'Name' attribute.",
                           "resolve_converter_references");
            continue;
        }
        // Covers '.Entry' names already stored as constants as well as repeated names, where the
        // first declaration stays in force.
        if (lookup.contains(name))
            continue;
        INode* node = document.find_node(variable.text().get());
        // Skipped without a log entry; the name stays unknown to the lookup, so a formula that
        // uses it will not find it.
        if (node == nullptr)
            continue;
        accessor read = &read_variable_value;
        if (ends_with(name, ".Min") || ends_with(name, ".Max") || ends_with(name, ".Inc")) {
            // All three suffixes are four characters long, so this cut always yields the one that
            // matched.
            const auto suffix = name.substr(name.size() - 4);
            if (!has_bounds(*node)) {
                log_error_here(std::source_location::current(),
                               "{}, invalid node type for pVariable with '{}' specifier.", "create_resulting_entry",
                               suffix);
                continue;
            }
            read = suffix == ".Min" ? &read_min : suffix == ".Max" ? &read_max : &read_inc;
        } else if (name.find(k_entry_marker) != std::string_view::npos) {
            // An entry name that reaches this point has no constant. Without the skip it would
            // become a plain variable and read the enumeration's current value instead of the
            // entry's.
            continue;
        }
        // The id encodes the index in m_variables, so it is taken right before the push. Skipped
        // children use up no id: the third variable accepted gets first_variable_id + 2.
        const std::uint64_t id = first_variable_id + m_variables.size();
        m_variables.push_back({node, read});
        // One node may serve several names, for example its value and its '.Max'. Each name gets
        // its own variable, but the node is listed once for collect_nodes.
        if (seen.insert(node).second)
            m_distinct_nodes.push_back(node->get_eval());
        node_base_data::register_dependent(*node, self);
        lookup.add_variable(name, id);
    }
    // Compiled in document order, after all variables: an Expression can use constants, variables
    // and Expressions that precede it, but not those that follow.
    for (auto expression : element.children("Expression")) {
        const std::string_view name = expression.attribute("Name").value();
        if (name.empty()) {
            log_error_here(std::source_location::current(),
                           "{}, failed to parse Expression xml-node, because it has no 'Name' attribute.",
                           "resolve_converter_references");
            continue;
        }
        if (lookup.contains(name))
            continue;
        const std::string_view text = expression.text().get();
        auto compiled = compile_formula(text, lookup);
        if (!compiled) {
            log_error_here(std::source_location::current(), "{}, failed to compile Expression named='{}' text='{}'.",
                           "resolve_converter_references", quoted_excerpt(name), quoted_excerpt(text));
            continue;
        }
        lookup.add_expression(name, std::move(*compiled));
    }
}

// Evaluates a compiled formula with value_of as the source of its variables. Node values are read
// at that moment with the caller's flags, and a failed read returns the node's own error from the
// callback.
expected<tValue> variable_map_impl::exec_formula(const math_parser::compiled_formula_data& formula,
                                                 std::uint32_t flags, tValue input) const
{
    const auto value_of = [&](std::uint64_t id) -> expected<tValue> {
        // The input is handed over as given, without to_formula_kind, so the caller has to supply
        // it in the kind the formula expects.
        if (id == input_variable_id)
            return input;
        // The lower bound is tested first because the ids are unsigned: subtracting from a smaller
        // id would wrap to a huge index.
        if (id < first_variable_id || id - first_variable_id >= m_variables.size())
            return make_unexpected(error::formula_parse_failed);
        const auto& variable = m_variables[id - first_variable_id];
        const auto value = variable.read(*variable.node, flags);
        if (!value)
            return value;
        return to_formula_kind(*value, m_integer_formula);
    };
    return math_parser::evaluate_formula(formula, value_of);
}

// Appends to the list and leaves what it already holds; each node appears once however many
// variables read it.
void variable_map_impl::collect_nodes(eval_list& out) const
{
    out.insert(out.end(), m_distinct_nodes.begin(), m_distinct_nodes.end());
}

} // namespace GenICam::impl::converter
