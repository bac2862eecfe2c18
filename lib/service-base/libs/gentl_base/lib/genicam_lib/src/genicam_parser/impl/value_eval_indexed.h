#pragma once
// The index table of a pIndex-based node: the values (constants or links)
// chosen by the current value of the pIndex node, with a default for every
// index the table does not hold.
// Filled on the document's thread during resolution; afterwards only read.
#include <cstdint>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/iinteger.h"
#include "genicam_parser/inode.h"

namespace GenICam::impl {

class document_services;

class value_eval_indexed {
public:
    struct entry {
        std::int64_t index = -1;
        INode* node = nullptr; // null for a constant
        std::int64_t integer = 0;
        double floating = 0.0;
    };

    // pValueDefault/ValueDefault, then the pValueIndexed and the ValueIndexed
    // children in document order. Without any default the table stays empty
    // and the node is unusable: false.
    bool resolve_references(document_services& document, pugi::xml_node element, INode& self,
                            bool float_values);

    // The first entry of that index, else the default entry.
    const entry& find(std::int64_t index) const noexcept;
    entry& find(std::int64_t index) noexcept;
    bool is_default(const entry& candidate) const noexcept { return &candidate == &m_default; }

    const std::vector<entry>& entries() const noexcept { return m_entries; }
    const entry& default_entry() const noexcept { return m_default; }

private:
    std::vector<entry> m_entries;
    entry m_default;
};

// The Integer node named by the element's pIndex child; null, with a
// message, when it names none or another type.
IInteger* resolve_pIndex(document_services& document, pugi::xml_node element);

} // namespace GenICam::impl
