#pragma once
// Joins a node base (first in the object) and the node's typed interface
// (after it): the INode operations of the interface forward to the node
// data, and the node's IEval and INode faces find each other. Node classes
// derive from it, mostly through the typed parts (implement_inode_Integer_type
// and its kin), and add their value operations.
// Threads as node_base_data.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/inode.h"

namespace GenICam::impl {

template <class Base, class Interface, NodeType_t Type>
class implement_inode : public Base, public Interface {
public:
    implement_inode(document_services& document, pugi::xml_node element) : Base(document, element) {}

    INode& inode() final { return static_cast<Interface&>(*this); }

    NodeType_t node_type() const final { return Type; }
    std::string_view name() const final { return Base::name(); }
    std::string_view display_name() const final { return Base::display_name(); }
    std::string_view description() const final { return Base::description(); }
    std::string_view tooltip() const final { return Base::tooltip(); }
    NameSpace_t name_space() const final { return Base::name_space(); }
    MergePriority_t merge_priority() const final { return Base::merge_priority(); }
    std::optional<bool> expose_static() const final { return Base::expose_static(); }
    std::string_view docu_url() const final { return Base::docu_url(); }
    bool is_deprecated() const final { return Base::is_deprecated(); }
    bool is_streamable() const final { return Base::is_streamable(); }
    Access_t access_mode() const final { return Base::access_mode(); }
    Visibility_t visibility() const final { return Base::get_visibility(); }
    std::optional<std::uint64_t> event_id() const final { return Base::event_id(); }
    INode* alias() const final { return Base::resolve_optional_node("pAlias"); }
    INode* cast_alias() const final { return Base::resolve_optional_node("pCastAlias"); }
    INode* block_polling() const final { return Base::resolve_optional_node("pBlockPolling"); }
    bool is_implemented() const final { return Base::is_implemented(); }
    bool is_available() const final { return Base::is_available(); }
    bool is_locked() const final { return Base::is_locked(); }
    expected<bool> is_implemented(std::uint32_t flags) const final { return Base::is_implemented(flags); }
    expected<bool> is_available(std::uint32_t flags) const final { return Base::is_available(flags); }
    expected<bool> is_locked(std::uint32_t flags) const final { return Base::is_locked(flags); }
    std::span<const extension_entry> extensions() const final { return Base::extensions(); }
    void set_value_changed_callback(const std::function<void(INode&)>& callback) final
    {
        Base::set_value_changed_callback(callback);
    }
    IEval* get_eval() final { return this; }
    std::span<INode* const> selecting_nodes() const final { return Base::selecting_nodes(); }
    std::vector<INode*> connected_nodes() const final { return Base::connected_nodes(); }
    INode* lock_node() const final { return Base::lock_node(); }

protected:
    ~implement_inode() override = default;
};

} // namespace GenICam::impl
