/*
 * Keeps a float bound as either a constant or a link to another node and reads it back as a
 * double. A link is followed at each read, so the linked node's errors reach the caller.
 */
#include "genicam_parser/impl/implement_inode_float.h"

#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/value_eval.h"

namespace GenICam::impl {

node_or_const_value<double> resolve_float_bound(document_services& document, pugi::xml_node element,
                                                const char* constant_name, const char* link_name, INode& self)
{
    const auto found = resolve_link_or_value_from_contents(document, element, constant_name, link_name);
    // An absent bound is kept apart from a constant 0, which lets min, max and inc choose their
    // own default.
    if (!found)
        return {};
    if (INode* link = found->first; link != nullptr) {
        node_base_data::register_dependent(*link, self);
        return node_or_const_value<double>::make_link(*link);
    }
    return node_or_const_value<double>::make_constant(found->second.as_double());
}

expected<double> read_float_bound(const node_or_const_value<double>& bound, std::uint32_t flags)
{
    if (INode* link = bound.link(); link != nullptr)
        return get_eval_val<double>(*link, flags);
    return bound.constant();
}

} // namespace GenICam::impl
