#include "genicam_parser/impl/invalidation_walk.h"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace GenICam::impl {
namespace {

// Most walks touch a handful of nodes: a linear search beats hashing there.
constexpr std::size_t k_walk_linear_search_limit = 16;
constexpr std::size_t k_not_found = static_cast<std::size_t>(-1);

// Nodes in insertion order, each once.
class ordered_node_set {
public:
    std::size_t find(IEval* node) const
    {
        if (m_index.empty()) {
            for (std::size_t i = 0; i < m_items.size(); ++i)
                if (m_items[i] == node)
                    return i;
            return k_not_found;
        }
        const auto it = m_index.find(node);
        return it == m_index.end() ? k_not_found : it->second;
    }

    // The caller has made sure the node is absent.
    void append(IEval* node)
    {
        m_items.push_back(node);
        if (!m_index.empty()) {
            m_index.emplace(node, m_items.size() - 1);
        } else if (m_items.size() > k_walk_linear_search_limit) {
            m_index.reserve(m_items.size() * 2);
            for (std::size_t i = 0; i < m_items.size(); ++i)
                m_index.emplace(m_items[i], i);
        }
    }

    bool insert(IEval* node)
    {
        if (find(node) != k_not_found)
            return false;
        append(node);
        return true;
    }

    std::size_t size() const noexcept { return m_items.size(); }
    eval_list take() { return std::move(m_items); }

private:
    eval_list m_items;
    std::unordered_map<IEval*, std::size_t> m_index;
};

enum mark : std::uint8_t { reached_by_target = 1, reached_by_dependent = 2 };

// The nodes visited so far, each with the directions it was reached from.
class visit_set {
public:
    explicit visit_set(IEval& start)
    {
        m_nodes.append(&start);
        m_marks.push_back(reached_by_target | reached_by_dependent);
    }

    // True when the node had not been reached from this direction before.
    bool mark(IEval* node, std::uint8_t which)
    {
        const auto index = m_nodes.find(node);
        if (index == k_not_found) {
            m_nodes.append(node);
            m_marks.push_back(which);
            return true;
        }
        if ((m_marks[index] & which) != 0)
            return false;
        m_marks[index] |= which;
        return true;
    }

    eval_list take() { return m_nodes.take(); }

private:
    ordered_node_set m_nodes;
    std::vector<std::uint8_t> m_marks;
};

// One suspended call of the recursive definition: walk_dependents(node) or
// walk_targets(node), with the position it has reached.
struct frame {
    frame(bool walks_targets, IEval* walked) noexcept : targets(walks_targets), node(walked) {}

    bool targets;
    IEval* node;
    bool closure_done = false;     // walk_targets: closure computed, dependents walked
    bool dependents_phase = false; // walk_dependents: invalidated nodes done
    std::size_t index = 0;
    eval_list closure; // walk_targets only
};

class walker {
public:
    walker(IEval& start, std::size_t max_steps) : m_visits(start), m_max_steps(max_steps) {}

    walk_result run(IEval& start, bool targets)
    {
        m_stack.push_back(frame(targets, &start));
        while (!m_stack.empty()) {
            if (!step())
                return {std::nullopt, m_steps};
            if (m_stack.back().targets ? !advance_targets() : !advance_dependents())
                return {std::nullopt, m_steps};
        }
        return {m_visits.take(), m_steps};
    }

private:
    bool step() noexcept { return ++m_steps <= m_max_steps; }

    // walk_dependents(x): the nodes x invalidates are walked as targets, then
    // the nodes that read x are walked as dependents.
    bool advance_dependents()
    {
        auto& top = m_stack.back();
        if (!top.dependents_phase) {
            const auto targets = top.node->invalidated_nodes();
            if (top.index < targets.size()) {
                IEval* next = targets[top.index++];
                if (m_visits.mark(next, reached_by_target))
                    m_stack.push_back(frame(true, next));
                return true;
            }
            top.dependents_phase = true;
            top.index = 0;
        }
        const auto dependents = top.node->dependents();
        if (top.index < dependents.size()) {
            IEval* next = dependents[top.index++];
            if (m_visits.mark(next, reached_by_dependent))
                m_stack.push_back(frame(false, next));
            return true;
        }
        m_stack.pop_back();
        return true;
    }

    // walk_targets(y): everything y invalidates transitively is collected
    // first; then y's dependents are walked, then each collected node's.
    bool advance_targets()
    {
        auto& top = m_stack.back();
        if (!top.closure_done) {
            auto closure = collect_closure(*top.node);
            if (!closure)
                return false;
            top.closure = std::move(*closure);
            top.closure_done = true;
            IEval* node = top.node;
            m_stack.push_back(frame(false, node)); // invalidates `top`
            return true;
        }
        if (top.index < top.closure.size()) {
            IEval* next = top.closure[top.index++];
            if (m_visits.mark(next, reached_by_target))
                m_stack.push_back(frame(false, next));
            return true;
        }
        m_stack.pop_back();
        return true;
    }

    // The nodes reachable from `y` over one or more invalidated-node or
    // extra-invalidated steps, breadth first.
    std::optional<eval_list> collect_closure(const IEval& y)
    {
        ordered_node_set closure;
        eval_list frontier;
        y.collect_invalidated(frontier);
        eval_list added;
        while (!frontier.empty()) {
            added.clear();
            for (IEval* node : frontier) {
                if (!step())
                    return std::nullopt;
                if (closure.insert(node))
                    added.push_back(node);
            }
            frontier.clear();
            for (IEval* node : added)
                node->collect_invalidated(frontier);
        }
        return closure.take();
    }

    visit_set m_visits;
    std::vector<frame> m_stack;
    std::size_t m_steps = 0;
    std::size_t m_max_steps;
};

// Breadth-first search over (node, how it was reached). A node reached as a
// target is walked as a dependent too, and also passes the target state on
// over its extra-invalidated nodes; that is the set the exact walks visit.
eval_list reachable(IEval& start, bool start_as_target)
{
    enum state : std::uint8_t { as_dependent = 1, as_target = 3 };
    std::unordered_map<IEval*, std::uint8_t> reached;
    eval_list order;
    std::vector<std::pair<IEval*, std::uint8_t>> queue;
    const auto reach = [&](IEval* node, std::uint8_t how) {
        auto [it, inserted] = reached.try_emplace(node, how);
        if (inserted)
            order.push_back(node);
        else if ((it->second & how) == how)
            return;
        it->second |= how;
        queue.emplace_back(node, how);
    };
    reach(&start, start_as_target ? as_target : as_dependent);
    eval_list extra;
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const auto [node, how] = queue[next];
        for (IEval* target : node->invalidated_nodes())
            reach(target, as_target);
        for (IEval* dependent : node->dependents())
            reach(dependent, as_dependent);
        if (how != as_target)
            continue;
        extra.clear();
        node->collect_extra_invalidated(extra);
        for (IEval* target : extra)
            reach(target, as_target);
    }
    return order;
}

} // namespace

eval_list invalidation_walk::reachable_for_write(IEval& start)
{
    return reachable(start, false);
}

eval_list invalidation_walk::reachable_for_event(IEval& start)
{
    return reachable(start, true);
}

walk_result invalidation_walk::for_write(IEval& start, std::size_t max_steps)
{
    return walker(start, max_steps).run(start, false);
}

walk_result invalidation_walk::for_event(IEval& start, std::size_t max_steps)
{
    return walker(start, max_steps).run(start, true);
}

} // namespace GenICam::impl
