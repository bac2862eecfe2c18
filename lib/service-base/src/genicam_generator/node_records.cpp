/*
 * Implements the list edits of the records and the mapping between kind numbers, element names and
 * node_variant alternatives. Names and numbers meet in one table, searched linearly in one
 * direction and indexed in the other. base_of gives access to the common part of whichever record
 * a variant holds, and node_name builds on it.
 */
#include "genicam_generator/node_records.h"

#include <algorithm>
#include <array>

namespace genicam_gen {

namespace {

// Must follow the order of node_variant, as position is the kind number: "IntReg" is 1. A name too
// many fails to compile, but a missing one leaves an empty text at the end.
constexpr std::array<std::string_view, node_kind_count> k_kind_names = {
    "Port",    "IntReg",  "FloatReg",    "StringReg", "MaskedIntReg", "Register",     "Boolean",       "String",
    "Command", "Integer", "Float",       "Enumeration", "Category",   "IntConverter", "Converter", "IntSwissKnife",
    "SwissKnife",
};

} // namespace

link_elem make_link_elem(std::string_view name)
{
    return link_elem{std::string(name)};
}

void register_base::set_length(std::uint64_t length)
{
    if (Length.state != value_state::none)
        return;
    Length = value_or_link<std::uint64_t>(length);
}

EnumEntry& Enumeration::add_entry(std::string name, std::string display_name, std::int64_t value)
{
    EnumEntry entry(std::move(name));
    entry.DisplayName = std::move(display_name);
    entry.Value = value;
    return entries.emplace_back(std::move(entry));
}

void Enumeration::retain_entries(const std::vector<std::string>& names)
{
    std::erase_if(entries, [&](const EnumEntry& entry) {
        // An empty name list therefore removes all entries.
        return std::find(names.begin(), names.end(), entry.Name) == names.end();
    });
}

void Category::add_feature(std::string_view name)
{
    if (std::find(pFeature.begin(), pFeature.end(), name) != pFeature.end())
        return;
    pFeature.emplace_back(name);
}

void Category::insert_features(std::string_view before, const std::vector<std::string>& names)
{
    const auto position = std::find(pFeature.begin(), pFeature.end(), before);
    pFeature.insert(position, names.begin(), names.end());
}

std::string_view kind_element_name(std::size_t kind_index) noexcept
{
    return kind_index < k_kind_names.size() ? k_kind_names[kind_index] : std::string_view{};
}

std::optional<std::size_t> kind_index_of(std::string_view element_name) noexcept
{
    const auto it = std::find(k_kind_names.begin(), k_kind_names.end(), element_name);
    if (it == k_kind_names.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - k_kind_names.begin());
}

std::string_view node_name(const node_variant& node)
{
    return base_of(node).Name;
}

node_base& base_of(node_variant& node)
{
    // The explicit return type matters: a deduced one would return a copy of the record instead of
    // a reference into the variant.
    return std::visit([](auto& kind) -> node_base& { return kind; }, node);
}

const node_base& base_of(const node_variant& node)
{
    return std::visit([](const auto& kind) -> const node_base& { return kind; }, node);
}

} // namespace genicam_gen
