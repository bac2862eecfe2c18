/*
 * Adds 4-byte register nodes to a document under construction and ties each to a caller's
 * variable. The public functions only settle the fields that depend on the kind of value, then
 * hand the node to one shared helper. That helper stores the node in the generator's node
 * collection and enters it in the registry with the variable and the change function.
 */
#include "gds_service/value_registers.h"

#include <utility>

namespace gds_service {
namespace {

template <genicam_gen::register_kind K, class T>
K& add_value_register(genicam_gen::document_registry_generator& generator, K node, T* value,
                      std::function<void()> on_change)
{
    // Float, int32 and uint32 values are all four bytes wide, so one length serves every caller.
    node.set_length(4);
    auto& added = generator.nodes.add_node(std::move(node));
    // Must follow add_node: the registry gets the stored node, since the parameter has been moved
    // from by now.
    generator.registry.add_value_entry(added, value, std::move(on_change));
    return added;
}

} // namespace

genicam_gen::FloatReg& add_float_value_register(genicam_gen::document_registry_generator& generator, std::string name,
                                                float* value, std::function<void()> on_change)
{
    genicam_gen::FloatReg node(std::move(name));
    // The other functions here leave AccessMode as the node has it.
    node.AccessMode = genicam_gen::access_mode::RW;
    return add_value_register(generator, std::move(node), value, std::move(on_change));
}

genicam_gen::FloatReg& add_float_value_register(genicam_gen::document_registry_generator& generator,
                                                genicam_gen::FloatReg node, float* value,
                                                std::function<void()> on_change)
{
    return add_value_register(generator, std::move(node), value, std::move(on_change));
}

genicam_gen::IntReg& add_int32_value_register(genicam_gen::document_registry_generator& generator,
                                              genicam_gen::IntReg node, std::int32_t* value,
                                              std::function<void()> on_change)
{
    // Fills a gap only: a record that already says Unsigned keeps it, although the variable is an
    // int32_t.
    if (!node.Sign)
        node.Sign = genicam_gen::sign::Signed;
    return add_value_register(generator, std::move(node), value, std::move(on_change));
}

genicam_gen::IntReg& add_uint32_value_register(genicam_gen::document_registry_generator& generator, std::string name,
                                               std::uint32_t* value, std::function<void()> on_change)
{
    genicam_gen::IntReg node(std::move(name));
    node.Sign = genicam_gen::sign::Unsigned;
    return add_value_register(generator, std::move(node), value, std::move(on_change));
}

} // namespace gds_service
