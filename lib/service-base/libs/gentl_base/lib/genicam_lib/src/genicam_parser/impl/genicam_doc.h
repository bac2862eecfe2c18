#pragma once
// The document object: owns the loaded XML, the arena every node lives in,
// the nodes and the indexes through which callers and nodes find them.
// Built and resolved on the creating thread before anyone else sees it;
// afterwards its indexes are only read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/impl/document_services.h"

namespace GenICam::impl {

class genicam_doc final : public IGenICamDoc, public document_services {
public:
    explicit genicam_doc(std::uint32_t options);
    ~genicam_doc() override;

    // Loads the text, builds the nodes and resolves their links. False when
    // the text does not load as XML.
    bool parse(const char* text, std::size_t size);

    // IGenICamDoc and document_services share the by-name lookup.
    INode* find_node(std::string_view name) override;
    INode* find_node(std::string_view name, NodeType_t type) override;
    void for_each_node(const std::function<void(INode*)>& visit) const override;
    document_info get_document_info() const override;
    std::span<INode* const> get_streamable_nodes() const override { return m_streamable; }
    std::string get_text() const override { return {}; }
    bool deliver_event(std::uint64_t event_id, std::span<const std::byte> payload) override;
    std::vector<INode*> get_root_features() const override;
    ICategory* get_root_category() const override;

    void register_event_node(std::uint64_t event_id, INode& node) override;
    std::pmr::polymorphic_allocator<std::byte>& get_allocator() override { return m_allocator; }

    std::uint8_t option_byte0() const noexcept { return m_option_byte0; }

private:
    // The build pass (genicam_doc_build.cpp).
    using node_factory = void (genicam_doc::*)(pugi::xml_node);
    struct element_row;
    static const element_row* find_row(pugi::xml_node element);
    void build_nodes(pugi::xml_node root);
    void add_elements(pugi::xml_node element);
    void add_element(pugi::xml_node element);
    template <class T>
    void add_node_object(pugi::xml_node element);
    void resolve_references();

    // Members are destroyed in reverse order: node lists before the XML their
    // names point into, the arena last.
    std::pmr::monotonic_buffer_resource m_arena;
    std::pmr::polymorphic_allocator<std::byte> m_allocator;
    pugi::xml_document m_xml;
    std::vector<INode*> m_nodes;                            // construction order
    std::unordered_map<std::string_view, INode*> m_by_name; // first node of each name
    std::vector<INode*> m_streamable;
    std::unordered_map<std::uint64_t, std::vector<INode*>> m_events;
    std::uint8_t m_option_byte0;
    bool m_duplicate_names = false;
};

} // namespace GenICam::impl
