/*
 * Builds and searches the table that leads from an index to a constant or a linked node.
 * resolve_references has to run first: it sets the default, without which it reads nothing else,
 * and then adds links and constants. A faulty entry is logged and left out while the rest stays
 * usable. Lookups then go through find, and resolve_pIndex supplies the Integer node whose value
 * serves as the index.
 */
#include "genicam_parser/impl/value_eval_indexed.h"

#include <cmath>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/math_parser/tvalue.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

template <class... Args>
void log_indexed_element(pugi::xml_node element, std::source_location location,
                 fmt::format_string<std::string, Args...> format, Args&&... args)
{
    if (is_log_enabled(log_error))
        log_message(log_error, fmt::format(format, describe_xml_node(element), std::forward<Args>(args)...),
                    location);
}

// A constant of the table in both representations.
std::optional<value_eval_indexed::entry> parse_constant(std::string_view text, bool float_values)
{
    // Both representations are filled so that either kind of node can read the entry: with
    // float_values the integer is the rounded double, otherwise the double is converted from the
    // integer. The index -1 is a filler that table entries overwrite.
    if (float_values) {
        const auto value = parse_double(text);
        if (!value)
            return std::nullopt;
        return value_eval_indexed::entry{-1, nullptr, math_parser::round_to_int64(*value), *value};
    }
    const auto value = parse_int64(text);
    if (!value)
        return std::nullopt;
    return value_eval_indexed::entry{-1, nullptr, *value, static_cast<double>(*value)};
}

} // namespace

// A pValueDefault that names no known node falls back to ValueDefault. A faulty table entry does
// not change the result; only a missing default gives false.
bool value_eval_indexed::resolve_references(document_services& document, pugi::xml_node element, INode& self,
                                            bool float_values)
{
    // Makes a repeated call replace the table instead of adding to it.
    m_entries.clear();
    // The default link registers no dependency: a change of that node does
    // not reach this node's readers.
    if (INode* node = document.find_node(get_child_text(element, "pValueDefault")); node != nullptr) {
        m_default = entry{-1, node, 0, 0.0};
    } else if (auto constant = parse_constant(get_child_text(element, "ValueDefault"), float_values);
               constant) {
        m_default = *constant;
    } else {
        log_indexed_element(element, std::source_location::current(),
                    "{}. Invalid or no 'pValueDefault'/'ValueDefault' element.");
        return false;
    }
    m_entries.reserve(count_children_named(element, "pValueIndexed") +
                      count_children_named(element, "ValueIndexed"));
    for (auto child : element.children("pValueIndexed")) {
        const auto index = parse_int64(child.attribute("Index").value());
        if (!index) {
            log_indexed_element(element, std::source_location::current(),
                        "{}. Failed to parse 'Index' attribute of 'pValueIndexed' element.");
            continue;
        }
        INode* node = document.find_node(child.text().get());
        if (node == nullptr) {
            log_indexed_element(element, std::source_location::current(),
                        "{}. Failed to parse resolve contents of 'pValueIndexed' element.");
            continue;
        }
        // Reached only after both index and node have proved usable, so a skipped entry leaves no
        // dependency behind.
        node_base_data::register_dependent(*node, self);
        // The zeros are fillers; the value has to be read through the node.
        m_entries.push_back(entry{*index, node, 0, 0.0});
    }
    // Constants are added after the links, so if both hold index 3, find returns the link.
    for (auto child : element.children("ValueIndexed")) {
        const auto index = parse_int64(child.attribute("Index").value());
        if (!index) {
            log_indexed_element(element, std::source_location::current(),
                        "{}. Failed to parse 'Index' attribute of 'ValueIndexed' element.");
            continue;
        }
        auto constant = parse_constant(child.text().get(), float_values);
        if (!constant) {
            log_indexed_element(element, std::source_location::current(),
                        "{}. Failed to parse resolve contents of 'ValueIndexed' element.");
            continue;
        }
        constant->index = *index;
        m_entries.push_back(*constant);
    }
    return true;
}

// Returns a reference into the table itself, which is_default relies on: it compares addresses, so
// a copy of the default would not be recognised. The reference holds until the table is filled
// again.
const value_eval_indexed::entry& value_eval_indexed::find(std::int64_t index) const noexcept
{
    for (const auto& candidate : m_entries)
        if (candidate.index == index)
            return candidate;
    return m_default;
}

// Shares the search above; the cast removes only the const that as_const added, as the object is
// not const here.
value_eval_indexed::entry& value_eval_indexed::find(std::int64_t index) noexcept
{
    return const_cast<entry&>(std::as_const(*this).find(index));
}

IInteger* resolve_pIndex(document_services& document, pugi::xml_node element)
{
    INode* node = document.find_node(get_child_text(element, "pIndex"));
    // The type has to be tested before node_as, which casts without any check.
    if (node != nullptr && node->node_type() == NodeType_t::Integer)
        return &node_as<IInteger>(*node);
    log_indexed_element(element, std::source_location::current(),
                "{}. Invalid or no IInteger base 'pIndex' element.");
    return nullptr;
}

} // namespace GenICam::impl
