#pragma once
// A Category element: the features and sub-categories named by its pFeature
// children, and the tree below it flattened into one list of features.
// Holds no value and is read by no node. Threads as node_base_data.
#include <cstddef>
#include <span>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/icategory.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_bases.h"

namespace GenICam::impl {

class category_type final : public implement_inode<node_base_impl_readonly, ICategory, NodeType_t::Category> {
public:
    category_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    // The features count among the category's connected nodes.
    void collect_extra_invalidated(eval_list& out) const override;

    std::span<INode* const> features() const override { return {m_features, m_feature_count}; }
    // Depth first; a category reached again, also through a cycle, adds
    // nothing the first visit did not.
    std::vector<INode*> all_features() const override;

private:
    INode** m_features = nullptr; // in the document's arena
    std::size_t m_feature_count = 0;
};

} // namespace GenICam::impl
