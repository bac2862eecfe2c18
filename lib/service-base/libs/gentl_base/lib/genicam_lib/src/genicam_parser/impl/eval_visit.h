#pragma once
// One step of an evaluation from one node into another: a value read, a
// write, a bound or a valid value set. Besides the depth bound of
// eval_depth_guard it keeps one access linear in the nodes it touches:
// - a node already being evaluated for the same purpose on this thread is a
//   cycle, refused at once instead of after max_depth steps;
// - the value of a node read during an outermost evaluation is remembered
//   until that evaluation ends or something is written, so links that meet
//   again (pIsImplemented and pIsAvailable naming one node, a formula naming
//   a variable twice) read the node once, not once per path.
// Per thread: nodes of one document may be read from several threads.
#include <cstdint>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/impl/eval_depth_guard.h"
#include "genicam_parser/inode.h"
#include "genicam_parser/math_parser/tvalue.h"

namespace GenICam::impl {

enum class eval_purpose : std::uint8_t {
    value,
    write,
    min,
    max,
    inc,
    valid_value_set,
    has_valid_value_set,
    text,
    text_write,
    max_length,
};

class eval_visit {
public:
    enum class outcome : std::uint8_t {
        go,         // evaluate the node
        remembered, // value visits: the node was read earlier in this evaluation
        too_deep,   // beyond eval_depth_guard::max_depth
        cycle,      // the node is already being evaluated for this purpose
    };

    eval_visit(const INode& node, eval_purpose purpose, std::uint32_t flags);
    eval_visit(const eval_visit&) = delete;
    eval_visit& operator=(const eval_visit&) = delete;
    ~eval_visit();

    outcome result() const noexcept { return m_outcome; }
    // Meaningful for outcome::remembered only.
    const expected<math_parser::tValue>& remembered() const noexcept { return m_remembered; }
    // Keeps the value this visit read for the rest of the evaluation.
    void remember(const expected<math_parser::tValue>& value);

    // For outcome::cycle: marks every node of the cycle as reported and
    // answers whether this node had not been reported yet, so that one cycle
    // is logged once however many of its nodes an access runs into.
    bool claim_cycle_report() const;

    // A write may change any value read so far.
    static void forget_values() noexcept;

private:
    eval_depth_guard m_depth;
    const INode* m_node;
    std::uint32_t m_flags;
    outcome m_outcome = outcome::go;
    eval_purpose m_purpose;
    bool m_pending = false;
    expected<math_parser::tValue> m_remembered;
};

} // namespace GenICam::impl
