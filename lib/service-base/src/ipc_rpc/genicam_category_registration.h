#pragma once
// Puts the "GenICam Error" category under its fixed registry id, so that
// GenICam codes keep their category across the connection. Both ends call it
// during start-up; repeating it changes nothing.
#include <cstdint>

namespace ipc_rpc {

inline constexpr std::uint64_t k_genicam_category_id = 20;

void register_genicam_error_category() noexcept;

} // namespace ipc_rpc
