#pragma once
// Category nodes. Ownership and threads as INode.
#include <span>
#include <vector>

#include "genicam_parser/inode.h"

namespace GenICam {

class ICategory : public INode {
public:
    // The pFeature targets, sub-categories included.
    virtual std::span<INode* const> features() const = 0;
    // The tree flattened depth-first: each feature once, no categories.
    virtual std::vector<INode*> all_features() const = 0;

protected:
    ICategory() = default;
    ICategory(const ICategory&) = default;
    ICategory& operator=(const ICategory&) = default;
    ~ICategory() = default;
};

} // namespace GenICam
