#pragma once
// Declares one module document: its nodes, taken from the module's SFNC
// reference document wherever that has them (placed in the reference's
// categories), and the registers behind them, each entered in the port's
// register map at the same time. generate_document writes the text, merges
// an optional second document into it, hands it to the map and names it by
// its "local:" URL. One builder serves one document; the map keeps the
// entries (and so the functions and variables given here) afterwards.
// Not thread-safe: the thread that asked the port for its document owns it.
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>

#include "gentl_producer/DocumentIdentity.h"
#include "gentl_producer/FeatureDescription.h"
#include "gentl_producer/RegisterMap.h"
#include "genicam_fixup/reference_document.h"
#include "genicam_generator/document_info.h"
#include "genicam_generator/node_collection.h"
#include "genicam_generator/node_records.h"

namespace GenTL::Producer::Util {

class GenApiInterfaceBuilder {
public:
    // `module_id` names the module when neither vendor, model nor display name
    // does (header attributes, log lines).
    GenApiInterfaceBuilder(RegisterMap& register_map, const genicam_fixup::reference_document& reference,
                           std::string_view port_name, const DocumentIdentity& identity,
                           std::string_view module_id = {});

    GenApiInterfaceBuilder(const GenApiInterfaceBuilder&) = delete;
    GenApiInterfaceBuilder& operator=(const GenApiInterfaceBuilder&) = delete;

    // Finishes the document, serves it from `document_address` and returns its URL.
    std::string generate_document(std::uint64_t document_address);
    // The header generate_document writes.
    genicam_gen::document_info document_header() const;

    // Places the node of that name in the reference's category chain.
    void add_template_nodes(std::string_view name);
    // Appends the feature to the first Category of that name; nothing when there is none.
    void add_feature_to_category(std::string_view feature, std::string_view category);

    // Nodes copied from the reference (and placed), or bearing only the name.
    genicam_gen::Port& add_port_node(std::string_view name);
    genicam_gen::String& add_string_node(std::string_view name);
    genicam_gen::Integer& add_integer_node(std::string_view name);
    genicam_gen::Boolean& add_boolean_node(std::string_view name);
    genicam_gen::Enumeration& add_enumeration_node(std::string_view name);
    genicam_gen::Command& add_command_node(std::string_view name);

    // Registers; the access mode follows from which functions are given.
    genicam_gen::IntReg& add_command_register(std::string_view name, CommandFunction command);
    genicam_gen::IntReg& add_bool_register(std::string_view name, ValueGetter<bool> getter,
                                           ValueSetter<bool> setter);
    genicam_gen::IntReg& add_uint32_register(std::string_view name, ValueGetter<std::uint32_t> getter,
                                             ValueSetter<std::uint32_t> setter);
    genicam_gen::IntReg& add_int64_register(std::string_view name, ValueGetter<std::int64_t> getter,
                                            ValueSetter<std::int64_t> setter);
    genicam_gen::IntReg& add_uint64_register(std::string_view name, ValueGetter<std::uint64_t> getter,
                                             ValueSetter<std::uint64_t> setter);
    genicam_gen::IntReg& add_bool_value_register(std::string_view name, bool* value,
                                                 ChangeNotice notice = {});
    genicam_gen::IntReg& add_uint32_value_register(std::string_view name, std::uint32_t* value,
                                                   ChangeNotice notice = {});
    genicam_gen::StringReg& add_string_register(std::string_view name, std::uint64_t length,
                                                StringGetter getter, StringSetter setter);
    genicam_gen::StringReg& add_string_buffer_register(std::string_view name, std::uint64_t length,
                                                       StringBufferGetter getter);

    // Features over a read-only register named after the feature + "Register".
    genicam_gen::String& add_string_feature(std::string_view name, std::uint64_t length,
                                            StringBufferGetter getter);
    genicam_gen::Integer& add_uint32_feature(std::string_view name, ValueGetter<std::uint32_t> getter);
    genicam_gen::Integer& add_ipv4_feature(std::string_view name, ValueGetter<std::uint32_t> getter);
    genicam_gen::Integer& add_mac_feature(std::string_view name, ValueGetter<std::int64_t> getter);
    genicam_gen::Integer& add_uint64_feature(std::string_view name, ValueGetter<std::uint64_t> getter);
    genicam_gen::Boolean& add_bool_feature(std::string_view name, ValueGetter<bool> getter);
    genicam_gen::Enumeration& add_enumeration_feature(std::string_view name,
                                                      ValueGetter<std::uint32_t> getter);
    // Returns the register, not the Command node.
    genicam_gen::IntReg& add_command_feature(std::string_view name, CommandFunction command);
    genicam_gen::Integer& add_integer_constant(std::string_view name, std::uint64_t value);
    genicam_gen::Enumeration& add_enumeration_constant(std::string_view name, std::string_view entry_name);

    // Each feature of the table in order: its register, when it has one, and
    // its node, listed in its category. A fresh node follows its register; a
    // reference node comes before its register, except a command's, which
    // follows it (the order of the single-feature adders above).
    void add_features(std::span<const FeatureDescription> features);

    // A document merged into the generated one; empty: no merge.
    void set_merge_document(std::string text) { m_merge_document = std::move(text); }
    const std::string& merge_document() const noexcept { return m_merge_document; }

    const std::string& port_name() const noexcept { return m_port_name; }
    // For nodes of kinds the adders do not cover.
    genicam_gen::node_collection& nodes() noexcept { return m_nodes; }
    RegisterMap& register_map() noexcept { return *m_register_map; }

private:
    template <class K>
    K& add_reference_node(std::string_view name);
    template <class K>
    K& add_register(K&& node, bool& stored);
    template <class K>
    K& keep_aside(K&& node);
    // An IntReg of `length` bytes read through the getter and written through
    // the setter; its access follows which of the two it has.
    template <class T>
    genicam_gen::IntReg& add_function_register(std::string_view name, std::uint64_t length, ValueGetter<T> getter,
                                               ValueSetter<T> setter);
    // A RW, NoCache IntReg of `length` bytes over the value.
    template <class T>
    genicam_gen::IntReg& add_value_register(std::string_view name, std::uint64_t length, T* value,
                                            ChangeNotice notice);
    void add_feature(const FeatureDescription& description);
    void add_reference_feature(const FeatureDescription& description);
    template <class K>
    void add_reference_value_feature(const FeatureDescription& description);
    // Keeps the reference's entry of that name (or makes one) as the value.
    void set_enumeration_constant(genicam_gen::Enumeration& node, std::string_view entry_name);
    // The described register's Name; empty when it has none.
    std::string add_feature_register(std::string_view feature, const FeatureRegister& reg);
    // True (and a warning) when the document holds a node of that name.
    bool name_taken(std::string_view name) const;
    std::string register_name(std::string_view feature) const;

    RegisterMap* m_register_map;
    genicam_gen::node_collection m_nodes;
    const genicam_fixup::reference_document* m_reference;
    std::string m_port_name;
    std::string m_merge_document;
    std::string m_vendor_name;
    std::string m_model_name;
    std::string m_display_name;
    std::string m_module_id;
    // Nodes refused for a taken name: handed to the caller, never written.
    std::list<genicam_gen::node_variant> m_refused;
};

} // namespace GenTL::Producer::Util
