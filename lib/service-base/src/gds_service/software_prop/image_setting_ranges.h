#pragma once
// Value ranges and defaults of the software image settings that user sets
// store. The producer's transform clamps nothing, so a stored value outside
// these bounds is never applied. Float bounds are the single-precision
// values the block holds.
#include <concepts>
#include <cstdint>

namespace img_lib {

struct gamma {
    using value_type = float;
    static constexpr float lo = 0.01f;
    static constexpr float hi = 4.0f;
    static constexpr float default_value = 1.0f;
};

struct contrast {
    using value_type = std::int32_t;
    static constexpr std::int32_t lo = -64;
    static constexpr std::int32_t hi = 255;
    static constexpr std::int32_t default_value = 0;
};

struct saturation {
    using value_type = float;
    static constexpr float lo = 0.0f;
    static constexpr float hi = 400.0f;
    static constexpr float default_value = 100.0f;
};

struct hue {
    using value_type = float;
    static constexpr float lo = -180.0f;
    static constexpr float hi = 180.0f;
    static constexpr float default_value = 0.0f;
};

struct sharpness {
    using value_type = std::int32_t;
    static constexpr std::int32_t lo = 0;
    static constexpr std::int32_t hi = 14;
    static constexpr std::int32_t default_value = 0;
};

struct denoise {
    using value_type = std::int32_t;
    static constexpr std::int32_t lo = 0;
    static constexpr std::int32_t hi = 25;
    static constexpr std::int32_t default_value = 0;
};

namespace tonemapping {

struct intensity {
    using value_type = float;
    static constexpr float lo = -8.0f;
    static constexpr float hi = 8.0f;
    static constexpr float default_value = 1.0f;
};

struct global_brightness {
    using value_type = float;
    static constexpr float lo = 0.0f;
    static constexpr float hi = 1.0f;
    static constexpr float default_value = 0.0f;
};

} // namespace tonemapping

// A setting type the serializer can range-check.
template <class T>
concept setting_range = requires {
    typename T::value_type;
    { T::lo } -> std::convertible_to<typename T::value_type>;
    { T::hi } -> std::convertible_to<typename T::value_type>;
    { T::default_value } -> std::convertible_to<typename T::value_type>;
};

} // namespace img_lib
