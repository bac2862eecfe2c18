#pragma once
// Error domain of the device driver status codes ("Usb3Vision Driver Error"):
// small negative numbers, each with its text and a portable std::errc
// condition, so generic code can compare driver failures with std::errc.
// Thread-safe: the category is immutable.
#include <cstdint>
#include <system_error>

const std::error_category& get_driver_error_category() noexcept;

// The id under which the service and the producer register the category with
// their RPC connection, so its codes cross the socket as this category.
inline constexpr std::uint64_t k_driver_error_category_id = 21;
