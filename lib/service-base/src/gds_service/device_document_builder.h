#pragma once
// Composes the GenICam document of one device: the camera's own register
// description when it has one, the generated V4L2 features and the software
// features. Nodes of the camera's document are imported on demand, edited
// as records and written back over their elements when the builder is
// serialised. One thread builds and serialises a builder, once.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "genicam_generator/document_info.h"
#include "genicam_generator/document_registry_generator.h"
#include "genicam_generator/generated_document.h"
#include "genicam_generator/node_records.h"

namespace gds_service {

class device_document_builder : public genicam_gen::document_registry_generator {
public:
    // SchemaMajor, SchemaMinor, Major, Minor, SubMinor.
    using document_version = std::array<std::uint32_t, 5>;

    // Over a camera's parsed document, which must outlive the builder and
    // is changed by serialize().
    device_document_builder(std::uint64_t base, std::string port_name, pugi::xml_document& existing_document);
    // A new document with the standard Root category and Port "Device".
    // Throws std::runtime_error when the embedded reference lacks either.
    device_document_builder(std::uint64_t base, genicam_gen::document_info info);

    pugi::xml_document* existing_document() const noexcept { return m_existing_document; }
    const genicam_gen::document_info& info() const noexcept { return m_info; }

    // Among the generated nodes or, with a camera document, among its
    // elements (Groups descended).
    bool has_node(std::string_view name) const;

    // The generated node of that kind and Name, else the document's element
    // of that Name read as that kind and appended; null when neither exists
    // or the element is of another kind.
    genicam_gen::Category* get_or_import_category(pugi::xml_node document, std::string_view name);
    genicam_gen::Float* get_or_import_float(pugi::xml_node document, std::string_view name);
    genicam_gen::Integer* get_or_import_integer(pugi::xml_node document, std::string_view name);
    genicam_gen::Enumeration* get_or_import_enumeration(pugi::xml_node document, std::string_view name);

    // The generated Category, else the camera's, else a copy of the standard
    // one (with an empty feature list) listed once in the parent; null when
    // none of these exists.
    genicam_gen::Category* get_or_add_category(std::string_view name, genicam_gen::Category& parent);
    // As above; the parent is looked up only when a new category is needed,
    // and without it nothing is added.
    genicam_gen::Category* get_or_add_category(std::string_view name, std::string_view parent_name);

    // An 8-byte IntReg over a caller's variable, which must outlive the
    // finished document. Signed unless the record says otherwise.
    genicam_gen::IntReg& add_node_with_register(genicam_gen::IntReg node, std::int64_t* value,
                                                std::function<void()> on_change = {});

    document_version get_document_version() const;

    // The finished document: a camera's document merged with every
    // generated node, or a new document; its text is registered in the map.
    genicam_gen::generated_document serialize();

private:
    template <genicam_gen::node_kind K>
    K* get_or_import(pugi::xml_node document, std::string_view name);
    genicam_gen::Category* find_or_import_category(std::string_view name);

    pugi::xml_document* m_existing_document = nullptr;
    genicam_gen::document_info m_info;
};

// A default IntReg record with that Name and access mode, ready to append.
genicam_gen::IntReg make_int_reg(std::string name, genicam_gen::access_mode mode);

} // namespace gds_service
