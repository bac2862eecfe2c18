#pragma once
// Builds one GenICam document: its nodes (in document order), the register
// map behind its registers and its root category. A generator can also work
// over an existing document (a camera's own), importing nodes from it on
// demand and finishing by merging into it. One thread builds and finishes a
// generator, once; the finished record is then what the owner keeps.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "genicam_generator/document_info.h"
#include "genicam_generator/document_port_registry.h"
#include "genicam_generator/generated_document.h"
#include "genicam_generator/node_collection.h"
#include "genicam_generator/node_records.h"
#include "genicam_generator/registry_feature.h"

namespace genicam_gen {

class document_registry_generator {
public:
    document_registry_generator(std::uint64_t base, std::string port_name);
    // The Port record is copied in as the first node; its Name names the port.
    document_registry_generator(std::uint64_t base, const Port& port);

    const std::string& port_name() const noexcept { return registry.port_name(); }
    Category* root() const noexcept { return m_root; }

    // Adds a Category "Root" and makes it the root.
    Category& add_root_category();
    // Adds a copy of the record and makes the copy the root.
    Category& set_root_category(const Category& root);
    // Takes a copy of the document's "Root" Category as the root and returns
    // true; without one adds a new root and returns false.
    bool attach_root_category(pugi::xml_node document);

    node_variant* find_node(std::string_view name);
    bool contains(std::string_view name) const;
    // Also true when the document has an element of that Name (Groups descended).
    bool contains(pugi::xml_node document, std::string_view name) const;
    // The node of that Name from the list, else read from the document and
    // added; null when neither has a node of one of the seventeen kinds.
    node_variant* find_or_import(pugi::xml_node document, std::string_view name);
    node_base* find_or_import_base(pugi::xml_node document, std::string_view name);

    // Each feature of the table in order: its register node and map entry,
    // when it has a register, then its node, listed in its category.
    void add_features(std::span<const registry_feature> features);

    // The template node of that Name and kind for a reference feature row.
    using reference_source = std::function<node_variant(std::string_view name, feature_kind kind)>;

    // Writes a new document and registers its text behind the registers.
    generated_document finish(const document_info& info);
    // Writes the nodes into the document (replacing elements of the same
    // Name, appending the others) and registers the merged text. The
    // document stays changed whatever the caller does with the result.
    generated_document finish_merged(pugi::xml_node document);

    node_collection nodes;
    document_port_registry registry;

protected:
    // Where reference rows take their nodes from; without one they are made
    // as fresh nodes.
    void set_reference(reference_source reference) { m_reference = std::move(reference); }

private:
    // The register's Name; empty when the feature has none.
    std::string add_feature_register(const registry_register& reg);
    node_variant make_row_node(const feature_description& feature, std::string_view value_register) const;

    reference_source m_reference;

    Category* m_root = nullptr;
};

} // namespace genicam_gen
