#pragma once
// Bounds how deeply one thread follows links between nodes. A document comes
// from a camera: its pValue, pMin or pIsAvailable links may form a cycle or a
// chain long enough to exhaust the stack, so every step from one node to
// another counts one level here, and a step beyond the limit fails instead.
// Per thread: nodes of one document may be read from several threads.
#include <cstddef>

namespace GenICam::impl {

class eval_depth_guard {
public:
    // Far deeper than any sensible document (register, formula, selector and
    // availability chains stay well below 30) and far from the stack's end.
    static constexpr std::size_t max_depth = 128;

    eval_depth_guard() noexcept;
    eval_depth_guard(const eval_depth_guard&) = delete;
    eval_depth_guard& operator=(const eval_depth_guard&) = delete;
    ~eval_depth_guard();

    // True when this step went beyond max_depth; the caller must not follow
    // the link.
    bool exceeded() const noexcept { return m_exceeded; }

private:
    bool m_exceeded;
};

} // namespace GenICam::impl
