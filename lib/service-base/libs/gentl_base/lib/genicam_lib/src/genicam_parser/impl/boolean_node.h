#pragma once
// The node classes of a Boolean element: a truth value stored as one of two
// integers, OnValue and OffValue, either in the node (boolean_Value_type)
// or in the node named by pValue (boolean_pValue_type).
// Threads as node_base_data.
#include <cstdint>
#include <span>
#include <system_error>

#include <pugixml.hpp>

#include "genicam_parser/iboolean.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/selected_nodes_container.h"

namespace GenICam::impl {

// OnValue and OffValue of the element, 1 and 0 when absent or unparsable.
std::int64_t read_on_value(pugi::xml_node element);
std::int64_t read_off_value(pugi::xml_node element);

template <class Base>
class implement_inode_boolean : public implement_inode<Base, IBoolean, NodeType_t::Boolean> {
public:
    implement_inode_boolean(document_services& document, pugi::xml_node element)
        : implement_inode<Base, IBoolean, NodeType_t::Boolean>(document, element),
          m_on_value(read_on_value(element)), m_off_value(read_off_value(element))
    {
    }

    // Answers both the IBoolean and the IEval query.
    std::span<INode* const> selected_nodes() const override { return m_selected.nodes(); }

protected:
    selected_nodes_container m_selected;
    std::int64_t m_on_value;
    std::int64_t m_off_value;
};

class boolean_Value_type final : public implement_inode_boolean<node_base_impl_value> {
public:
    boolean_Value_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    std::error_code set_val(bool value, std::uint32_t flags) override;
    expected<bool> get_val(std::uint32_t flags) override;

private:
    std::int64_t m_value = 0;
};

class boolean_pValue_type final : public implement_inode_boolean<node_base_impl_dependent_cache> {
public:
    boolean_pValue_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override { return m_pvalue; }
    void collect_extra_invalidated(eval_list& out) const override;
    std::error_code set_val(bool value, std::uint32_t flags) override;
    expected<bool> get_val(std::uint32_t flags) override;

private:
    INode* m_pvalue = nullptr;
};

} // namespace GenICam::impl
