/*
 * Makes nodes from a name and a description record, moving the record's contents into the node.
 * Each public function takes its description by value, so a caller can pass a temporary or keep
 * its own copy. The shared elements go through one helper, and the three register kinds share a
 * second one on top of it.
 */
#include "genicam_generator/node_builders.h"

#include <utility>

namespace genicam_gen {

namespace {

// Moves the texts out of the description, so it may be applied to one node only. Unlike the
// feature descriptions, it assigns every element, empty ones too, which suits a node that was just
// constructed.
void take_description(node_base& node, node_description& desc)
{
    node.NameSpace = desc.NameSpace;
    node.ToolTip = std::move(desc.ToolTip);
    node.Description = std::move(desc.Description);
    node.DisplayName = std::move(desc.DisplayName);
    node.Visibility = desc.Visibility;
    node.EventID = desc.EventID;
    node.pIsImplemented = std::move(desc.pIsImplemented);
    node.pIsAvailable = std::move(desc.pIsAvailable);
    node.pIsLocked = std::move(desc.pIsLocked);
    node.ImposedAccessMode = desc.ImposedAccessMode;
}

// Takes the description by reference and empties its movable parts; the caller may afterwards read
// only what was copied, such as Sign.
template <register_kind K>
K make_register_kind(std::string name, register_description& desc)
{
    K node(std::move(name));
    take_description(node, desc);
    node.Streamable = desc.Streamable;
    // Address is a list on the node but a single optional here: a given address becomes its first
    // element, and none leaves the list empty.
    if (desc.Address)
        node.Address.push_back(*desc.Address);
    // The length is stored as a plain number, not as a link to a node; without one the node keeps
    // its default.
    if (desc.Length)
        node.Length = value_or_link<std::uint64_t>(*desc.Length);
    node.AccessMode = desc.AccessMode;
    node.pPort = std::move(desc.pPort);
    node.Cachable = desc.Cachable;
    return node;
}

} // namespace

IntReg make_int_reg(std::string name, register_description desc)
{
    auto node = make_register_kind<IntReg>(std::move(name), desc);
    // Sign is set here because the shared helper does not handle it. The other two register kinds
    // drop a Sign given in the description.
    node.Sign = desc.Sign;
    return node;
}

FloatReg make_float_reg(std::string name, register_description desc)
{
    return make_register_kind<FloatReg>(std::move(name), desc);
}

Register make_register(std::string name, register_description desc)
{
    return make_register_kind<Register>(std::move(name), desc);
}

Boolean make_boolean(std::string name, boolean_description desc)
{
    Boolean node(std::move(name));
    take_description(node, desc);
    node.Value = std::move(desc.Value);
    node.pInvalidator = std::move(desc.pInvalidator);
    node.Streamable = desc.Streamable;
    node.pSelected = std::move(desc.pSelected);
    return node;
}

// Value, limits and increment are taken over as given, whether number or link, and are not
// compared with each other.
Integer make_integer(std::string name, integer_description desc)
{
    Integer node(std::move(name));
    take_description(node, desc);
    node.Value = std::move(desc.Value);
    node.Min = std::move(desc.Min);
    node.Max = std::move(desc.Max);
    node.Inc = std::move(desc.Inc);
    node.Unit = std::move(desc.Unit);
    node.pInvalidator = std::move(desc.pInvalidator);
    node.Streamable = desc.Streamable;
    node.Representation = desc.Representation;
    node.pSelected = std::move(desc.pSelected);
    return node;
}

// Representation has the Float's own enum type here, and the two display elements have no
// counterpart in an Integer.
Float make_float(std::string name, float_description desc)
{
    Float node(std::move(name));
    take_description(node, desc);
    node.Value = std::move(desc.Value);
    node.Min = std::move(desc.Min);
    node.Max = std::move(desc.Max);
    node.Inc = std::move(desc.Inc);
    node.Unit = std::move(desc.Unit);
    node.Representation = desc.Representation;
    node.DisplayNotation = desc.DisplayNotation;
    node.DisplayPrecision = desc.DisplayPrecision;
    node.pInvalidator = std::move(desc.pInvalidator);
    node.Streamable = desc.Streamable;
    return node;
}

Category make_category(std::string name, category_description desc)
{
    Category node(std::move(name));
    take_description(node, desc);
    node.pInvalidator = std::move(desc.pInvalidator);
    // The feature list is taken over whole and in its given order; whether nodes of those names
    // exist is not checked here.
    node.pFeature = std::move(desc.pFeature);
    return node;
}

} // namespace genicam_gen
