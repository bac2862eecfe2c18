/*
 * Keeps the lists of nodes that read a node, each reader once, and spreads a written value's
 * change along a list prepared beforehand or, if that did not fit the budget, computed at the
 * write.
 */
#include "genicam_parser/impl/node_bases.h"

#include <utility>

#include "genicam_parser/impl/invalidation_walk.h"

namespace GenICam::impl {

void node_base_impl_value::add_dependent(INode& node)
{
    IEval* eval = node.get_eval();
    if (!m_dependents.contains(eval))
        m_dependents.push_back(eval);
}

void node_base_impl_value::prepare_write_invalidation(walk_budget& budget)
{
    auto walk = invalidation_walk::for_write(*this, budget.next_walk_limit());
    budget.consume(walk.steps);
    if (walk.visited) {
        m_write_invalidation = std::move(*walk.visited);
        m_write_invalidation_on_demand = false;
    } else {
        m_write_invalidation.clear();
        m_write_invalidation_on_demand = true;
    }
}

void node_base_impl_value::invalidate_and_notify(bool skip_self)
{
    const eval_list computed =
        m_write_invalidation_on_demand ? invalidation_walk::reachable_for_write(*this) : eval_list{};
    const eval_list& nodes = m_write_invalidation_on_demand ? computed : m_write_invalidation;
    // Invalidation finishes for the whole list before any callback runs, so callbacks do not read
    // stale caches. skip_self spares only this node's cache; its own callback still runs.
    for (IEval* node : nodes)
        if (!skip_self || node != this)
            node->invalidate();
    for (IEval* node : nodes)
        node->notify_value_changed();
}

void node_base_impl_dependent_cache::add_dependent(INode& node)
{
    IEval* eval = node.get_eval();
    if (!m_dependents.contains(eval))
        m_dependents.push_back(eval);
}

} // namespace GenICam::impl
