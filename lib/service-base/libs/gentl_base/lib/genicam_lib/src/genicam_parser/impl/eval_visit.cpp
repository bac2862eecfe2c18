/*
 * Decides for each step of an evaluation whether the node is evaluated, answered from memory or
 * refused. The nested visits of a thread share one state: a count of open visits, a stack of the
 * (node, purpose) pairs in progress and the values read so far. The constructor tests depth, then
 * cycle, then remembered value, and pushes the pair only if none applies. Destructors undo this in
 * reverse order, so visits must be nested scopes; the outermost one drops the values.
 */
#include "genicam_parser/impl/eval_visit.h"

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "genicam_parser/impl/node_base_data.h"

namespace GenICam::impl {
namespace {

struct pending_visit {
    const INode* node;
    eval_purpose purpose;
};

struct value_key {
    const INode* node;
    std::uint32_t flags;
    bool operator==(const value_key&) const noexcept = default;
};

struct value_key_hash {
    std::size_t operator()(const value_key& key) const noexcept
    {
        return std::hash<const void*>{}(key.node) ^ (std::size_t{key.flags} * 0x9E3779B97F4A7C15u);
    }
};

struct remembered_value {
    value_key key;
    expected<math_parser::tValue> value;
};

// Most evaluations touch a handful of nodes: a short list searched in order.
// A formula or document that touches many gets a hash index beside it.
constexpr std::size_t k_linear_search_limit = 16;

struct evaluation_state {
    std::size_t open_visits = 0;
    std::vector<pending_visit> pending;
    std::vector<remembered_value> values;
    std::unordered_map<value_key, std::size_t, value_key_hash> index;

    const remembered_value* find(const value_key& key) const
    {
        if (values.size() <= k_linear_search_limit) {
            for (const auto& entry : values)
                if (entry.key == key)
                    return &entry;
            return nullptr;
        }
        const auto it = index.find(key);
        return it == index.end() ? nullptr : &values[it->second];
    }

    void add(const value_key& key, const expected<math_parser::tValue>& value)
    {
        // Up to 16 values live in the list alone. The 17th puts the whole list into the index and
        // later ones add just themselves, which matches the size test by which find() chooses
        // where to look.
        values.push_back({key, value});
        if (values.size() == k_linear_search_limit + 1)
            for (std::size_t i = 0; i < values.size(); ++i)
                index.emplace(values[i].key, i);
        else if (values.size() > k_linear_search_limit + 1)
            index.emplace(key, values.size() - 1);
    }

    void clear_values() noexcept
    {
        values.clear();
        index.clear();
    }
};

thread_local evaluation_state t_state;

bool is_pending(const INode& node, eval_purpose purpose)
{
    for (const auto& visit : t_state.pending)
        if (visit.node == &node && visit.purpose == purpose)
            return true;
    return false;
}

// Where the cycle closed by revisiting (node, purpose) starts in the pending list.
std::size_t cycle_start(const INode& node, eval_purpose purpose)
{
    for (std::size_t i = 0; i < t_state.pending.size(); ++i)
        if (t_state.pending[i].node == &node && t_state.pending[i].purpose == purpose)
            return i;
    return t_state.pending.size();
}

} // namespace

eval_visit::eval_visit(const INode& node, eval_purpose purpose, std::uint32_t flags)
    : m_node(&node), m_flags(flags), m_purpose(purpose)
{
    // Counted before the early returns, because the destructor counts down for refused and
    // remembered visits too.
    ++t_state.open_visits;
    if (m_depth.exceeded()) {
        m_outcome = outcome::too_deep;
        return;
    }
    if (is_pending(node, purpose)) {
        m_outcome = outcome::cycle;
        return;
    }
    // Flags are part of this key but not of the cycle test above: re-entering a node with other
    // flags is still a cycle.
    if (purpose == eval_purpose::value) {
        if (const auto* entry = t_state.find({&node, flags}); entry != nullptr) {
            // Copied: a later remember() may move the list.
            m_outcome = outcome::remembered;
            m_remembered = entry->value;
            return;
        }
    }
    t_state.pending.push_back({&node, purpose});
    m_pending = true;
}

eval_visit::~eval_visit()
{
    // A visit that returned early pushed nothing, so popping for it would remove its caller's
    // entry.
    if (m_pending)
        t_state.pending.pop_back();
    if (--t_state.open_visits == 0)
        t_state.clear_values();
}

void eval_visit::remember(const expected<math_parser::tValue>& value)
{
    if (t_state.find({m_node, m_flags}) == nullptr)
        t_state.add({m_node, m_flags}, value);
}

bool eval_visit::claim_cycle_report() const
{
    auto& node = const_cast<INode&>(*m_node);
    // Asked before the loop, which marks this node as well. With A, B, C pending and a visit to B,
    // the cycle starts at index 1: B and C are marked, A merely leads into it and is not.
    const bool first = report_once(node, node_report::link_cycle);
    for (std::size_t i = cycle_start(node, m_purpose); i < t_state.pending.size(); ++i)
        report_once(const_cast<INode&>(*t_state.pending[i].node), node_report::link_cycle);
    return first;
}

void eval_visit::forget_values() noexcept
{
    // The pending stack and the open count stay, since the visits around the write are still
    // running.
    t_state.clear_values();
}

} // namespace GenICam::impl
