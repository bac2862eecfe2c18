/*
 * Builds a module's GenICam description and the register map behind it side by side. An add call
 * makes a node, from the reference document's template where there is one, and a register enters
 * the map only if its node was stored. A name the document already holds is refused: the caller
 * then gets a node kept in m_refused, and its edits do not reach the document. generate_document
 * belongs at the end, as it serializes the nodes present at that moment, merges a second document
 * if one is set and hands the text to the register map.
 */
#include "gentl_producer/GenApiInterfaceBuilder.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "gentl_producer/api_trace.h"
#include "gentl_producer/merge_genicam_documents.h"
#include "genicam_fixup/sfnc_lookup.h"
#include "genicam_generator/local_url.h"
#include "genicam_generator/node_name.h"

namespace GenTL::Producer::Util {
namespace {

using genicam_gen::access_mode;

// Both GUIDs are fixed, so the documents of all modules built here carry the same pair in their
// headers.
constexpr auto k_product_guid = genicam_gen::make_guid_text("C8DD6F1C-A5F0-420C-A3FC-E95F877B734E");
constexpr auto k_version_guid = genicam_gen::make_guid_text("E8B31BCB-7E97-42C8-90A6-40746A49B549");

// Tests whether each function object is filled. With neither filled the register is still declared
// RO.
template <class Getter, class Setter>
access_mode access_of(const Getter& getter, const Setter& setter)
{
    if (getter && setter)
        return access_mode::RW;
    if (setter)
        return access_mode::WO;
    return access_mode::RO;
}

template <class K>
K make_register(std::string_view name, std::uint64_t length, access_mode access, const std::string& port)
{
    K node{std::string(name)};
    node.Length = length;
    node.AccessMode = access;
    node.pPort = port;
    return node;
}

// Only the first three are tested; the fourth is returned even when empty, which lets the log
// calls pass {} there. The result is a view into the caller's text, which must outlive its use.
std::string_view first_filled(std::string_view a, std::string_view b, std::string_view c, std::string_view d)
{
    for (auto text : {a, b, c})
        if (!text.empty())
            return text;
    return d;
}

} // namespace

// Only the addresses of the register map and the reference are kept, so both must outlive the
// builder. The reference has to be set before the body runs, because adding the port node searches
// it for a template.
GenApiInterfaceBuilder::GenApiInterfaceBuilder(RegisterMap& register_map,
                                               const genicam_fixup::reference_document& reference,
                                               std::string_view port_name, const DocumentIdentity& identity,
                                               std::string_view module_id)
    : m_register_map(&register_map), m_reference(&reference), m_vendor_name(identity.vendor_name),
      m_model_name(identity.model_name), m_display_name(identity.display_name), m_module_id(module_id)
{
    // Read back from the node, so registers link to the port under the name it is stored with. It
    // must be set before the first register is made, since make_register copies it into pPort.
    m_port_name = add_port_node(port_name).Name;
}

genicam_gen::document_info GenApiInterfaceBuilder::document_header() const
{
    // The schema requires both names: an empty one takes the module's display
    // name, then its id, then the port's name, sanitised like every name.
    genicam_gen::document_info info;
    info.ModelName = genicam_gen::to_genicam_node_name(
        first_filled(m_model_name, m_display_name, m_module_id, m_port_name));
    info.VendorName = genicam_gen::to_genicam_node_name(
        first_filled(m_vendor_name, m_display_name, m_module_id, m_port_name));
    // Unlike the two names, the tooltip is not sanitised, and it stays empty when the display name
    // and the model name both are.
    info.ToolTip = m_display_name.empty() ? m_model_name : m_display_name;
    info.StandardNameSpace = genicam_gen::standard_name_space::None;
    info.MajorVersion = 1;
    info.MinorVersion = 0;
    info.SubMinorVersion = 0;
    info.ProductGuid = k_product_guid;
    info.VersionGuid = k_version_guid;
    return info;
}

std::string GenApiInterfaceBuilder::generate_document(std::uint64_t document_address)
{
    // Templates can link to nodes this module never added, so the links are cleaned up before the
    // text is written. This works on the kept nodes themselves, not on a copy.
    m_nodes.remove_dangling_links();
    auto text = m_nodes.serialize(document_header());
    if (!m_merge_document.empty()) {
        // A failed merge leaves text untouched, so the module still gets a usable document and the
        // failure is only logged.
        auto merged = merge_genicam_documents(text, m_merge_document);
        if (merged) {
            text = std::move(*merged);
        } else if (auto* log = get_producer_logger(spdlog::level::err)) {
            log->error("Module '{}': {}; the generated document is served without the merge",
                       first_filled(m_display_name, m_module_id, m_port_name, {}), merged.error());
        }
    }
    // Made after the merge, so the URL is built from the text that is served, and before the next
    // line moves that text away.
    auto url = genicam_gen::make_local_url(m_port_name, document_address, text);
    m_register_map->set_document(document_address, std::move(text));
    return url;
}

// Logs a warning each time it finds a duplicate, so a caller that refuses a name should ask once
// and not go on to another add function with it.
bool GenApiInterfaceBuilder::name_taken(std::string_view name) const
{
    if (!m_nodes.contains(name))
        return false;
    if (auto* log = get_producer_logger(spdlog::level::warn))
        log->warn("Module '{}': the document holds a node named '{}' already; the first one is kept",
                  first_filled(m_display_name, m_module_id, m_port_name, {}), name);
    return true;
}

// Gives the caller a real node to edit, so the add functions can return a reference even when the
// name is refused. Pass an rvalue: for an lvalue K would be deduced as a reference type, which a
// variant cannot hold.
template <class K>
K& GenApiInterfaceBuilder::keep_aside(K&& node)
{
    return std::get<K>(m_refused.emplace_back(std::in_place_type<K>, std::move(node)));
}

// Ends in one of three ways: a taken name gives a node kept aside, a name without a template of
// kind K gives a node with only its name, and otherwise the template is stored and its categories
// are added.
template <class K>
K& GenApiInterfaceBuilder::add_reference_node(std::string_view name)
{
    if (name_taken(name))
        return keep_aside(K{std::string(name)});
    auto reference_node = genicam_fixup::find_sfnc_template<K>(*m_reference, name);
    // Such a node is placed in no category here; add_feature_to_category can do that afterwards.
    if (!reference_node)
        return m_nodes.add_node(K{std::string(name)});
    // The reference is returned after add_template_nodes has added further nodes, so the node
    // store must keep its elements where they are.
    auto& node = m_nodes.add_node(std::move(*reference_node));
    add_template_nodes(name);
    return node;
}

// The feature tables reach it for every value kind, Float included.
template genicam_gen::Float& GenApiInterfaceBuilder::add_reference_node<genicam_gen::Float>(std::string_view);

// Reports through `stored` whether the node went into the document. Callers make the map entry
// only then, so a refused register cannot add a second entry for a name already in use.
template <class K>
K& GenApiInterfaceBuilder::add_register(K&& node, bool& stored)
{
    stored = !name_taken(node.Name);
    if (!stored)
        return keep_aside(std::move(node));
    return m_nodes.add_node(std::move(node));
}

template <class T>
genicam_gen::IntReg& GenApiInterfaceBuilder::add_function_register(std::string_view name, std::uint64_t length,
                                                                   ValueGetter<T> getter, ValueSetter<T> setter)
{
    // The access mode is worked out while both functions are still in place; they are moved into
    // the map only afterwards.
    bool stored = false;
    auto& node = add_register(
        make_register<genicam_gen::IntReg>(name, length, access_of(getter, setter), m_port_name), stored);
    if (stored)
        m_register_map->add_function_entry(node, std::move(getter), std::move(setter));
    return node;
}

template <class T>
genicam_gen::IntReg& GenApiInterfaceBuilder::add_value_register(std::string_view name, std::uint64_t length, T* value,
                                                                ChangeNotice notice)
{
    bool stored = false;
    auto reg = make_register<genicam_gen::IntReg>(name, length, access_mode::RW, m_port_name);
    // The module can change the variable without writing the register, so a cached value could go
    // stale.
    reg.Cachable = genicam_gen::cachable::NoCache;
    auto& node = add_register(std::move(reg), stored);
    if (stored)
        m_register_map->add_value_entry(node, value, std::move(notice));
    return node;
}

// "Width" gives "WidthRegister". Features and registers share one set of node names, so the two
// need different names.
std::string GenApiInterfaceBuilder::register_name(std::string_view feature) const
{
    return fmt::format("{}Register", feature);
}

// Walks up from a new node and adds the categories above it until one exists already. For a
// feature F in category C under Root, with only Root present: C is copied from its template, C
// becomes the member, and Root gets C as a feature. A copied category needs no add_feature,
// because its template is what names the member.
void GenApiInterfaceBuilder::add_template_nodes(std::string_view name)
{
    std::string member(name);
    for (;;) {
        const auto parent_name = genicam_fixup::find_reference_node(*m_reference, member);
        // No parent in the reference: the top has been reached, or the member is not listed there.
        if (parent_name.empty())
            return;
        if (auto* existing = m_nodes.find_node<genicam_gen::Category>(parent_name)) {
            existing->add_feature(member);
            return;
        }
        // A parent that the reference does not hold as a Category ends the walk; the nodes added
        // so far stay.
        auto parent = genicam_fixup::find_sfnc_template<genicam_gen::Category>(*m_reference, parent_name);
        if (!parent)
            return;
        // A node of another kind that bears the category's name would make a
        // second node of that name.
        if (name_taken(parent_name))
            return;
        m_nodes.add_node(std::move(*parent));
        member = parent_name;
    }
}

// Does nothing when the category is not in the document, so the category has to be added first.
// Whether the feature itself exists is not checked.
void GenApiInterfaceBuilder::add_feature_to_category(std::string_view feature, std::string_view category)
{
    if (auto* node = m_nodes.find_node<genicam_gen::Category>(category))
        node->add_feature(feature);
}

// The constructor makes the module's port through this call. A port added later does not change
// m_port_name, so registers keep linking to the first one.
genicam_gen::Port& GenApiInterfaceBuilder::add_port_node(std::string_view name)
{
    return add_reference_node<genicam_gen::Port>(name);
}

genicam_gen::String& GenApiInterfaceBuilder::add_string_node(std::string_view name)
{
    return add_reference_node<genicam_gen::String>(name);
}

genicam_gen::Integer& GenApiInterfaceBuilder::add_integer_node(std::string_view name)
{
    return add_reference_node<genicam_gen::Integer>(name);
}

genicam_gen::Boolean& GenApiInterfaceBuilder::add_boolean_node(std::string_view name)
{
    return add_reference_node<genicam_gen::Boolean>(name);
}

// An enumeration from the reference can bring more entries than the module supports;
// set_enumeration_constant cuts them down to one.
genicam_gen::Enumeration& GenApiInterfaceBuilder::add_enumeration_node(std::string_view name)
{
    return add_reference_node<genicam_gen::Enumeration>(name);
}

genicam_gen::Command& GenApiInterfaceBuilder::add_command_node(std::string_view name)
{
    return add_reference_node<genicam_gen::Command>(name);
}

// One byte wide and write-only: a command is run by writing, and there is no value to read back.
genicam_gen::IntReg& GenApiInterfaceBuilder::add_command_register(std::string_view name,
                                                                  CommandFunction command)
{
    bool stored = false;
    auto& node =
        add_register(make_register<genicam_gen::IntReg>(name, 1, access_mode::WO, m_port_name), stored);
    if (stored)
        m_register_map->add_command_entry(node, std::move(command));
    return node;
}

// The register length is given apart from the value type, so the two must be kept in step: 1 byte
// for bool, 4 for 32-bit and 8 for 64-bit values.
genicam_gen::IntReg& GenApiInterfaceBuilder::add_bool_register(std::string_view name,
                                                               ValueGetter<bool> getter,
                                                               ValueSetter<bool> setter)
{
    return add_function_register<bool>(name, 1, std::move(getter), std::move(setter));
}

genicam_gen::IntReg& GenApiInterfaceBuilder::add_uint32_register(std::string_view name,
                                                                 ValueGetter<std::uint32_t> getter,
                                                                 ValueSetter<std::uint32_t> setter)
{
    return add_function_register<std::uint32_t>(name, 4, std::move(getter), std::move(setter));
}

genicam_gen::IntReg& GenApiInterfaceBuilder::add_int64_register(std::string_view name,
                                                                ValueGetter<std::int64_t> getter,
                                                                ValueSetter<std::int64_t> setter)
{
    return add_function_register<std::int64_t>(name, 8, std::move(getter), std::move(setter));
}

genicam_gen::IntReg& GenApiInterfaceBuilder::add_uint64_register(std::string_view name,
                                                                 ValueGetter<std::uint64_t> getter,
                                                                 ValueSetter<std::uint64_t> setter)
{
    return add_function_register<std::uint64_t>(name, 8, std::move(getter), std::move(setter));
}

genicam_gen::IntReg& GenApiInterfaceBuilder::add_bool_value_register(std::string_view name, bool* value,
                                                                     ChangeNotice notice)
{
    return add_value_register<bool>(name, 1, value, std::move(notice));
}

genicam_gen::IntReg& GenApiInterfaceBuilder::add_uint32_value_register(std::string_view name,
                                                                       std::uint32_t* value,
                                                                       ChangeNotice notice)
{
    return add_value_register<std::uint32_t>(name, 4, value, std::move(notice));
}

// The caller sets the length, as a string has no width of its own. The access mode follows from
// which functions are filled.
genicam_gen::StringReg& GenApiInterfaceBuilder::add_string_register(std::string_view name,
                                                                    std::uint64_t length, StringGetter getter,
                                                                    StringSetter setter)
{
    bool stored = false;
    auto& node = add_register(
        make_register<genicam_gen::StringReg>(name, length, access_of(getter, setter), m_port_name), stored);
    if (stored)
        m_register_map->add_string_function_entry(node, std::move(getter), std::move(setter));
    return node;
}

// Read-only in every case, since this kind of entry takes no setter.
genicam_gen::StringReg& GenApiInterfaceBuilder::add_string_buffer_register(std::string_view name,
                                                                           std::uint64_t length,
                                                                           StringBufferGetter getter)
{
    bool stored = false;
    auto& node = add_register(
        make_register<genicam_gen::StringReg>(name, length, access_mode::RO, m_port_name), stored);
    if (stored)
        m_register_map->add_string_buffer_entry(node, std::move(getter));
    return node;
}

// Adds the feature node, then its register, then the link between them. The name is checked first
// because add_string_node alone would refuse only the feature, leaving a register in the document
// and the map that belongs to no new feature. The other register-backed features follow the same
// order of checks.
genicam_gen::String& GenApiInterfaceBuilder::add_string_feature(std::string_view name, std::uint64_t length,
                                                                StringBufferGetter getter)
{
    if (name_taken(name))
        return keep_aside(genicam_gen::String{std::string(name)});
    auto& node = add_string_node(name);
    auto& reg = add_string_buffer_register(register_name(name), length, std::move(getter));
    node.Value = genicam_gen::make_link_elem(reg);
    return node;
}

genicam_gen::Integer& GenApiInterfaceBuilder::add_uint32_feature(std::string_view name,
                                                                 ValueGetter<std::uint32_t> getter)
{
    if (name_taken(name))
        return keep_aside(genicam_gen::Integer{std::string(name)});
    auto& node = add_integer_node(name);
    // The empty setter makes access_of declare the register RO.
    auto& reg = add_uint32_register(register_name(name), std::move(getter), {});
    node.Value = genicam_gen::make_link_elem(reg);
    return node;
}

// The name check is left to add_uint32_feature. If the name was refused, the representation is set
// on the node kept aside and changes nothing in the document.
genicam_gen::Integer& GenApiInterfaceBuilder::add_ipv4_feature(std::string_view name,
                                                               ValueGetter<std::uint32_t> getter)
{
    auto& node = add_uint32_feature(name, std::move(getter));
    node.Representation = genicam_gen::int_representation::IPV4Address;
    return node;
}

// A MAC address has 48 bits, so it fits a signed 64-bit value without reaching the sign bit.
genicam_gen::Integer& GenApiInterfaceBuilder::add_mac_feature(std::string_view name,
                                                              ValueGetter<std::int64_t> getter)
{
    if (name_taken(name))
        return keep_aside(genicam_gen::Integer{std::string(name)});
    auto& node = add_integer_node(name);
    auto& reg = add_int64_register(register_name(name), std::move(getter), {});
    node.Value = genicam_gen::make_link_elem(reg);
    node.Representation = genicam_gen::int_representation::MACAddress;
    return node;
}

genicam_gen::Integer& GenApiInterfaceBuilder::add_uint64_feature(std::string_view name,
                                                                 ValueGetter<std::uint64_t> getter)
{
    if (name_taken(name))
        return keep_aside(genicam_gen::Integer{std::string(name)});
    auto& node = add_integer_node(name);
    auto& reg = add_uint64_register(register_name(name), std::move(getter), {});
    node.Value = genicam_gen::make_link_elem(reg);
    return node;
}

genicam_gen::Boolean& GenApiInterfaceBuilder::add_bool_feature(std::string_view name,
                                                               ValueGetter<bool> getter)
{
    if (name_taken(name))
        return keep_aside(genicam_gen::Boolean{std::string(name)});
    auto& node = add_boolean_node(name);
    auto& reg = add_bool_register(register_name(name), std::move(getter), {});
    node.Value = genicam_gen::make_link_elem(reg);
    return node;
}

// The getter must return the numeric value of one of the node's entries. Without a template the
// node starts with none, and the caller has to add them to the returned node.
genicam_gen::Enumeration& GenApiInterfaceBuilder::add_enumeration_feature(std::string_view name,
                                                                          ValueGetter<std::uint32_t> getter)
{
    if (name_taken(name))
        return keep_aside(genicam_gen::Enumeration{std::string(name)});
    auto& node = add_enumeration_node(name);
    auto& reg = add_uint32_register(register_name(name), std::move(getter), {});
    node.Value = genicam_gen::make_link_elem(reg);
    return node;
}

// Returns the register and not the Command node, unlike the other feature functions. A refused
// name gives a register kept aside, and the command function is dropped with the call.
genicam_gen::IntReg& GenApiInterfaceBuilder::add_command_feature(std::string_view name,
                                                                 CommandFunction command)
{
    if (name_taken(name))
        return keep_aside(
            make_register<genicam_gen::IntReg>(register_name(name), 1, access_mode::WO, m_port_name));
    auto& reg = add_command_register(register_name(name), std::move(command));
    auto& node = add_command_node(name);
    node.Value = genicam_gen::make_link_elem(reg);
    return reg;
}

// Needs no name check of its own, because no register is made and add_integer_node handles a taken
// name. Values above 9223372036854775807 turn negative in the cast: 2^64 - 1 becomes -1.
genicam_gen::Integer& GenApiInterfaceBuilder::add_integer_constant(std::string_view name, std::uint64_t value)
{
    auto& node = add_integer_node(name);
    node.Value = static_cast<std::int64_t>(value);
    // There is no register whose access mode could mark the feature as read-only, so the node has
    // to say it.
    node.ImposedAccessMode = access_mode::RO;
    return node;
}

genicam_gen::Enumeration& GenApiInterfaceBuilder::add_enumeration_constant(std::string_view name,
                                                                           std::string_view entry_name)
{
    auto& node = add_enumeration_node(name);
    set_enumeration_constant(node, entry_name);
    return node;
}

// Fixes an enumeration to a single entry and makes it read-only. It works on a node from the
// reference as well as on one that has only its name.
void GenApiInterfaceBuilder::set_enumeration_constant(genicam_gen::Enumeration& node, std::string_view entry_name)
{
    node.ImposedAccessMode = access_mode::RO;
    node.retain_entries({std::string(entry_name)});
    // The entry keeps the number the reference gave it: with entries A = 0 and B = 1, asking for B
    // leaves only B and sets the value to 1.
    if (!node.entries.empty()) {
        node.Value = node.entries.front().Value;
        return;
    }
    // Reached when the node had no entry of that name. The list is empty here, so the number 0
    // cannot clash with another entry.
    node.add_entry(std::string(entry_name), std::string(entry_name), 0);
    // An Enumeration must carry a value: a node without one (not taken from
    // the reference) points at the entry just made.
    if (node.Value.state == genicam_gen::value_state::none)
        node.Value = std::int64_t{0};
}

} // namespace GenTL::Producer::Util
