#pragma once
// The face nodes show each other inside the library: resolution of links,
// the dependency graph along which a change invalidates cached values, and
// the value-changed notification. INode::get_eval hands it out; the document
// destroys its nodes through it.
// Not thread-safe: built and resolved on the document's thread, afterwards
// the lists are only read; invalidation and callbacks are serialised by the
// document's user.
#include <span>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/inode.h"

namespace GenICam::impl {

class document_services;
class walk_budget;
class IEval;

using eval_list = std::vector<IEval*>;

class IEval {
public:
    virtual ~IEval() = default;

    virtual INode& inode() = 0;
    // The common links, the event registration, then do_resolve_references.
    virtual void resolve_references(document_services& document) = 0;
    // Invalidates, then notifies, every node of the event list.
    virtual void on_event() = 0;
    virtual void prepare_event_invalidation(walk_budget& budget) = 0;
    // Drops the node's cached value; only nodes that hold a value have one.
    virtual void invalidate() = 0;
    virtual void notify_value_changed() = 0;
    // `node` named this node in a pInvalidator element.
    virtual void add_invalidated_node(INode& node) = 0;
    // `node` reads this node's value; nodes without a value ignore it.
    virtual void add_dependent(INode& node) = 0;
    virtual void prepare_write_invalidation(walk_budget& budget) = 0;
    virtual std::span<IEval* const> dependents() const = 0;
    virtual void add_selecting_node(INode& node) = 0;
    virtual std::span<IEval* const> invalidated_nodes() const = 0;
    // Appends the invalidated nodes, then collect_extra_invalidated.
    virtual void collect_invalidated(eval_list& out) const = 0;
    virtual void do_resolve_references(document_services& document, pugi::xml_node element) = 0;
    // Nodes invalidated together with this one (a pValue node's value node).
    virtual void collect_extra_invalidated(eval_list& out) const = 0;
    virtual std::span<INode* const> selected_nodes() const = 0;
    // The node whose access mode this one adopts when it has none of its own.
    virtual INode* access_source() const = 0;

protected:
    IEval() = default;
    IEval(const IEval&) = delete;
    IEval& operator=(const IEval&) = delete;
};

} // namespace GenICam::impl
