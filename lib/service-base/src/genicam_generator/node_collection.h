#pragma once
// The ordered nodes of one generated document. Nodes are only appended, in a
// linked list, so a reference returned by an add or find stays valid for
// the collection's life. Lookups walk the list; names compare byte for
// byte. Not thread-safe; the thread that builds the document owns it.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "genicam_generator/document_info.h"
#include "genicam_generator/node_records.h"

namespace genicam_gen {

class node_collection {
public:
    node_collection() = default;

    // Only rvalues bind here; use add_node_copy for a record the caller keeps.
    template <node_kind K>
    K& add_node(K&& record)
    {
        return std::get<K>(m_nodes.emplace_back(std::in_place_type<K>, std::move(record)));
    }

    template <node_kind K>
    K& add_node_copy(const K& record)
    {
        return std::get<K>(m_nodes.emplace_back(std::in_place_type<K>, record));
    }

    node_variant& add_variant(node_variant&& node) { return m_nodes.emplace_back(std::move(node)); }

    // The first node of kind K with that Name; nodes of other kinds are passed over.
    template <node_kind K>
    K* find_node(std::string_view name)
    {
        for (auto& node : m_nodes)
            if (auto* kind = std::get_if<K>(&node); kind && kind->Name == name)
                return kind;
        return nullptr;
    }

    template <node_kind K>
    const K* find_node(std::string_view name) const
    {
        return const_cast<node_collection*>(this)->find_node<K>(name);
    }

    // The first node of any kind with that Name.
    node_variant* find_node(std::string_view name);
    const node_variant* find_node(std::string_view name) const;
    bool contains(std::string_view name) const;

    // Declaration, RegisterDescription header and one element per node.
    void write_xml(const document_info& info, pugi::xml_node parent) const;
    std::string serialize(const document_info& info) const;
    // Writes every node over the element of its Name (Groups descended) or,
    // without one, appends it to the document's RegisterDescription element.
    void merge_into_xml(pugi::xml_node document) const;
    // Drops pFeature and pSelected members that name no node of the
    // collection; every other link is kept.
    void remove_dangling_links();

    std::size_t size() const noexcept { return m_nodes.size(); }
    auto begin() noexcept { return m_nodes.begin(); }
    auto end() noexcept { return m_nodes.end(); }
    auto begin() const noexcept { return m_nodes.begin(); }
    auto end() const noexcept { return m_nodes.end(); }

private:
    std::list<node_variant> m_nodes;
};

} // namespace genicam_gen
