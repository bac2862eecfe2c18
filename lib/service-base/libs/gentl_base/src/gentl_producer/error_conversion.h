#pragma once
// Turns std::error_code values of other error domains into GenTL errors. The
// GenICam and errno domains are mapped here; every other domain is offered to
// converters that the producer registers at load (the service connection's,
// the driver status'), in registration order.
// Registration happens during load, before any export runs; afterwards the
// table is only read, from any thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <system_error>

#include "gentl_producer/gentl_error.h"

namespace GenTL::Producer {

// Answers nothing for a category that is not its own.
using ErrorCodeConverter = std::optional<Error> (*)(int value, const std::error_category& category);

class ErrorCodeConverterRegistry {
public:
    static constexpr std::size_t k_slot_count = 16;

    // The process-wide table behind to_gentl_error.
    static ErrorCodeConverterRegistry& instance() noexcept;

    // Fills the first empty slot and returns its position; a full table drops
    // the converter and returns k_slot_count.
    std::size_t add(ErrorCodeConverter converter) noexcept;

    Error convert(const std::error_code& ec) const;

private:
    // Atomic slots keep a registration racing a conversion well-defined; the
    // first empty slot ends the table.
    std::array<std::atomic<ErrorCodeConverter>, k_slot_count> m_slots{};
};

std::size_t register_error_code_converter(ErrorCodeConverter converter) noexcept;

Error to_gentl_error(const std::error_code& ec);
Error make_gentl_error(const std::error_code& ec);

} // namespace GenTL::Producer
