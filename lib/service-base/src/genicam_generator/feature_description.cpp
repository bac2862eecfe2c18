/*
 * Turns feature descriptions into nodes. A fresh node is built by kind with only its name, while a
 * reference node arrives ready made; both then get their Value linked and their elements described
 * by the same template. What the description leaves empty is skipped, so a row can override a few
 * elements of a reference node and keep the rest. The link is set before the description because a
 * constant must be able to replace it.
 */
#include "genicam_generator/feature_description.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace genicam_gen {

namespace {

// An empty text means not given, so a description can replace a text but cannot clear one.
void set_text(std::string& element, std::string_view text)
{
    if (!text.empty())
        element = text;
}

// Presence counts, not the value: over an element of 5, an optional holding 0 sets 0, while an
// empty optional leaves 5.
template <class T>
void set_optional(std::optional<T>& element, const std::optional<T>& value)
{
    if (value)
        element = value;
}

void describe_base(node_base& node, const feature_description& feature)
{
    set_optional(node.NameSpace, feature.NameSpace);
    set_text(node.ToolTip, feature.ToolTip);
    set_text(node.Description, feature.Description);
    set_text(node.DisplayName, feature.DisplayName);
    set_optional(node.Visibility, feature.Visibility);
    set_text(node.pIsAvailable, feature.pIsAvailable);
    set_text(node.pIsLocked, feature.pIsLocked);
    set_optional(node.ImposedAccessMode, feature.ImposedAccessMode);
}

// A constant is read-only.
template <class K, class T>
void set_constant(K& node, T value)
{
    // This replaces any link that link_value put in Value, so a constant wins over a register or
    // pValue.
    node.Value = std::move(value);
    // Runs after describe_base, so RO also overrides an ImposedAccessMode given in the
    // description.
    node.ImposedAccessMode = access_mode::RO;
}

// The links are applied after the plain limits and win over them: with both Max 10.0 and pMax set,
// the node ends up with the link. With neither, the limit it already had stays.
void describe_float(Float& node, const feature_float& floating)
{
    if (floating.Min)
        node.Min = *floating.Min;
    if (floating.Max)
        node.Max = *floating.Max;
    if (!floating.pMin.empty())
        node.Min = make_link_elem(floating.pMin);
    if (!floating.pMax.empty())
        node.Max = make_link_elem(floating.pMax);
    if (floating.Inc)
        node.Inc = *floating.Inc;
    set_text(node.Unit, floating.Unit);
    set_optional(node.Representation, floating.Representation);
    set_optional(node.DisplayNotation, floating.DisplayNotation);
    set_optional(node.DisplayPrecision, floating.DisplayPrecision);
}

void describe_integer(Integer& node, const feature_description& feature)
{
    // A constant of another type, such as a text, is ignored for an Integer.
    if (const auto* value = std::get_if<std::int64_t>(&feature.constant))
        set_constant(node, *value);
    if (feature.Min)
        node.Min = *feature.Min;
    if (feature.Max)
        node.Max = *feature.Max;
    const auto& integer = feature.integer;
    // Comes after the plain maximum, so pMax replaces Max when a row gives both.
    if (!integer.pMax.empty())
        node.Max = make_link_elem(integer.pMax);
    if (integer.Inc)
        node.Inc = *integer.Inc;
    // The set is replaced as a whole, not extended: a reference set of 1, 2, 4 described with 1, 2
    // becomes 1, 2.
    if (!integer.ValidValueSet.empty())
        node.ValidValueSet.assign(integer.ValidValueSet.begin(), integer.ValidValueSet.end());
}

// Shared elements are set first and those of the kind after them, an order set_constant relies on.
// Members that only some node types have are tested at compile time, so one body serves all six
// kinds.
template <class K>
void describe_kind(K& node, const feature_description& feature)
{
    describe_base(node, feature);
    // Invalidators are appended to those the node already has, without a check for duplicates.
    // Describing the same node twice lists them twice.
    for (auto invalidator : feature.pInvalidator)
        node.pInvalidator.emplace_back(invalidator);
    if constexpr (requires { node.Streamable; })
        set_optional(node.Streamable, feature.Streamable);
    // Tests the assignment, not just the member: a Float also has a Representation, but of another
    // enum type, and gets it in describe_float.
    if constexpr (requires { node.Representation = int_representation::Linear; })
        set_optional(node.Representation, feature.Representation);
    if constexpr (std::is_same_v<K, Integer>)
        describe_integer(node, feature);
    if constexpr (std::is_same_v<K, String>) {
        // Only a String takes a text constant here. On an Enumeration the text names an entry and
        // is left for the module's builder to resolve.
        if (const auto* text = std::get_if<std::string_view>(&feature.constant))
            set_constant(node, std::string(*text));
    }
    if constexpr (std::is_same_v<K, Command>) {
        if (feature.CommandValue)
            node.CommandValue = *feature.CommandValue;
    }
    if constexpr (std::is_same_v<K, Float>)
        describe_float(node, feature.floating);
    if constexpr (std::is_same_v<K, Enumeration>) {
        for (const auto& described : feature.entries) {
            auto& entry = node.add_entry(std::string(described.Name), std::string(described.DisplayName),
                                         described.Value);
            set_text(entry.ToolTip, described.ToolTip);
            set_text(entry.Description, described.ToolTip);
        }
    }
}

// With neither a register nor a pValue the Value is not touched, so a reference node keeps the
// link or value it came with.
template <class K>
void link_value(K& node, const feature_description& feature, std::string_view value_register)
{
    if (const auto target = value_link(feature, value_register); !target.empty())
        node.Value = make_link_elem(target);
}

template <class K>
node_variant make_kind(const feature_description& feature, std::string_view value_register)
{
    K node{std::string(feature.name)};
    link_value(node, feature, value_register);
    describe_kind(node, feature);
    return node_variant{std::move(node)};
}

} // namespace

// Returns a view of one of its arguments' texts, not a copy, so the result is valid only as long
// as that text.
std::string_view value_link(const feature_description& feature, std::string_view value_register)
{
    return value_register.empty() ? feature.pValue : value_register;
}

feature_description reference_feature(std::string_view name, feature_kind kind, feature_constant constant)
{
    return {.name = name, .kind = kind, .origin = feature_origin::reference, .constant = constant};
}

// This and the overloads below describe without linking: Value changes only when an Integer or
// String has a matching constant.
void describe_node(Integer& node, const feature_description& feature)
{
    describe_kind(node, feature);
}

void describe_node(Boolean& node, const feature_description& feature)
{
    describe_kind(node, feature);
}

void describe_node(Enumeration& node, const feature_description& feature)
{
    describe_kind(node, feature);
}

void describe_node(Command& node, const feature_description& feature)
{
    describe_kind(node, feature);
}

void describe_node(String& node, const feature_description& feature)
{
    describe_kind(node, feature);
}

void describe_node(Float& node, const feature_description& feature)
{
    describe_kind(node, feature);
}

void describe_feature_node(node_variant& node, const feature_description& feature, std::string_view value_register)
{
    std::visit(
        [&](auto& kind) {
            // The describe_node overloads define what counts as a feature kind here. A variant
            // alternative without one, such as a Category, compiles to an empty branch.
            if constexpr (requires { describe_node(kind, feature); }) {
                link_value(kind, feature, value_register);
                describe_node(kind, feature);
            }
        },
        node);
}

node_variant make_feature_node(const feature_description& feature, std::string_view value_register)
{
    switch (feature.kind) {
    case feature_kind::Integer:
        return make_kind<Integer>(feature, value_register);
    case feature_kind::Boolean:
        return make_kind<Boolean>(feature, value_register);
    case feature_kind::Enumeration:
        return make_kind<Enumeration>(feature, value_register);
    case feature_kind::Command:
        return make_kind<Command>(feature, value_register);
    case feature_kind::String:
        return make_kind<String>(feature, value_register);
    case feature_kind::Float:
        return make_kind<Float>(feature, value_register);
    case feature_kind::none:
        break;
    }
    // Reached for kind none: a bare String that has only its name, neither linked nor described.
    return node_variant{String{std::string(feature.name)}};
}

} // namespace genicam_gen
