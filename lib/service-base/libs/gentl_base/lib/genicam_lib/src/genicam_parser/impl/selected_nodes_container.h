#pragma once
// The nodes named by a node's pSelected children: the features a selector
// switches. The array lives in the document's arena.
// Filled on the document's thread during resolution; afterwards only read.
#include <cstddef>
#include <span>

#include <pugixml.hpp>

#include "genicam_parser/inode.h"

namespace GenICam::impl {

class document_services;

class selected_nodes_container {
public:
    // Looks up every pSelected child of `element` in document order; a name
    // that names no node is logged and left out. Each selected node then
    // learns that `selector` selects it.
    void resolve(INode& selector, document_services& document, pugi::xml_node element);

    std::span<INode* const> nodes() const noexcept { return {m_nodes, m_count}; }

private:
    INode** m_nodes = nullptr;
    std::size_t m_count = 0;
};

} // namespace GenICam::impl
