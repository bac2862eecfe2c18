/*
 * Builds a node name in one pass over the bytes, adding a prefix first if needed; "1 Gain" becomes
 * "z1_Gain".
 */
#include "genicam_generator/node_name.h"

namespace genicam_gen {

namespace {

// Locale-free on purpose: std::isalpha would follow the process locale.
constexpr bool is_ascii_letter(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool is_name_char(char c) noexcept
{
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

std::string to_genicam_node_name(std::string_view text)
{
    std::string name;
    // Empty text stays empty, without a prefix, and front() below needs at least one byte.
    if (text.empty())
        return name;
    name.reserve(text.size() + 1);
    if (!is_ascii_letter(text.front()))
        name.push_back('z');
    for (char c : text)
        name.push_back(is_name_char(c) ? c : '_');
    return name;
}

} // namespace genicam_gen
