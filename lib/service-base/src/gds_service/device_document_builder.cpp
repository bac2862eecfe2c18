/*
 * Builds a device's GenICam document in one of two modes, fixed by the constructor: over a
 * camera's parsed document, or new from the embedded SFNC reference. The pointer to the camera's
 * document selects the mode in the lookups, the version query and serialize(). Lookups prefer the
 * records already in nodes and then import the camera's element, so that callers edit records
 * rather than XML. Categories missing from both places are copied from the reference. Everything
 * must be added or edited before serialize(), which finishes the document from these records.
 */
#include "gds_service/device_document_builder.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "genicam_fixup/reference_document.h"
#include "genicam_fixup/sfnc_lookup.h"
#include "genicam_generator/xml_reader.h"

namespace gds_service {
namespace {

// Gives 0 when the attribute, or the root element itself, is missing.
std::uint32_t version_attribute(pugi::xml_node root, const char* name)
{
    return root.attribute(name).as_uint(0);
}

// Keeps the low 32 bits only: 4294967297 becomes 1.
std::uint32_t narrow_version(std::uint64_t value)
{
    return static_cast<std::uint32_t>(value);
}

template <genicam_gen::node_kind K>
genicam_gen::node_variant required_template(std::string_view name)
{
    auto found = genicam_fixup::find_sfnc_template<K>(name);
    if (!found)
        throw std::logic_error(fmt::format("The SFNC reference lacks the feature {}", name));
    return genicam_gen::node_variant{std::move(*found)};
}

// Reference feature rows take the embedded SFNC reference's node; a row
// that names a node the reference lacks is a build fault.
genicam_gen::node_variant sfnc_template(std::string_view name, genicam_gen::feature_kind kind)
{
    using genicam_gen::feature_kind;
    switch (kind) {
    case feature_kind::Integer:
        return required_template<genicam_gen::Integer>(name);
    case feature_kind::Boolean:
        return required_template<genicam_gen::Boolean>(name);
    case feature_kind::Enumeration:
        return required_template<genicam_gen::Enumeration>(name);
    case feature_kind::Command:
        return required_template<genicam_gen::Command>(name);
    case feature_kind::String:
        return required_template<genicam_gen::String>(name);
    case feature_kind::Float:
        return required_template<genicam_gen::Float>(name);
    case feature_kind::none:
        break;
    }
    // Reached for the kind none and for a value outside the enumeration; both end in an exception
    // instead of an empty node.
    throw std::logic_error(fmt::format("The reference row {} names no node kind", name));
}

} // namespace

device_document_builder::device_document_builder(std::uint64_t base, std::string port_name,
                                                 pugi::xml_document& existing_document)
    : document_registry_generator(base, std::move(port_name)), m_existing_document(&existing_document)
{
    set_reference(sfnc_template);
    attach_root_category(existing_document);
}

// m_existing_document keeps its null default here, and that is what puts the other methods into
// new-document mode.
device_document_builder::device_document_builder(std::uint64_t base, genicam_gen::document_info info)
    : document_registry_generator(base, std::string("Device")), m_info(std::move(info))
{
    set_reference(sfnc_template);
    const auto& reference = genicam_fixup::sfnc_reference_document();
    auto root = genicam_fixup::find_sfnc_template<genicam_gen::Category>(reference, "Root");
    auto port = genicam_fixup::find_sfnc_template<genicam_gen::Port>(reference, "Device");
    if (!root || !port)
        throw std::runtime_error("No <Port> DevicePort");
    set_root_category(*root);
    nodes.add_node(std::move(*port));
}

bool device_document_builder::has_node(std::string_view name) const
{
    if (m_existing_document)
        return contains(*m_existing_document, name);
    return contains(name);
}

template <genicam_gen::node_kind K>
K* device_document_builder::get_or_import(pugi::xml_node document, std::string_view name)
{
    // The generated record wins over the camera's element. A second request for a name therefore
    // returns the record with its earlier edits, where a new import would start again from the
    // camera's text.
    if (auto* generated = nodes.find_node<K>(name))
        return generated;
    // Without this check, an element of the wanted kind in the document would be appended as a
    // second node of the same Name.
    if (nodes.contains(name))
        return nullptr; // generated, but of another kind
    auto imported = genicam_gen::read_node_as<K>(document, name);
    if (!imported)
        return nullptr;
    return &nodes.add_node(std::move(*imported));
}

genicam_gen::Category* device_document_builder::get_or_import_category(pugi::xml_node document,
                                                                       std::string_view name)
{
    return get_or_import<genicam_gen::Category>(document, name);
}

genicam_gen::Float* device_document_builder::get_or_import_float(pugi::xml_node document, std::string_view name)
{
    return get_or_import<genicam_gen::Float>(document, name);
}

genicam_gen::Integer* device_document_builder::get_or_import_integer(pugi::xml_node document,
                                                                     std::string_view name)
{
    return get_or_import<genicam_gen::Integer>(document, name);
}

genicam_gen::Enumeration* device_document_builder::get_or_import_enumeration(pugi::xml_node document,
                                                                             std::string_view name)
{
    return get_or_import<genicam_gen::Enumeration>(document, name);
}

genicam_gen::Category* device_document_builder::find_or_import_category(std::string_view name)
{
    if (m_existing_document)
        return get_or_import_category(*m_existing_document, name);
    return nodes.find_node<genicam_gen::Category>(name);
}

genicam_gen::Category* device_document_builder::get_or_add_category(std::string_view name,
                                                                    genicam_gen::Category& parent)
{
    if (auto* category = find_or_import_category(name))
        return category;
    // A null from the lookup above means either that the name is free or that it belongs to
    // another kind. Only a free name may go on: with an Integer of that name present, the result
    // is null and no Category is added beside it.
    if (nodes.contains(name) || (m_existing_document && contains(*m_existing_document, name)))
        return nullptr; // the name is taken by a node of another kind
    auto standard =
        genicam_fixup::find_sfnc_template<genicam_gen::Category>(genicam_fixup::sfnc_reference_document(), name);
    if (!standard)
        return nullptr;
    // The standard category lists features this document may not have;
    // whoever adds a feature lists it.
    standard->pFeature.clear();
    // Only a newly made category gets here, so the parent's list is extended once; a category
    // found earlier returns above and its parent stays as it was.
    auto& added = nodes.add_node(std::move(*standard));
    parent.add_feature(added.Name);
    return &added;
}

genicam_gen::Category* device_document_builder::get_or_add_category(std::string_view name,
                                                                    std::string_view parent_name)
{
    // This first lookup keeps an existing category independent of the parent: it is returned even
    // when parent_name does not exist. The overload called at the end repeats the lookup, finds
    // nothing again and does the adding.
    if (auto* category = find_or_import_category(name))
        return category;
    auto* parent = find_or_import_category(parent_name);
    if (!parent)
        return nullptr;
    return get_or_add_category(name, *parent);
}

genicam_gen::IntReg& device_document_builder::add_node_with_register(genicam_gen::IntReg node, std::int64_t* value,
                                                                     std::function<void()> on_change)
{
    if (!node.Sign)
        node.Sign = genicam_gen::sign::Signed;
    // Eight bytes match the std::int64_t behind value; a length already set in the record is
    // overridden, whereas a Sign already set is kept.
    node.set_length(8);
    auto& added = nodes.add_node(std::move(node));
    // The entry is made for the record stored in nodes, because node has been moved from by now.
    registry.add_value_entry(added, value, std::move(on_change));
    return added;
}

device_document_builder::document_version device_document_builder::get_document_version() const
{
    if (m_existing_document) {
        const auto root = m_existing_document->document_element();
        return {version_attribute(root, "SchemaMajorVersion"), version_attribute(root, "SchemaMinorVersion"),
                version_attribute(root, "MajorVersion"), version_attribute(root, "MinorVersion"),
                version_attribute(root, "SubMinorVersion")};
    }
    // A new document reports schema version 1.1, whatever m_info holds; only the document's own
    // three numbers come from there.
    return {1, 1, narrow_version(m_info.MajorVersion), narrow_version(m_info.MinorVersion),
            narrow_version(m_info.SubMinorVersion)};
}

genicam_gen::generated_document device_document_builder::serialize()
{
    if (m_existing_document)
        return finish_merged(*m_existing_document);
    // Only a new document is pruned. With a camera document, nodes holds just the generated and
    // imported records, and a link in them may name an element that was never imported.
    nodes.remove_dangling_links();
    return finish(m_info);
}

genicam_gen::IntReg make_int_reg(std::string name, genicam_gen::access_mode mode)
{
    genicam_gen::IntReg node(std::move(name));
    node.AccessMode = mode;
    return node;
}

} // namespace gds_service
