/*
 * Turns node records into pugixml elements and a finished tree into text. A node write clears its
 * element, then appends attributes, common children, register children where the kind has them,
 * and lastly the kind's own children. Most children come from the field tables in node_fields.h,
 * passed to write_all, and enumeration entries come back through the same base writer. Everything
 * is appended, so the order of calls is the order in the document. The only state is the tree the
 * caller passes in.
 */
#include "genicam_generator/xml_writer.h"

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "genicam_generator/node_fields.h"
#include "genicam_generator/node_name.h"
#include "genicam_parser/schema_words.h"

namespace genicam_gen {

namespace {

using GenICam::StandardNameSpace_t;
// text_of converts between the two enums by number alone, so each pair must have equal values. The
// word count of 7 stops the build if the library's table gains or loses a name that this list
// doesn't cover.
static_assert(std::to_underlying(standard_name_space::None) == std::to_underlying(StandardNameSpace_t::None) &&
              std::to_underlying(standard_name_space::IIDC) == std::to_underlying(StandardNameSpace_t::IIDC) &&
              std::to_underlying(standard_name_space::GEV) == std::to_underlying(StandardNameSpace_t::GEV) &&
              std::to_underlying(standard_name_space::CL) == std::to_underlying(StandardNameSpace_t::CL) &&
              std::to_underlying(standard_name_space::U3V) == std::to_underlying(StandardNameSpace_t::U3V) &&
              std::to_underlying(standard_name_space::CXP) == std::to_underlying(StandardNameSpace_t::CXP) &&
              std::to_underlying(standard_name_space::CLHS) == std::to_underlying(StandardNameSpace_t::CLHS) &&
              GenICam::schema_words<StandardNameSpace_t>::words.size() == 7);

std::string_view text_of(standard_name_space value) noexcept
{
    // Values outside the list are written as an empty text.
    return GenICam::schema_word(static_cast<StandardNameSpace_t>(std::to_underlying(value)));
}

// An unset optional leaves the attribute out altogether; it isn't written as an empty one.
template <class E>
void append_word_attribute(pugi::xml_node element, const char* name, const std::optional<E>& value)
{
    if (value)
        codec::append_attribute(element, name, codec::word_of(*value));
}

// Keeps the element itself, and so its place among its siblings and the caller's handle to it.
void clear_element(pugi::xml_node element)
{
    element.remove_attributes();
    element.remove_children();
}

} // namespace

// Entries become direct children in vector order, and an empty vector adds nothing. No clearing is
// needed because each child has just been created.
void fields::enum_entries::write(pugi::xml_node element, const char* name, const std::vector<EnumEntry>& entries)
{
    for (const auto& entry : entries) {
        auto child = element.append_child(name);
        write_node_base(child, name, entry);
        write_all(k_kind<EnumEntry>, child, entry);
    }
}

// Doesn't clear the element: on one that already has content, the new attributes and children
// would be added to the old.
void write_node_base(pugi::xml_node element, std::string_view element_name, const node_base& node)
{
    // set_name takes a null-terminated string, which a string_view doesn't promise, hence the
    // copy. pugixml keeps its own copy of the name, so the temporary may go.
    element.set_name(std::string(element_name).c_str());
    codec::append_attribute(element, "Name", node.Name);
    append_word_attribute(element, "NameSpace", node.NameSpace);
    append_word_attribute(element, "MergePriority", node.MergePriority);
    append_word_attribute(element, "ExposeStatic", node.ExposeStatic);
    // The wrapper element appears only when it has something to hold, and stands ahead of the
    // other common children.
    if (!node.Extension.empty()) {
        auto extension = element.append_child("Extension");
        for (const auto& entry : node.Extension)
            codec::append_element(extension, entry.element, entry.text);
    }
    fields::write_all(fields::k_node_base, element, node);
}

void write_register_base(pugi::xml_node element, const register_base& node)
{
    fields::write_all(fields::k_register_base, element, node);
}

template <node_kind K>
void write_node(pugi::xml_node element, const K& node)
{
    // Must come first: without it, writing a record with extensions twice to one element would
    // leave two Extension children.
    clear_element(element);
    write_node_base(element, kind_element_name(kind_index_v<K>), node);
    if constexpr (register_kind<K>)
        write_register_base(element, node);
    fields::write_all(fields::k_kind<K>, element, node);
}

// The template's body is visible only here, so other source files link against these
// instantiations. A new node kind needs its own line.
template void write_node<Port>(pugi::xml_node, const Port&);
template void write_node<IntReg>(pugi::xml_node, const IntReg&);
template void write_node<FloatReg>(pugi::xml_node, const FloatReg&);
template void write_node<StringReg>(pugi::xml_node, const StringReg&);
template void write_node<MaskedIntReg>(pugi::xml_node, const MaskedIntReg&);
template void write_node<Register>(pugi::xml_node, const Register&);
template void write_node<Boolean>(pugi::xml_node, const Boolean&);
template void write_node<String>(pugi::xml_node, const String&);
template void write_node<Command>(pugi::xml_node, const Command&);
template void write_node<Integer>(pugi::xml_node, const Integer&);
template void write_node<Float>(pugi::xml_node, const Float&);
template void write_node<Enumeration>(pugi::xml_node, const Enumeration&);
template void write_node<Category>(pugi::xml_node, const Category&);
template void write_node<IntConverter>(pugi::xml_node, const IntConverter&);
template void write_node<Converter>(pugi::xml_node, const Converter&);
template void write_node<IntSwissKnife>(pugi::xml_node, const IntSwissKnife&);
template void write_node<SwissKnife>(pugi::xml_node, const SwissKnife&);

// The visitor passes the concrete kind, for which the template is an exact match, so this overload
// doesn't call itself. A valueless variant makes std::visit throw.
void write_node(pugi::xml_node element, const node_variant& node)
{
    std::visit([&](const auto& kind) { write_node(element, kind); }, node);
}

// Clearing removes children too, so the header has to be written before any nodes are added below
// the element.
void write_document_header(pugi::xml_node element, const document_info& info)
{
    clear_element(element);
    element.set_name("RegisterDescription");
    codec::append_attribute(element, "ModelName", to_genicam_node_name(info.ModelName));
    codec::append_attribute(element, "VendorName", to_genicam_node_name(info.VendorName));
    if (!info.ToolTip.empty())
        codec::append_attribute(element, "ToolTip", info.ToolTip);
    codec::append_attribute(element, "StandardNameSpace", text_of(info.StandardNameSpace));
    // The schema version is fixed at 1.1.0 for every document; the three version attributes after
    // it belong to the described device and come from info.
    codec::append_attribute(element, "SchemaMajorVersion", "1");
    codec::append_attribute(element, "SchemaMinorVersion", "1");
    codec::append_attribute(element, "SchemaSubMinorVersion", "0");
    codec::append_attribute(element, "MajorVersion", codec::unsigned_text(info.MajorVersion));
    codec::append_attribute(element, "MinorVersion", codec::unsigned_text(info.MinorVersion));
    codec::append_attribute(element, "SubMinorVersion", codec::unsigned_text(info.SubMinorVersion));
    // Built from pointer and size, so the GUID needs no terminator.
    codec::append_attribute(element, "ProductGuid", std::string_view(info.ProductGuid.data(), info.ProductGuid.size()));
    codec::append_attribute(element, "VersionGuid", std::string_view(info.VersionGuid.data(), info.VersionGuid.size()));
    codec::append_attribute(element, "xmlns", genapi_namespace);
    codec::append_attribute(element, "xmlns:xsi", xml_schema_instance_namespace);
    codec::append_attribute(element, "xsi:schemaLocation", genapi_schema_location);
}

// pugixml may deliver one document in several calls, so each chunk is added to the end.
void xml_string_writer::write(const void* data, std::size_t size)
{
    m_text.append(static_cast<const char*>(data), size);
}

std::string serialize_to_string(const pugi::xml_node& document)
{
    xml_string_writer writer;
    document.print(writer, "\t", pugi::format_default, pugi::encoding_utf8, 0);
    return writer.take();
}

} // namespace genicam_gen
