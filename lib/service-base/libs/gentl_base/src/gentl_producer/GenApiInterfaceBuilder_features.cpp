// The feature tables of GenApiInterfaceBuilder: one description per feature,
// turned into its register-map entry and its node.
#include "gentl_producer/GenApiInterfaceBuilder.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace GenTL::Producer::Util {
namespace {

// Inherits the call operators of several lambdas, so std::visit can pick one by the type of the
// alternative it is given.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
// Deduces the base list from the constructor arguments, since a lambda's type cannot be written
// out at the point of use.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Applies the description's optional settings to a register that an adder has just entered, and
// returns the register's Name for use as a link target.
template <class R>
std::string described_register(R& reg, const FeatureRegister& description)
{
    // An unset value leaves what the adder chose, for example the NoCache of the registers laid
    // over a variable.
    if (description.Cachable)
        reg.Cachable = description.Cachable;
    if (!description.pIsAvailable.empty())
        reg.pIsAvailable = description.pIsAvailable;
    return reg.Name;
}

} // namespace

void GenApiInterfaceBuilder::add_features(std::span<const FeatureDescription> features)
{
    for (const auto& description : features)
        add_feature(description);
}

// Splits on the feature's origin. Reference features go their own way; for the others the register
// is made first, because the node is built with the register's name.
void GenApiInterfaceBuilder::add_feature(const FeatureDescription& description)
{
    const auto& feature = description.feature;
    if (feature.origin == genicam_gen::feature_origin::reference) {
        add_reference_feature(description);
        return;
    }
    // Empty when the description has no register; make_feature_node then gets an empty name.
    const auto reg = add_feature_register(feature.name, description.reg);
    // Such a description adds at most a register. No node is made, and on this path its category
    // is not used.
    if (feature.kind == genicam_gen::feature_kind::none)
        return;
    m_nodes.add_variant(genicam_gen::make_feature_node(feature, reg));
    if (!feature.category.empty())
        add_feature_to_category(feature.name, feature.category);
}

void GenApiInterfaceBuilder::add_reference_feature(const FeatureDescription& description)
{
    const auto& feature = description.feature;
    // Tested before anything is added, so a duplicate name leaves no register, node or category
    // entry behind.
    if (name_taken(feature.name))
        return;
    switch (feature.kind) {
    case genicam_gen::feature_kind::Integer:
        add_reference_value_feature<genicam_gen::Integer>(description);
        break;
    case genicam_gen::feature_kind::Boolean:
        add_reference_value_feature<genicam_gen::Boolean>(description);
        break;
    case genicam_gen::feature_kind::Enumeration:
        add_reference_value_feature<genicam_gen::Enumeration>(description);
        break;
    case genicam_gen::feature_kind::String:
        add_reference_value_feature<genicam_gen::String>(description);
        break;
    case genicam_gen::feature_kind::Float:
        add_reference_value_feature<genicam_gen::Float>(description);
        break;
    case genicam_gen::feature_kind::Command: {
        // The register precedes the node here, unlike in add_reference_value_feature.
        const auto reg = add_feature_register(feature.name, description.reg);
        auto& node = add_command_node(feature.name);
        // With an empty target the node keeps the Value that add_command_node gave it.
        if (const auto target = genicam_gen::value_link(feature, reg); !target.empty())
            node.Value = genicam_gen::make_link_elem(target);
        genicam_gen::describe_node(node, feature);
        break;
    }
    case genicam_gen::feature_kind::none:
        add_feature_register(feature.name, description.reg);
        break;
    }
    if (!feature.category.empty())
        add_feature_to_category(feature.name, feature.category);
}

// Takes the node first, then its register, then overlays the description on the node. The node
// reference is used after the register has joined the same document, so the collection must not
// move its nodes as it grows.
template <class K>
void GenApiInterfaceBuilder::add_reference_value_feature(const FeatureDescription& description)
{
    const auto& feature = description.feature;
    auto& node = add_reference_node<K>(feature.name);
    const auto reg = add_feature_register(feature.name, description.reg);
    // A description with no link target leaves the Value already in the node untouched.
    if (const auto target = genicam_gen::value_link(feature, reg); !target.empty())
        node.Value = genicam_gen::make_link_elem(target);
    genicam_gen::describe_node(node, feature);
    // Only an Enumeration can have a constant given as text: the text names the entry to keep as
    // its value. Other constant types fall through get_if as null.
    if constexpr (std::is_same_v<K, genicam_gen::Enumeration>) {
        if (const auto* entry = std::get_if<std::string_view>(&feature.constant))
            set_enumeration_constant(node, *entry);
    }
}

// Uses the description's own register name, or one derived from the feature when that is empty,
// then lets the type held in reg.access choose the adder. Without access nothing is added and the
// empty string returned tells callers there is no register to link to. A new alternative in the
// variant needs a lambda here, returning std::string like the rest, or the visit does not compile.
std::string GenApiInterfaceBuilder::add_feature_register(std::string_view feature, const FeatureRegister& reg)
{
    const auto name = reg.name.empty() ? register_name(feature) : std::string(reg.name);
    return std::visit(
        overloaded{
            [](std::monostate) { return std::string(); },
            [&](const ValueFunctions<bool>& f) { return described_register(add_bool_register(name, f.get, f.set), reg); },
            [&](const ValueFunctions<std::uint32_t>& f) {
                return described_register(add_uint32_register(name, f.get, f.set), reg);
            },
            [&](const ValueFunctions<std::int64_t>& f) {
                return described_register(add_int64_register(name, f.get, f.set), reg);
            },
            [&](const ValueFunctions<std::uint64_t>& f) {
                return described_register(add_uint64_register(name, f.get, f.set), reg);
            },
            [&](const ValueStorage<bool>& v) {
                return described_register(add_bool_value_register(name, v.value, v.notice), reg);
            },
            [&](const ValueStorage<std::uint32_t>& v) {
                return described_register(add_uint32_value_register(name, v.value, v.notice), reg);
            },
            [&](const StringFunctions& f) {
                // The length matters only for the two string alternatives; the numeric adders are
                // not given it.
                return described_register(add_string_register(name, reg.length, f.get, f.set), reg);
            },
            [&](const StringBufferGetter& get) {
                return described_register(add_string_buffer_register(name, reg.length, get), reg);
            },
            [&](const CommandFunction& command) {
                return described_register(add_command_register(name, command), reg);
            },
        },
        reg.access);
}

} // namespace GenTL::Producer::Util
