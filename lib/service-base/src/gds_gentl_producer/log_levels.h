#pragma once
// The spdlog levels of the producer's own messages, named once for every
// source of the component.
namespace gds_producer {

inline constexpr int k_log_warning = 3;
inline constexpr int k_log_error = 4;

} // namespace gds_producer
