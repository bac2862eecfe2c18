/*
 * Collects the nodes a category names and flattens the tree below it. The constructor reserves one
 * slot for each pFeature child, and resolving references later fills the slots from the front with
 * the nodes it finds, so features() never exposes a null.
 */
#include "genicam_parser/impl/category_node.h"

#include <algorithm>
#include <unordered_set>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {

category_type::category_type(document_services& document, pugi::xml_node element)
    : implement_inode(document, element)
{
    const auto slots = count_children_named(element, "pFeature");
    if (slots == 0)
        return;
    m_features = document.get_allocator().allocate_object<INode*>(slots);
    std::fill_n(m_features, slots, nullptr);
}

// Must run once with the element given to the constructor: the count is not reset, and the array
// has no room beyond the children counted there.
void category_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    for (auto child : element.children("pFeature")) {
        const std::string_view text = child.text().get();
        if (INode* feature = document.find_node(text); feature != nullptr)
            m_features[m_feature_count++] = feature;
        else
            log_node(log_warning, "{}. Failed to resolve 'pFeature' name: {}.", text);
    }
}

void category_type::collect_extra_invalidated(eval_list& out) const
{
    for (INode* feature : features())
        out.push_back(feature->get_eval());
}

std::vector<INode*> category_type::all_features() const
{
    // Iterative: a camera's category tree may be deep or contain itself.
    struct position {
        std::span<INode* const> features;
        std::size_t next;
    };
    std::vector<INode*> result;
    std::unordered_set<const INode*> in_result;
    // Starts with this category, so a cycle leading back here is not entered again.
    std::unordered_set<const INode*> visited_categories{static_cast<const ICategory*>(this)};
    std::vector<position> stack{{features(), 0}};
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.next == top.features.size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before any push, so the parent resumes at its next feature once the
        // sub-category is finished. For A, Sub(B, A), C the result is A, B, C.
        INode* feature = top.features[top.next++];
        if (feature->node_type() != NodeType_t::Category) {
            if (in_result.insert(feature).second)
                result.push_back(feature);
            continue;
        }
        if (visited_categories.insert(feature).second)
            stack.push_back({static_cast<ICategory*>(feature)->features(), 0}); // invalidates `top`
    }
    return result;
}

} // namespace GenICam::impl
