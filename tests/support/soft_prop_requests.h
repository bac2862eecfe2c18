#pragma once
// A producer's requests and completions in a software-property block as the
// tests post and read them: tagged with the current run of their function,
// as a pass that began after the last mode write tags them. Header only, for
// tests that link gds_shared.
#include <bit>
#include <cstdint>

#include "gds_shared/run_tagged_word.h"
#include "gds_shared/shm_software_properties.h"

namespace test_support {

// The run field of the function that a request or completion field serves.
inline std::uint32_t& run_field_of(gds_shared::shm_software_properties& block, const std::uint64_t& field)
{
    if (&field == &block.gain_request)
        return block.gain_auto_run;
    if (&field == &block.exposure_time_request)
        return block.exposure_auto_run;
    if (&field == &block.iris_request)
        return block.iris_auto_run;
    if (&field == &block.focus_request || &field == &block.focus_auto_done)
        return block.focus_auto_run;
    return block.balance_white_auto_run;
}

inline std::uint32_t current_run_of(gds_shared::shm_software_properties& block, const std::uint64_t& field)
{
    return gds_shared::load_run(run_field_of(block, field));
}

inline void post_current(gds_shared::shm_software_properties& block, std::uint64_t& field, float value)
{
    gds_shared::post_request(field, current_run_of(block, field), value);
}

inline void post_current(gds_shared::shm_software_properties& block, std::uint64_t& field, std::int32_t value)
{
    gds_shared::post_request(field, current_run_of(block, field), value);
}

inline void complete_current(gds_shared::shm_software_properties& block, std::uint64_t& field)
{
    gds_shared::post_completion(field, current_run_of(block, field));
}

inline bool word_waits(const std::uint64_t& field)
{
    return gds_shared::load_field(field) != gds_shared::k_no_tagged_word;
}

// The value waiting in a request field, or -1 when none waits.
inline double waiting_float(const std::uint64_t& field)
{
    const std::uint64_t word = gds_shared::load_field(field);
    if (word == gds_shared::k_no_tagged_word)
        return -1.0;
    return std::bit_cast<float>(static_cast<std::uint32_t>(word));
}

inline double waiting_integer(const std::uint64_t& field)
{
    const std::uint64_t word = gds_shared::load_field(field);
    if (word == gds_shared::k_no_tagged_word)
        return -1.0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
}

// The run a waiting word carries.
inline std::uint32_t waiting_run(const std::uint64_t& field)
{
    return static_cast<std::uint32_t>(gds_shared::load_field(field) >> 32);
}

} // namespace test_support
