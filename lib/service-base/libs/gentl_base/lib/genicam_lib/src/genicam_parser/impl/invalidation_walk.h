#pragma once
// Computes which nodes a change of one node invalidates and notifies, in the
// order they are visited. Write walks follow, from the changed node, the
// nodes it invalidates (pInvalidator) and the nodes that read it
// (dependents); event walks start from the targets' side. The walk is
// iterative and each node is marked at most once per direction, so cycles
// and long chains in a camera's document neither loop nor exhaust the stack.
// Not thread-safe; reads the finished lists of the nodes it walks.
#include <cstddef>
#include <optional>

#include "genicam_parser/impl/ieval.h"

namespace GenICam::impl {

// Steps the document still allows for precomputed walks. A document whose
// lists would grow with the square of its size (a long chain of links) stops
// precomputing and leaves the rest of its nodes to walk on demand, so its
// memory stays bounded.
class walk_budget {
public:
    static constexpr std::size_t per_walk_limit = std::size_t{1} << 15;
    static constexpr std::size_t document_limit = std::size_t{1} << 20;

    explicit walk_budget(std::size_t total = document_limit) noexcept : m_remaining(total) {}

    std::size_t next_walk_limit() const noexcept
    {
        return m_remaining < per_walk_limit ? m_remaining : per_walk_limit;
    }
    void consume(std::size_t steps) noexcept { m_remaining -= steps < m_remaining ? steps : m_remaining; }

private:
    std::size_t m_remaining;
};

struct walk_result {
    std::optional<eval_list> visited; // empty when the step limit was reached
    std::size_t steps = 0;
};

class invalidation_walk {
public:
    // `start` first, then every node a write of it must invalidate.
    static walk_result for_write(IEval& start, std::size_t max_steps);
    // `start` first, then every node its event must invalidate.
    static walk_result for_event(IEval& start, std::size_t max_steps);

    // The same nodes as for_write and for_event, found in time linear in
    // the graph, breadth first. The exact order above costs time that grows
    // with the square of a long chain; nodes whose precomputed walk did not
    // fit the budget use these at every change instead.
    static eval_list reachable_for_write(IEval& start);
    static eval_list reachable_for_event(IEval& start);
};

} // namespace GenICam::impl
