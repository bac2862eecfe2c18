#pragma once
// Parsers of the GenICam schema's value texts. Matching is exact and
// case-sensitive, with no blanks trimmed. Numbers are read independent of the
// process locale (the producer runs inside applications that call setlocale).
// Pure functions, safe from any thread; only the list parser allocates.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "genicam_parser/schema_enums.h"

namespace GenICam {

std::optional<Access_t> parse_AccessMode(std::string_view text) noexcept;
std::optional<CachingMode_t> parse_Cachable(std::string_view text) noexcept;
std::optional<DisplayNotation_t> parse_DisplayNotation(std::string_view text) noexcept;
std::optional<Endianess_t> parse_Endianess(std::string_view text) noexcept;
std::optional<FloatRepresentation_t> parse_FloatRepresentation(std::string_view text) noexcept;
std::optional<IntRepresentation_t> parse_IntRepresentation(std::string_view text) noexcept;
std::optional<MergePriority_t> parse_MergePriority(std::string_view text) noexcept;
std::optional<NameSpace_t> parse_NameSpace(std::string_view text) noexcept;
std::optional<bool> parse_bool(std::string_view text) noexcept;
std::optional<Sign_t> parse_Sign(std::string_view text) noexcept;
std::optional<Slope_t> parse_Slope(std::string_view text) noexcept;
std::optional<StandardNameSpace_t> parse_StandardNameSpace(std::string_view text) noexcept;
std::optional<Visibility_t> parse_Visibility(std::string_view text) noexcept;
std::optional<YesNo_t> parse_YesNo(std::string_view text) noexcept;

// Hexadecimal digits without prefix; leading zeros never count towards the
// 64 bits, anything after the digits is ignored.
std::optional<std::uint64_t> parse_hex(std::string_view text) noexcept;
// "0x"/"0X" and hexadecimal digits, or decimal digits; trailing text ignored.
std::optional<std::uint64_t> parse_uint64(std::string_view text) noexcept;
// As parse_uint64, but zero is refused (register lengths).
std::optional<std::uint64_t> parse_positive_uint64(std::string_view text) noexcept;
// The hexadecimal form gives the 64-bit pattern ("0xFFFFFFFFFFFFFFFF" is -1);
// the decimal form takes an optional "-", never "+".
std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;
// An optional "+", then fixed or scientific notation; trailing text ignored.
std::optional<double> parse_double(std::string_view text) noexcept;
// ";"-separated; pieces that do not parse are left out.
std::vector<std::int64_t> parse_int64_list(std::string_view text);
// At least 36 characters with "-" at 8, 13, 18 and 23; the first 36 are kept.
std::optional<guid_t> parse_guid(std::string_view text) noexcept;

} // namespace GenICam
