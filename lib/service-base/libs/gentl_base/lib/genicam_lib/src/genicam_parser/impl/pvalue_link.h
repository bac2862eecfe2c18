#pragma once
// The node an Integer or Float element with pValue stands for: reads, writes
// and the bounds the element does not give itself go to it. Without a
// resolved pValue every access answers 0x80000004.
// Resolved on the document's thread; afterwards only read.
#include <cstdint>
#include <system_error>

#include <pugixml.hpp>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/impl/ieval.h"
#include "genicam_parser/impl/node_or_const_value.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/inode.h"

namespace GenICam::impl {

class document_services;

class pvalue_link {
public:
    enum class bound { min, max, inc };

    // The node named by pValue, registered so that its changes reach
    // `self`; false when it names no node.
    bool resolve(document_services& document, pugi::xml_node element, INode& self);
    INode* node() const noexcept { return m_node; }
    void collect_links(eval_list& out) const;

    // T is std::int64_t or double. Inline: every read of such a node passes here.
    template <class T>
    expected<T> read(std::uint32_t flags) const
    {
        if (m_node == nullptr)
            return make_unexpected(error::not_implemented);
        return get_eval_val<T>(*m_node, flags);
    }
    template <class T>
    std::error_code write(T value, std::uint32_t flags) const
    {
        if (m_node == nullptr)
            return make_error_code(error::not_implemented);
        return set_eval_val(*m_node, value, flags);
    }
    // The element's own bound, else the linked node's.
    template <class T>
    expected<T> read_bound(const node_or_const_value<T>& own, bound which, std::uint32_t flags) const;

private:
    INode* m_node = nullptr;
};

} // namespace GenICam::impl
