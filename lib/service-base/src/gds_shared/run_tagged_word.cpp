/*
 * Passes single values between producer and service through 64-bit words in shared memory. The
 * posting functions turn a value into 32 bits and go through post_tagged_word; the taking ones go
 * through take_tagged_word, which empties the field and compares the run, and then check the value
 * themselves. A field holds one word at most, so a later post replaces one not yet taken.
 */
#include "gds_shared/run_tagged_word.h"

#include <bit>
#include <cmath>

namespace gds_shared {
namespace {

constexpr std::uint32_t k_completion_bits = 1;

} // namespace

void post_tagged_word(std::uint64_t& field, std::uint32_t run, std::uint32_t bits) noexcept
{
    // Relaxed is enough for the word itself, as run and value travel together in it.
    std::atomic_ref<std::uint64_t>(field).exchange(pack_tagged_word(run, bits), std::memory_order_relaxed);
}

void post_request(std::uint64_t& field, std::uint32_t run, float value) noexcept
{
    post_tagged_word(field, run, std::bit_cast<std::uint32_t>(value));
}

void post_request(std::uint64_t& field, std::uint32_t run, std::int32_t value) noexcept
{
    post_tagged_word(field, run, static_cast<std::uint32_t>(value));
}

void post_completion(std::uint64_t& field, std::uint32_t run) noexcept
{
    post_tagged_word(field, run, k_completion_bits);
}

std::optional<tagged_word> take_tagged_word(std::uint64_t& field, std::uint32_t run) noexcept
{
    // The field is emptied before the run is compared, so a word of another run is discarded, not
    // kept for later.
    const std::uint64_t word = std::atomic_ref<std::uint64_t>(field).exchange(k_no_tagged_word, std::memory_order_relaxed);
    // All ones would need run 0xFFFFFFFF with bits that are NaN as a float or -1 as an integer;
    // both takers refuse those values anyway.
    if (word == k_no_tagged_word)
        return std::nullopt;
    // The word 0x0000000300000001 splits into run 3 and bits 1.
    const tagged_word taken{static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word)};
    if (taken.run != run)
        return std::nullopt;
    return taken;
}

std::optional<float> take_float_request(std::uint64_t& field, std::uint32_t run) noexcept
{
    const auto word = take_tagged_word(field, run);
    if (!word)
        return std::nullopt;
    const float value = std::bit_cast<float>(word->bits);
    // Infinities pass this test; only NaN is dropped.
    if (std::isnan(value))
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> take_integer_request(std::uint64_t& field, std::uint32_t run) noexcept
{
    const auto word = take_tagged_word(field, run);
    if (!word)
        return std::nullopt;
    const auto value = static_cast<std::int32_t>(word->bits);
    // Unlike the float form, negative values are refused: a posted -5 travels as 0xFFFFFFFB, comes
    // back as -5 and is dropped.
    if (value < 0)
        return std::nullopt;
    return value;
}

bool take_completion(std::uint64_t& field, std::uint32_t run) noexcept
{
    const auto word = take_tagged_word(field, run);
    // Other bits under the right run do not count as a completion, yet the word is used up.
    return word && word->bits == k_completion_bits;
}

void drop_tagged_word(std::uint64_t& field) noexcept
{
    std::atomic_ref<std::uint64_t>(field).exchange(k_no_tagged_word, std::memory_order_relaxed);
}

} // namespace gds_shared
