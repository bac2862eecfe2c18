/*
 * Ties an element to the node its pValue names and answers bounds through that node. Resolving
 * comes first: it stores the node and registers the element as its dependent. After that, bound
 * reads prefer what the element states itself and turn to the stored node only for what is absent.
 */
#include "genicam_parser/impl/pvalue_link.h"

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/implement_inode_float.h"
#include "genicam_parser/impl/implement_inode_integer.h"
#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/value_eval.h"

namespace GenICam::impl {
namespace {

// Overloaded on the value type so that the read_bound template can call one name for both integers
// and floats.
expected<std::int64_t> read_pvalue_own_bound(const node_or_const_value<std::int64_t>& own, std::uint32_t flags)
{
    return read_int_bound(own, flags);
}

expected<double> read_pvalue_own_bound(const node_or_const_value<double>& own, std::uint32_t flags)
{
    return read_float_bound(own, flags);
}

} // namespace

bool pvalue_link::resolve(document_services& document, pugi::xml_node element, INode& self)
{
    m_node = document.find_node(get_child_text(element, "pValue"));
    if (m_node != nullptr)
        node_base_data::register_dependent(*m_node, self);
    return m_node != nullptr;
}

void pvalue_link::collect_links(eval_list& out) const
{
    if (m_node != nullptr)
        out.push_back(m_node->get_eval());
}

template <class T>
expected<T> pvalue_link::read_bound(const node_or_const_value<T>& own, bound which, std::uint32_t flags) const
{
    // The element's own bound wins, and it is answered even when pValue named no node.
    if (!own.is_absent())
        return read_pvalue_own_bound(own, flags);
    if (m_node == nullptr)
        return make_unexpected(error::not_implemented);
    switch (which) {
    case bound::min:
        return get_eval_min<T>(*m_node, flags);
    case bound::max:
        return get_eval_max<T>(*m_node, flags);
    case bound::inc:
        break;
    }
    return get_eval_inc<T>(*m_node, flags);
}

// The template body is visible only here, so these two instantiations are what other sources link
// against; a further T needs its own line.
template expected<std::int64_t> pvalue_link::read_bound<std::int64_t>(const node_or_const_value<std::int64_t>&,
                                                                      bound, std::uint32_t) const;
template expected<double> pvalue_link::read_bound<double>(const node_or_const_value<double>&, bound,
                                                          std::uint32_t) const;

} // namespace GenICam::impl
