#pragma once
// The three bases a node class derives from, by what it holds:
// - node_base_impl_value: nodes that hold or own their value (Value-form
//   Integer, Float and Boolean, registers, ports, ...). They know who reads
//   them and, after a write of their own, invalidate and notify along a list
//   computed once when the document is resolved.
// - node_base_impl_dependent_cache: nodes that compute from other nodes or
//   hold a constant; they know who reads them but never announce a change.
// - node_base_impl_readonly: nodes read by nobody (categories, enum entries).
// Threads as node_base_data.
#include <span>

#include <pugixml.hpp>

#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/small_vector.h"

namespace GenICam::impl {

class node_base_impl_value : public node_base_data {
public:
    void invalidate() final { invalidate_cache(); }
    void add_dependent(INode& node) final;
    void prepare_write_invalidation(walk_budget& budget) final;
    std::span<IEval* const> dependents() const final { return m_dependents.span(); }

    // Drops this node's cached value; nodes that cache nothing keep the default.
    virtual void invalidate_cache() {}

protected:
    using node_base_data::node_base_data;

    // After a change of this node's value: invalidate every node of the
    // write-invalidation list (but this one when skip_self: its cache holds
    // what was just written), then notify all of them, this one included.
    void invalidate_and_notify(bool skip_self);

private:
    small_vector<IEval*, 8> m_dependents;
    eval_list m_write_invalidation;
    // The walk did not fit the document's budget: computed on every write.
    bool m_write_invalidation_on_demand = false;
};

class node_base_impl_dependent_cache : public node_base_data {
public:
    void add_dependent(INode& node) final;
    std::span<IEval* const> dependents() const final { return m_dependents.span(); }

protected:
    using node_base_data::node_base_data;

private:
    small_vector<IEval*, 8> m_dependents;
};

class node_base_impl_readonly : public node_base_data {
protected:
    using node_base_data::node_base_data;
};

} // namespace GenICam::impl
