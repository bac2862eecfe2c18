/*
 * Loads the XML text, has the build pass turn it into nodes, and then answers lookups by name,
 * document metadata, event delivery and root features from the result. parse has to succeed before
 * the queries have anything to work on: it fills m_xml, from which get_document_info reads
 * directly, while the other queries go through the node list and the name and event indexes. Nodes
 * are handed out as plain pointers that stay owned by the document and end with it.
 */
#include "genicam_parser/impl/genicam_doc.h"

#include <source_location>

#include "genicam_parser/iport.h"
#include "genicam_parser/impl/ieval.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

constexpr std::size_t k_first_arena_chunk = 1024;

std::uint64_t version_attribute(pugi::xml_node root, const char* name, std::uint64_t absent_value)
{
    return parse_uint64(root.attribute(name).value()).value_or(absent_value);
}

guid_t guid_attribute(pugi::xml_node root, const char* name)
{
    return parse_guid(root.attribute(name).value()).value_or(guid_t{});
}

} // namespace

// The allocator points at the arena, so the arena has to be constructed first. The low byte of
// options is kept as it is; any bit set in the second byte turns default_to_no_cache on, so 0x0102
// stores 2 and sets the flag.
genicam_doc::genicam_doc(std::uint32_t options)
    : m_arena(k_first_arena_chunk, std::pmr::get_default_resource()), m_allocator(&m_arena),
      m_option_byte0(static_cast<std::uint8_t>(options & 0xFF))
{
    default_to_no_cache = ((options >> 8) & 0xFF) != 0;
}

genicam_doc::~genicam_doc()
{
    // Nodes live in the arena: run their destructors here; the memory goes
    // with the arena as a whole.
    for (INode* node : m_nodes)
        node->get_eval()->~IEval();
}

// load_buffer works on its own copy, so the caller may release text afterwards. Only an XML load
// error yields false; an exception thrown while building nodes passes through to the caller.
bool genicam_doc::parse(const char* text, std::size_t size)
{
    const auto result = m_xml.load_buffer(text, size, pugi::parse_default, pugi::encoding_auto);
    if (!result) {
        if (is_log_enabled(log_error))
            log_message(log_error,
                        fmt::format("The XML document does contain errors : {} @ offset={}.",
                                    result.description(), result.offset),
                        std::source_location::current());
        return false;
    }
    // The default parse options drop the declaration, comments and processing instructions, so the
    // first child is the root element.
    build_nodes(m_xml.first_child());
    resolve_references();
    return true;
}

INode* genicam_doc::find_node(std::string_view name)
{
    if (name.empty())
        return nullptr;
    const auto it = m_by_name.find(name);
    return it == m_by_name.end() ? nullptr : it->second;
}

INode* genicam_doc::find_node(std::string_view name, NodeType_t type)
{
    if (name.empty())
        return nullptr;
    // The name index holds just the first node of each name. If an Integer and a later Port share
    // a name, the index yields the Integer, so the Port is searched for in construction order
    // instead.
    if (m_duplicate_names && type == NodeType_t::Port) {
        for (INode* node : m_nodes)
            if (node->node_type() == NodeType_t::Port && node->name() == name)
                return node;
        return nullptr;
    }
    INode* node = find_node(name);
    return node != nullptr && node->node_type() == type ? node : nullptr;
}

void genicam_doc::for_each_node(const std::function<void(INode*)>& visit) const
{
    for (INode* node : m_nodes)
        visit(node);
}

document_info genicam_doc::get_document_info() const
{
    const auto root = m_xml.first_child();
    document_info info;
    info.ModelName = root.attribute("ModelName").value();
    info.VendorName = root.attribute("VendorName").value();
    info.ToolTip = root.attribute("ToolTip").value();
    info.StandardNameSpace = parse_StandardNameSpace(root.attribute("StandardNameSpace").value())
                                 .value_or(StandardNameSpace_t::None);
    info.SchemaMajorVersion = version_attribute(root, "SchemaMajorVersion", 1);
    info.SchemaMinorVersion = version_attribute(root, "SchemaMinorVersion", 1);
    info.SchemaSubMinorVersion = version_attribute(root, "SchemaSubMinorVersion", 0);
    info.MajorVersion = version_attribute(root, "MajorVersion", 0);
    info.MinorVersion = version_attribute(root, "MinorVersion", 0);
    info.SubMinorVersion = version_attribute(root, "SubMinorVersion", 0);
    info.ProductGuid = guid_attribute(root, "ProductGuid");
    info.VersionGuid = guid_attribute(root, "VersionGuid");
    return info;
}

bool genicam_doc::deliver_event(std::uint64_t event_id, std::span<const std::byte> payload)
{
    const auto it = m_events.find(event_id);
    if (it == m_events.end())
        return false;
    for (INode* node : it->second) {
        if (node->node_type() == NodeType_t::Port)
            node_as<IPort>(*node).bind_readonly(payload,
                                                IPort::bind_invalidate_dependents | IPort::bind_copy_memory);
        else
            node->get_eval()->on_event();
    }
    return true;
}

std::vector<INode*> genicam_doc::get_root_features() const
{
    const ICategory* root = get_root_category();
    return root != nullptr ? root->all_features() : std::vector<INode*>{};
}

ICategory* genicam_doc::get_root_category() const
{
    const auto it = m_by_name.find("Root");
    // A Category that comes after another node named Root is not found, because the index kept the
    // earlier one.
    if (it == m_by_name.end() || it->second->node_type() != NodeType_t::Category)
        return nullptr;
    return &node_as<ICategory>(*it->second);
}

void genicam_doc::register_event_node(std::uint64_t event_id, INode& node)
{
    // The list is created on the first registration for an id, and its order is the order of
    // delivery.
    m_events[event_id].push_back(&node);
}

} // namespace GenICam::impl
