/*
 * Counts the guards alive on the current thread; the 129th nested one reports itself as exceeded.
 */
#include "genicam_parser/impl/eval_depth_guard.h"

namespace GenICam::impl {
namespace {

thread_local std::size_t t_depth = 0;

} // namespace

eval_depth_guard::eval_depth_guard() noexcept : m_exceeded(++t_depth > max_depth) {}

eval_depth_guard::~eval_depth_guard()
{
    --t_depth;
}

} // namespace GenICam::impl
