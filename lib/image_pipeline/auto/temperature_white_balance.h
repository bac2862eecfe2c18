#pragma once
// White balance by colour temperature: of the temperatures a table of gains
// offers, the one whose gains make the most samples grey.

#include <cstdint>

#include "image_pipeline/auto/sample_buffer.h"
#include "image_pipeline/auto/white_balance.h"

namespace auto_alg {

// A table holds red, green and blue gains for every 100 K from 2500 K up
// to and including 12000 K; temperatures outside it are not tried.
inline constexpr std::int32_t k_temperature_table_first = 2500;
inline constexpr std::int32_t k_temperature_table_last = 12000;
inline constexpr std::int32_t k_temperature_table_step = 100;
inline constexpr std::size_t k_temperature_table_floats =
    3 * ((k_temperature_table_last - k_temperature_table_first) / k_temperature_table_step + 1);

struct temperature_request {
    const float* table = nullptr; // k_temperature_table_floats values
    std::int32_t temperature = 0; // in effect
    std::int32_t min = 0;
    std::int32_t max = 0;
    bool once = false;
};

struct temperature_outcome {
    wb_outcome balance;
    std::int32_t temperature = 0;
};

// The temperature in [min, max] (100 K steps) whose gains make the most
// integer samples grey. Once mode takes it at once and reports convergence
// on the fifth pass (`countdown` carries the passes across frames);
// continuous mode moves a third of the way towards it.
temperature_outcome temperature_white_balance(const sample_buffer& samples, const temperature_request& request,
                                              std::int32_t& countdown) noexcept;

} // namespace auto_alg
