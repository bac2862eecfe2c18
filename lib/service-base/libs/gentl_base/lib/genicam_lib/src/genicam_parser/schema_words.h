#pragma once
// The texts of the schema's enumerations: one list per enumeration of
// schema_enums.h, indexed by its value. The parsers read a document's words
// through it and the document writer writes them from it, so both always
// agree. Constant data; safe from any thread.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "genicam_parser/schema_enums.h"

namespace GenICam {

template <class E>
struct schema_words;

template <>
struct schema_words<Access_t> {
    static constexpr std::array<std::string_view, 3> words{"RW", "RO", "WO"};
};
template <>
struct schema_words<CachingMode_t> {
    static constexpr std::array<std::string_view, 3> words{"WriteThrough", "WriteAround", "NoCache"};
};
template <>
struct schema_words<DisplayNotation_t> {
    static constexpr std::array<std::string_view, 3> words{"Automatic", "Fixed", "Scientific"};
};
template <>
struct schema_words<Endianess_t> {
    static constexpr std::array<std::string_view, 2> words{"LittleEndian", "BigEndian"};
};
template <>
struct schema_words<FloatRepresentation_t> {
    static constexpr std::array<std::string_view, 3> words{"Linear", "Logarithmic", "PureNumber"};
};
template <>
struct schema_words<IntRepresentation_t> {
    static constexpr std::array<std::string_view, 7> words{"Linear",    "Logarithmic", "Boolean",   "PureNumber",
                                                           "HexNumber", "IPV4Address", "MACAddress"};
};
template <>
struct schema_words<MergePriority_t> {
    static constexpr std::array<std::string_view, 3> words{"-1", "0", "+1"};
};
template <>
struct schema_words<NameSpace_t> {
    static constexpr std::array<std::string_view, 2> words{"Custom", "Standard"};
};
template <>
struct schema_words<Sign_t> {
    static constexpr std::array<std::string_view, 2> words{"Signed", "Unsigned"};
};
template <>
struct schema_words<Slope_t> {
    static constexpr std::array<std::string_view, 4> words{"Increasing", "Decreasing", "Varying", "Automatic"};
};
template <>
struct schema_words<StandardNameSpace_t> {
    static constexpr std::array<std::string_view, 7> words{"None", "IIDC", "GEV", "CL", "U3V", "CXP", "CLHS"};
};
template <>
struct schema_words<Visibility_t> {
    static constexpr std::array<std::string_view, 4> words{"Beginner", "Expert", "Guru", "Invisible"};
};
template <>
struct schema_words<YesNo_t> {
    static constexpr std::array<std::string_view, 2> words{"Yes", "No"};
};

// The word of a value; a value outside the list has none (empty text).
template <class E>
constexpr std::string_view schema_word(E value) noexcept
{
    const auto& words = schema_words<E>::words;
    const auto raw = static_cast<long long>(static_cast<std::underlying_type_t<E>>(value));
    if (raw < 0 || raw >= static_cast<long long>(words.size()))
        return {};
    return words[static_cast<std::size_t>(raw)];
}

// The value whose word is exactly `text` (case-sensitive, no blanks trimmed).
template <class E>
constexpr std::optional<E> find_schema_word(std::string_view text) noexcept
{
    const auto& words = schema_words<E>::words;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == text)
            return static_cast<E>(static_cast<std::underlying_type_t<E>>(i));
    return std::nullopt;
}

} // namespace GenICam
