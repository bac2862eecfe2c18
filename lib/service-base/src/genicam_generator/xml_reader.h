#pragma once
// Reads elements of a parsed GenICam register description back into node
// records. The reader only reads: it never changes the document, never logs
// and never fails on content; what it does not recognise becomes an empty
// field or no node. Documents may come from a camera, so no walk recurses:
// Group nesting is followed with an explicit stack. Stateless, safe from any
// thread as long as the document does not change meanwhile.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <pugixml.hpp>

#include "genicam_generator/node_records.h"

namespace genicam_gen {

// Texts above this size are refused before they reach the parser.
inline constexpr std::size_t max_document_bytes = 64u * 1024u * 1024u;

// Elements nested deeper than this are refused. Real GenICam documents stay
// far below it; a document written with one tab per level grows with the
// square of its depth, so a deep one would be served many times its size.
inline constexpr std::size_t max_document_depth = 100;

// Parses a document text with pugixml's default options: std::errc::value_too_large
// above max_document_bytes, std::errc::too_many_links when elements nest deeper
// than max_document_depth, GenICam's invalid_document when it is not
// well-formed, std::errc::not_enough_memory when memory runs out.
std::expected<std::unique_ptr<pugi::xml_document>, std::error_code> parse_xml_document(std::string_view text);

// True when elements below the node nest deeper than `limit` levels (the
// node's own child elements are level 1). Iterative; stops at the first
// element past the limit.
bool nested_deeper_than(pugi::xml_node node, std::size_t limit) noexcept;

// Reads one element as the kind its element name names; nothing for other
// names (Group and EnumEntry included), a null handle, or a refused element
// (a Float with a pValueCopy or pIndex text, an Integer with a pIndex text).
std::optional<node_variant> read_node(pugi::xml_node element);

// Reads one element as kind K whatever its element name.
template <node_kind K>
std::optional<K> read_xml_as(pugi::xml_node element);

// The first element below the node (a document searches the children of its
// RegisterDescription element) whose Name attribute equals the name, Group
// elements descended; a null handle when none has it.
pugi::xml_node find_xml_node_by_name(pugi::xml_node node, std::string_view name);

// As find_xml_node_by_name, but from the root itself and matching the
// element name too.
pugi::xml_node find_xml_element(pugi::xml_node root, std::string_view element_name, std::string_view name);

// The element of that Name read as a node, only when it is of kind K.
template <node_kind K>
std::optional<K> read_node_as(pugi::xml_node node, std::string_view name)
{
    auto node_result = read_node(find_xml_node_by_name(node, name));
    if (!node_result)
        return std::nullopt;
    if (auto* kind = std::get_if<K>(&*node_result))
        return std::move(*kind);
    return std::nullopt;
}

// The first element of kind K with that Name, read, with its handle.
template <node_kind K>
std::optional<std::pair<K, pugi::xml_node>> find_xml_node_as(pugi::xml_node root, std::string_view name)
{
    auto element = find_xml_element(root, kind_element_name(kind_index_v<K>), name);
    if (!element)
        return std::nullopt;
    auto record = read_xml_as<K>(element);
    if (!record)
        return std::nullopt;
    return std::pair<K, pugi::xml_node>(std::move(*record), element);
}

} // namespace genicam_gen
