#pragma once
// Error domain of the device driver status codes ("Usb3Vision Driver Error"):
// small negative numbers, each with its text and a portable std::errc
// condition, so generic code can compare driver failures with std::errc.
// Thread-safe: the category is immutable.
#include <system_error>

const std::error_category& get_driver_error_category() noexcept;
