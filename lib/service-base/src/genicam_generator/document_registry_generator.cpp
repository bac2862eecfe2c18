/*
 * Keeps one document's node list and register map in step from first node to finished record.
 * Nodes are created, copied in, looked up or imported through the node list, and finishing turns
 * that list into XML text and hands the text to the register map, which returns the record. The
 * root is a pointer to a node held in the list, not a separate copy.
 */
#include "genicam_generator/document_registry_generator.h"

#include "genicam_generator/xml_reader.h"
#include "genicam_generator/xml_writer.h"

namespace genicam_gen {

document_registry_generator::document_registry_generator(std::uint64_t base, std::string port_name)
    : registry(base, std::move(port_name))
{
}

// The initializer of registry already uses nodes, which works because nodes is declared before
// registry in the class; swapping the two members would break this.
document_registry_generator::document_registry_generator(std::uint64_t base, const Port& port)
    : registry(base, nodes.add_node_copy(port).Name)
{
}

Category& document_registry_generator::add_root_category()
{
    m_root = &nodes.add_node(Category("Root"));
    return *m_root;
}

Category& document_registry_generator::set_root_category(const Category& root)
{
    // The root is the stored copy, so later changes to the caller's record do not reach the
    // document.
    m_root = &nodes.add_node_copy(root);
    return *m_root;
}

bool document_registry_generator::attach_root_category(pugi::xml_node document)
{
    auto root = read_node_as<Category>(document, "Root");
    if (!root) {
        add_root_category();
        return false;
    }
    m_root = &nodes.add_node(std::move(*root));
    return true;
}

node_variant* document_registry_generator::find_node(std::string_view name)
{
    return nodes.find_node(name);
}

bool document_registry_generator::contains(std::string_view name) const
{
    return nodes.contains(name);
}

bool document_registry_generator::contains(pugi::xml_node document, std::string_view name) const
{
    return nodes.contains(name) || find_xml_node_by_name(document, name);
}

node_variant* document_registry_generator::find_or_import(pugi::xml_node document, std::string_view name)
{
    // The list is searched first, so a node already imported and changed is returned again instead
    // of being read afresh.
    if (auto* node = nodes.find_node(name))
        return node;
    auto imported = read_node(find_xml_node_by_name(document, name));
    if (!imported)
        return nullptr;
    return &nodes.add_variant(std::move(*imported));
}

node_base* document_registry_generator::find_or_import_base(pugi::xml_node document, std::string_view name)
{
    auto* node = find_or_import(document, name);
    return node ? &base_of(*node) : nullptr;
}

generated_document document_registry_generator::finish(const document_info& info)
{
    return registry.finish(nodes.serialize(info));
}

generated_document document_registry_generator::finish_merged(pugi::xml_node document)
{
    // The merge must come first: the text registered below is taken from the changed document.
    nodes.merge_into_xml(document);
    return registry.finish(serialize_to_string(document));
}

} // namespace genicam_gen
