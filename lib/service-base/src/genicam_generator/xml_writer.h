#pragma once
// Writes node records as GenApi 1.1 XML elements with the schema's children
// in the schema's order, the RegisterDescription header, and the text of a
// whole document. Numbers go through fmt, so the process locale (a consumer
// application may set a comma-decimal one) never changes a document.
// Not thread-safe; one thread writes one document.
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "genicam_generator/document_info.h"
#include "genicam_generator/node_records.h"

namespace genicam_gen {

// Clears the element (attributes and children), renames it to the kind's
// element name and writes the node into it, so an element of an existing
// document keeps its place but none of its old content. Defined for every
// node kind.
template <node_kind K>
void write_node(pugi::xml_node element, const K& node);
void write_node(pugi::xml_node element, const node_variant& node);

// The common part: element name, attributes and the common children.
void write_node_base(pugi::xml_node element, std::string_view element_name, const node_base& node);
// The register part shared by the five register kinds.
void write_register_base(pugi::xml_node element, const register_base& node);
// Turns the element into the RegisterDescription element of the header.
void write_document_header(pugi::xml_node element, const document_info& info);

// Collects pugixml's output chunks into one string.
class xml_string_writer final : public pugi::xml_writer {
public:
    void write(const void* data, std::size_t size) override;
    std::string take() noexcept { return std::move(m_text); }

private:
    std::string m_text;
};

// The text of the node and everything below it, indented with tabs, UTF-8
// without a byte-order mark; no declaration is added.
std::string serialize_to_string(const pugi::xml_node& document);

} // namespace genicam_gen
