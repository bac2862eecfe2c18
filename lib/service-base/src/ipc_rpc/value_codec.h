#pragma once
// Type-directed encoding of the values in parameter and result blocks: the
// same fields in the same order on both ends, nothing aligned or padded.
//
//   integers         raw little-endian at their width
//   bool             one byte, 0 or 1
//   double           the 8 bytes of its binary64 form
//   string, bytes    u32 length, then the bytes (no terminator)
//   vector<T>        u32 element count, then each element
//   array<T, N>      the N elements, no count (fixed runs inside records)
//   error_code       i64 value; when not 0, followed by the u64 registry id
//   expected<T, ec>  the error code; when it is 0, the encoded T follows
//   record           its fields in declaration order (see wire_record)
//
// Decoding trusts nothing it reads: every read is bounded by the block, a
// count never sizes an allocation before its elements have been read, and a
// failed decode leaves the read position and the target untouched.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc_rpc/error_category_registry.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/value_reader.h"
#include "ipc_rpc/value_writer.h"

namespace ipc_rpc {

// A record opts in with one static member template that lists its fields in
// wire order, serving both the const and the mutable case:
//   template <class Self> static auto wire_fields(Self& self) { return std::tie(self.a, self.b); }
template <class T>
concept wire_record = requires(T& t, const T& c) {
    T::wire_fields(t);
    T::wire_fields(c);
};

namespace codec_detail {

template <class T> inline constexpr bool is_vector = false;
template <class T, class A> inline constexpr bool is_vector<std::vector<T, A>> = true;

template <class T> inline constexpr bool is_array = false;
template <class T, std::size_t N> inline constexpr bool is_array<std::array<T, N>> = true;

template <class T> inline constexpr bool is_expected = false;
template <class T> inline constexpr bool is_expected<std::expected<T, std::error_code>> = true;

template <class T> inline constexpr bool is_byte_run =
    std::is_same_v<T, std::vector<std::byte>> || std::is_same_v<T, std::span<const std::byte>>;

template <class T> inline constexpr bool is_text =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <class T> inline constexpr bool unsupported = false;

template <class Tuple> struct field_types;
template <class... Refs> struct field_types<std::tuple<Refs...>> {
    using type = std::tuple<std::remove_cvref_t<Refs>...>;
};

} // namespace codec_detail

// The fewest bytes a value of the type can occupy on the wire; bounds the
// element count a decoder accepts before it reads a single element.
template <class T>
constexpr std::size_t min_wire_size() noexcept
{
    if constexpr (std::is_same_v<T, bool>)
        return 1;
    else if constexpr (std::is_integral_v<T>)
        return sizeof(T);
    else if constexpr (std::is_same_v<T, double>)
        return 8;
    else if constexpr (codec_detail::is_text<T> || codec_detail::is_byte_run<T> || codec_detail::is_vector<T>)
        return 4;
    else if constexpr (codec_detail::is_array<T>)
        return std::tuple_size_v<T> * min_wire_size<typename T::value_type>();
    else if constexpr (std::is_same_v<T, std::error_code> || codec_detail::is_expected<T>)
        return 8;
    else if constexpr (wire_record<T>) {
        using fields = typename codec_detail::field_types<decltype(T::wire_fields(std::declval<T&>()))>::type;
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return (std::size_t{0} + ... + min_wire_size<std::tuple_element_t<I, fields>>());
        }(std::make_index_sequence<std::tuple_size_v<fields>>{});
    } else
        static_assert(codec_detail::unsupported<T>, "type has no wire encoding");
}

void encode_error_code(value_writer& out, const std::error_code& ec);
bool decode_error_code(value_reader& in, std::error_code& ec) noexcept;

template <class T>
void encode_value(value_writer& out, const T& value)
{
    if constexpr (std::is_same_v<T, bool>)
        out.put_int(static_cast<std::uint8_t>(value ? 1 : 0));
    else if constexpr (std::is_integral_v<T>)
        out.put_int(value);
    else if constexpr (std::is_same_v<T, double>)
        out.put_int(std::bit_cast<std::uint64_t>(value));
    else if constexpr (codec_detail::is_text<T>)
        out.put_sized(std::as_bytes(std::span(value.data(), value.size())));
    else if constexpr (codec_detail::is_byte_run<T>)
        out.put_sized(std::span<const std::byte>(value));
    else if constexpr (codec_detail::is_vector<T>) {
        static_assert(!std::is_same_v<typename T::value_type, bool>, "vector<bool> has no wire encoding");
        out.put_count(value.size());
        for (const auto& element : value)
            encode_value(out, element);
    } else if constexpr (codec_detail::is_array<T>) {
        for (const auto& element : value)
            encode_value(out, element);
    } else if constexpr (std::is_same_v<T, std::error_code>)
        encode_error_code(out, value);
    else if constexpr (codec_detail::is_expected<T>) {
        if (value.has_value()) {
            out.put_int(std::int64_t{0});
            encode_value(out, *value);
        } else if (value.error().value() == 0) {
            // A failure holding the success code cannot be told apart from a
            // success on the wire; refuse it rather than report success.
            out.fail();
        } else
            encode_error_code(out, value.error());
    } else if constexpr (wire_record<T>)
        std::apply([&out](const auto&... field) { (encode_value(out, field), ...); }, T::wire_fields(value));
    else
        static_assert(codec_detail::unsupported<T>, "type has no wire encoding");
}

namespace codec_detail {

// Decodes in place; the caller restores the position on failure.
template <class T>
bool decode_into(value_reader& in, T& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        std::uint8_t raw = 0;
        if (!in.get_int(raw) || raw > 1)
            return false;
        value = raw == 1;
        return true;
    } else if constexpr (std::is_integral_v<T>)
        return in.get_int(value);
    else if constexpr (std::is_same_v<T, double>) {
        std::uint64_t raw = 0;
        if (!in.get_int(raw))
            return false;
        value = std::bit_cast<double>(raw);
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::span<const std::byte> raw;
        if (!in.get_sized(raw))
            return false;
        value.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
        return true;
    } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
        std::span<const std::byte> raw;
        if (!in.get_sized(raw))
            return false;
        value.assign(raw.begin(), raw.end());
        return true;
    } else if constexpr (is_vector<T>) {
        using element = typename T::value_type;
        static_assert(!std::is_same_v<element, bool>, "vector<bool> has no wire encoding");
        static_assert(min_wire_size<element>() > 0, "an element without wire bytes makes any count decodable");
        std::uint32_t count = 0;
        if (!in.get_int(count))
            return false;
        // Each element needs at least its minimum size: a count that cannot
        // fit the rest of the block is refused before anything is allocated.
        if (count > in.remaining() / min_wire_size<element>())
            return false;
        T elements;
        for (std::uint32_t i = 0; i < count; ++i) {
            element e{};
            if (!decode_into(in, e))
                return false;
            elements.push_back(std::move(e));
        }
        value = std::move(elements);
        return true;
    } else if constexpr (is_array<T>) {
        for (auto& element : value)
            if (!decode_into(in, element))
                return false;
        return true;
    } else if constexpr (std::is_same_v<T, std::error_code>)
        return decode_error_code(in, value);
    else if constexpr (is_expected<T>) {
        std::error_code ec;
        if (!decode_error_code(in, ec))
            return false;
        if (ec) {
            value = std::unexpected(ec);
            return true;
        }
        typename T::value_type result{};
        if (!decode_into(in, result))
            return false;
        value = std::move(result);
        return true;
    } else if constexpr (wire_record<T>)
        return std::apply([&in](auto&... field) { return (decode_into(in, field) && ...); },
                          T::wire_fields(value));
    else if constexpr (is_text<T> || is_byte_run<T>)
        static_assert(unsupported<T>, "views cannot own decoded bytes; decode into std::string or std::vector");
    else
        static_assert(unsupported<T>, "type has no wire encoding");
}

} // namespace codec_detail

// Reads one value. On failure the position and the target are unchanged.
template <class T>
bool decode_value(value_reader& in, T& value)
{
    const std::size_t start = in.position();
    T decoded{};
    if (!codec_detail::decode_into(in, decoded)) {
        in.restore(start);
        return false;
    }
    value = std::move(decoded);
    return true;
}

// Appends the values one after the other (a parameter block is the encoded
// arguments in declaration order). False when a value cannot be encoded; the
// block must then not be sent.
template <class... Args>
bool encode_values(std::vector<std::byte>& block, const Args&... args)
{
    value_writer out(block);
    (encode_value(out, args), ...);
    return out.ok();
}

// Decodes a result block; `bad_return_value` when it does not hold a T.
template <class T>
std::expected<T, std::error_code> decode_result(std::span<const std::byte> block)
{
    value_reader in(block);
    T result{};
    if (!decode_value(in, result))
        return std::unexpected(make_error_code(rpc_error::bad_return_value));
    return result;
}

} // namespace ipc_rpc
