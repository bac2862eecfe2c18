#pragma once
// The walk over the node elements of a register description: children in
// document order, Group elements descended depth first where the walk meets
// them. Documents may come from a camera, so the nesting is followed with an
// explicit stack, never by recursion. Children of node elements (pFeature
// lists, enumeration entries) are never visited.
#include <vector>

#include <pugixml.hpp>

namespace genicam_fixup {

inline bool is_group(pugi::xml_node node) noexcept
{
    return node.type() == pugi::node_element && std::string_view(node.name()) == "Group";
}

// Calls visit(element) for every element below `parent` that is not a Group;
// stops at and returns the first element for which visit returns true, else
// an empty handle.
template <class Visit>
pugi::xml_node walk_node_elements(pugi::xml_node parent, Visit visit)
{
    std::vector<pugi::xml_node> resume;
    auto node = parent.first_child();
    while (node || !resume.empty()) {
        if (!node) {
            node = resume.back();
            resume.pop_back();
            continue;
        }
        if (is_group(node)) {
            resume.push_back(node.next_sibling());
            node = node.first_child();
            continue;
        }
        // The visitor may rewrite the element in place; its handle and its
        // place among the siblings stay.
        if (node.type() == pugi::node_element && visit(node))
            return node;
        node = node.next_sibling();
    }
    return {};
}

} // namespace genicam_fixup
