// The feature tables of document_registry_generator: one description per
// feature, turned into its register, its map entry and its node.
#include "genicam_generator/document_registry_generator.h"

#include <string>
#include <type_traits>
#include <utility>

#include "genicam_generator/node_builders.h"

namespace genicam_gen {
namespace {

// The width is the size of the value type in bytes, so an access to a float gives 4.
template <class T>
constexpr std::uint64_t width_of(const registry_functions<T>&) noexcept
{
    return sizeof(T);
}
template <class T>
constexpr std::uint64_t width_of(const registry_value<T>&) noexcept
{
    return sizeof(T);
}
// A command has no value type to measure, so its register defaults to one byte.
constexpr std::uint64_t width_of(const register_map_command::command&) noexcept
{
    return 1;
}

template <class Access>
constexpr bool is_float_access = std::is_same_v<Access, registry_functions<float>> ||
                                 std::is_same_v<Access, registry_value<float>>;

// Which of read and write the entry serves: a getter and a setter, a
// variable or a command.
template <class T>
access_mode access_of(const registry_functions<T>& functions) noexcept
{
    // With both functions the register is RW and with only a setter WO. Everything else is RO,
    // including an entry that has neither function.
    if (functions.get && functions.set)
        return access_mode::RW;
    return functions.set ? access_mode::WO : access_mode::RO;
}
template <class T>
access_mode access_of(const registry_value<T>&) noexcept
{
    return access_mode::RW;
}
access_mode access_of(const register_map_command::command&) noexcept
{
    return access_mode::WO;
}

// A length in the table wins over the width of the value type, and 0 means not given. A 4-byte
// value with length 0 gets a 4-byte register; with length 16 it gets 16 bytes.
register_description described_register(const registry_register& reg, std::uint64_t width, access_mode access)
{
    register_description description;
    description.AccessMode = access;
    description.Length = reg.length != 0 ? reg.length : width;
    description.Cachable = reg.Cachable;
    description.Sign = reg.Sign;
    return description;
}

// Only float accesses become a FloatReg; every other access, commands included, becomes an IntReg.
// The reference returned is to the node in the list, which the caller then passes to the register
// map.
template <class Access>
register_base& add_register_node(node_collection& nodes, const registry_register& reg, const Access& access)
{
    auto description = described_register(reg, width_of(access), access_of(access));
    auto with_invalidators = [&](auto node) {
        for (const auto invalidator : reg.pInvalidator)
            node.pInvalidator.emplace_back(invalidator);
        return node;
    };
    if constexpr (is_float_access<Access>)
        return nodes.add_node(with_invalidators(make_float_reg(std::string(reg.name), std::move(description))));
    else
        return nodes.add_node(with_invalidators(make_int_reg(std::string(reg.name), std::move(description))));
}

} // namespace

void document_registry_generator::add_features(std::span<const registry_feature> features)
{
    for (const auto& [feature, reg] : features) {
        // The register comes first because the feature node links to it by the name returned here,
        // which is empty for a row without a register.
        const auto register_name = add_feature_register(reg);
        // A row of kind none ends here: its register and map entry exist, but no feature node is
        // made.
        if (feature.kind == feature_kind::none)
            continue;
        nodes.add_variant(make_row_node(feature, register_name));
        if (feature.category.empty())
            continue;
        // The Category must be in the list before the rows that name it. When it is not found, the
        // feature node stays in the document but no category lists it.
        if (auto* category = nodes.find_node<Category>(feature.category))
            category->add_feature(feature.name);
    }
}

// A reference row starts from the node the callback returns by value, so describing it leaves the
// module's own template untouched. Without a callback it is built like a fresh row, from the
// description alone.
node_variant document_registry_generator::make_row_node(const feature_description& feature,
                                                         std::string_view value_register) const
{
    if (feature.origin != feature_origin::reference || !m_reference)
        return make_feature_node(feature, value_register);
    auto node = m_reference(feature.name, feature.kind);
    describe_feature_node(node, feature, value_register);
    return node;
}

std::string document_registry_generator::add_feature_register(const registry_register& reg)
{
    // The type held in the access variant decides at compile time which entry is made. Commands
    // are tested by type first, then anything with a get member counts as a pair of functions, and
    // what remains is treated as a variable with a change callback. A monostate adds nothing and
    // yields the empty name.
    return std::visit(
        [&](const auto& access) -> std::string {
            using Access = std::decay_t<decltype(access)>;
            if constexpr (std::is_same_v<Access, std::monostate>) {
                return {};
            } else {
                auto& node = add_register_node(nodes, reg, access);
                if constexpr (std::is_same_v<Access, register_map_command::command>)
                    registry.add_command_entry(node, access);
                else if constexpr (requires { access.get; })
                    registry.add_function_entry(node, access.get, access.set);
                else
                    registry.add_value_entry(node, access.value, access.on_change);
                return std::string(reg.name);
            }
        },
        reg.access);
}

} // namespace genicam_gen
