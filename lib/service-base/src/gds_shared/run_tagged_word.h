#pragma once
// A request or completion that a producer's auto pass leaves for the
// service, together with the run of its function that the pass began under,
// in one 64-bit word of the software-property block: the run in the high
// half, the value's bits in the low half. Stored and taken in one atomic
// exchange each, so that a value is never seen with another pass's run.
// The service counts a word only when its run is the function's current
// one: a pass that began before a mode write asks for nothing after it.
#include <atomic>
#include <cstdint>
#include <optional>

namespace gds_shared {

inline constexpr std::uint64_t k_no_tagged_word = ~std::uint64_t{0};

struct tagged_word {
    std::uint32_t run = 0;
    std::uint32_t bits = 0;
};

constexpr std::uint64_t pack_tagged_word(std::uint32_t run, std::uint32_t bits) noexcept
{
    return (std::uint64_t{run} << 32) | bits;
}

// The producer's side: replaces whatever word waited.
void post_tagged_word(std::uint64_t& field, std::uint32_t run, std::uint32_t bits) noexcept;
void post_request(std::uint64_t& field, std::uint32_t run, float value) noexcept;
void post_request(std::uint64_t& field, std::uint32_t run, std::int32_t value) noexcept;
void post_completion(std::uint64_t& field, std::uint32_t run) noexcept;

// The service's side: takes the word and leaves none. Empty when there was
// none or it belongs to another run; a word stored meanwhile stays for the
// next take.
std::optional<tagged_word> take_tagged_word(std::uint64_t& field, std::uint32_t run) noexcept;
// Also empty for a value that is not a number. A negative value is a
// request like any other (a gain below 0 dB); whether the camera takes it
// is the camera write's to say.
std::optional<float> take_float_request(std::uint64_t& field, std::uint32_t run) noexcept;
std::optional<std::int32_t> take_integer_request(std::uint64_t& field, std::uint32_t run) noexcept;
bool take_completion(std::uint64_t& field, std::uint32_t run) noexcept;
// Throws away whatever waits.
void drop_tagged_word(std::uint64_t& field) noexcept;

// A function's current run as the block holds it.
inline std::uint32_t load_run(const std::uint32_t& field) noexcept
{
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(field)).load(std::memory_order_acquire);
}

inline void publish_run(std::uint32_t& field, std::uint32_t run) noexcept
{
    std::atomic_ref<std::uint32_t>(field).store(run, std::memory_order_release);
}

} // namespace gds_shared
