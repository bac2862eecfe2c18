/*
 * Holds the lookups over the node list and its passage to XML. Writing from scratch goes through
 * write_xml, which serialize wraps in a document of its own, while merge_into_xml works on a
 * document that already exists and adds elements only for nodes it cannot find there. Both hand
 * the records to write_node in list order. remove_dangling_links changes the records themselves,
 * so its effect shows only in XML written after it.
 */
#include "genicam_generator/node_collection.h"

#include <unordered_set>

#include "genicam_generator/xml_reader.h"
#include "genicam_generator/xml_writer.h"

namespace genicam_gen {

namespace {

// Erases in place: the names that stay keep their order, and a name listed twice stays twice.
void keep_known(links& list, const std::unordered_set<std::string_view>& known)
{
    std::erase_if(list, [&](const std::string& name) { return !known.contains(name); });
}

// The document's RegisterDescription element: its first element child, so
// that a parsed declaration in front of it is not taken for it; the element
// itself when the caller hands that over instead of the document.
pugi::xml_node register_description_of(pugi::xml_node document)
{
    if (document.type() == pugi::node_element && std::string_view(document.name()) == "RegisterDescription")
        return document;
    auto node = document.first_child();
    while (node && node.type() != pugi::node_element)
        node = node.next_sibling();
    return node;
}

} // namespace

node_variant* node_collection::find_node(std::string_view name)
{
    for (auto& node : m_nodes)
        if (node_name(node) == name)
            return &node;
    return nullptr;
}

const node_variant* node_collection::find_node(std::string_view name) const
{
    return const_cast<node_collection*>(this)->find_node(name);
}

bool node_collection::contains(std::string_view name) const
{
    return find_node(name) != nullptr;
}

void node_collection::write_xml(const document_info& info, pugi::xml_node parent) const
{
    // The declaration has to come before the root element, as XML allows it only at the very start
    // of a document.
    auto declaration = parent.append_child(pugi::node_declaration);
    declaration.set_name("xml");
    declaration.append_attribute("version").set_value("1.0");
    auto root = parent.append_child("RegisterDescription");
    write_document_header(root, info);
    for (const auto& node : m_nodes)
        write_node(root.append_child("Node"), node);
}

std::string node_collection::serialize(const document_info& info) const
{
    pugi::xml_document document;
    write_xml(info, document);
    return serialize_to_string(document);
}

void node_collection::merge_into_xml(pugi::xml_node document) const
{
    auto root = register_description_of(document);
    if (!root)
        return;
    for (const auto& node : m_nodes) {
        auto element = find_xml_node_by_name(document, node_name(node));
        if (!element)
            element = root.append_child("Node");
        write_node(element, node);
    }
}

void node_collection::remove_dangling_links()
{
    // Filled from the whole list before a link is judged, because a Category may name a node that
    // comes later. The set holds views, which stay good since the second loop edits link lists and
    // no Name. With nodes A and B, a pFeature of A, X, B becomes A, B.
    std::unordered_set<std::string_view> known;
    known.reserve(m_nodes.size());
    for (const auto& node : m_nodes)
        known.insert(node_name(node));
    for (auto& node : m_nodes) {
        std::visit(
            [&](auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, Category>)
                    keep_known(kind.pFeature, known);
                else if constexpr (std::is_same_v<K, IntReg> || std::is_same_v<K, MaskedIntReg> ||
                                   std::is_same_v<K, Boolean> || std::is_same_v<K, Integer> ||
                                   std::is_same_v<K, Enumeration>)
                    keep_known(kind.pSelected, known);
            },
            node);
    }
}

} // namespace genicam_gen
