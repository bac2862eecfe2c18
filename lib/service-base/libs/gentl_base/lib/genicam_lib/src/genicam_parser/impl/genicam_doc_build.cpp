// The build pass of genicam_doc: turns the elements below the root element
// into nodes, enters them in the indexes and resolves their links.
#include "genicam_parser/impl/genicam_doc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <source_location>
#include <type_traits>

#include "genicam_parser/impl/boolean_node.h"
#include "genicam_parser/impl/category_node.h"
#include "genicam_parser/impl/command_node.h"
#include "genicam_parser/impl/converter_node.h"
#include "genicam_parser/impl/enumeration_node.h"
#include "genicam_parser/impl/float_node.h"
#include "genicam_parser/impl/float_reg_node.h"
#include "genicam_parser/impl/indexed_node.h"
#include "genicam_parser/impl/int_reg_node.h"
#include "genicam_parser/impl/integer_node.h"
#include "genicam_parser/impl/invalidation_walk.h"
#include "genicam_parser/impl/masked_int_reg_node.h"
#include "genicam_parser/impl/port_node.h"
#include "genicam_parser/impl/register_node.h"
#include "genicam_parser/impl/string_node.h"
#include "genicam_parser/impl/struct_entry_node.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/log_sink.h"

namespace GenICam::impl {
namespace {

// Lower bound for the first reservation and for later growth of the node list.
constexpr std::size_t k_reserved_nodes = 128;

bool has(pugi::xml_node element, const char* child)
{
    return static_cast<bool>(element.child(child));
}

bool always(pugi::xml_node)
{
    return true;
}

bool has_value_element(pugi::xml_node element)
{
    return has(element, "Value");
}

// Value alone is not enough: without an imposed access mode of RO the element falls through to the
// next row, which builds the floating value type.
bool has_constant_value(pugi::xml_node element)
{
    return has_value_element(element) && get_element_ImposedAccessMode(element) == Access_t::RO;
}

bool has_pvalue(pugi::xml_node element)
{
    return has(element, "pValue");
}

bool has_pvalue_copy(pugi::xml_node element)
{
    return has_pvalue(element) && has(element, "pValueCopy");
}

bool has_pindex(pugi::xml_node element)
{
    return has(element, "pIndex");
}

// An address fixed in the document, with nothing computed.
bool is_constant_register(pugi::xml_node element)
{
    return has(element, "Address") && has(element, "Length") && !has(element, "pAddress") &&
           !has(element, "IntSwissKnife") && !has(element, "pIndex") && !has(element, "pLength");
}

// Length and pLength play no part here, unlike in is_constant_register: a masked register with a
// fixed Address and a pLength still gets the constant address type.
bool is_constant_address_masked_register(pugi::xml_node element)
{
    return has(element, "Address") && !has(element, "pAddress") && !has(element, "IntSwissKnife") &&
           !has(element, "pIndex");
}

// Elements walked in place: their members are nodes of the document.
bool is_container(pugi::xml_node element)
{
    // The container itself gets no node. An IntSwissKnife directly inside a StructReg is met by
    // the same walk and becomes a node through its own row.
    return std::strcmp(element.name(), "Group") == 0 || std::strcmp(element.name(), "StructReg") == 0;
}

} // namespace

// One way to build an element. The rows of one element name are tried in
// order and the first whose condition holds decides.
struct genicam_doc::element_row {
    const char* element;
    bool (*condition)(pugi::xml_node);
    // Member function that constructs the node; add_element calls it on the document being built.
    node_factory make;
    // The formulas of the register's address are nodes of their own, built
    // right after the register.
    bool embeds_swissknife;
};

// The result points into a static table and stays valid. Null means that the element name is
// unknown or that none of its rows accepts the element.
const genicam_doc::element_row* genicam_doc::find_row(pugi::xml_node element)
{
    // Order decides where conditions overlap. An Integer with both pIndex and pValue becomes the
    // pIndex type, and one with pValue and pValueCopy has to be tested before plain pValue.
    // Boolean prefers pValue over Value, while Command and Enumeration prefer Value. A row with
    // the condition always has to stay last for its name, or the rows after it are never reached.
    static const element_row k_rows[] = {
        {"IntConverter", always, &genicam_doc::add_node_object<int_converter_type>, false},
        {"IntSwissKnife", always, &genicam_doc::add_node_object<int_swissknife_type>, false},
        {"Converter", always, &genicam_doc::add_node_object<float_converter_type>, false},
        {"SwissKnife", always, &genicam_doc::add_node_object<float_swissknife_type>, false},
        {"Category", always, &genicam_doc::add_node_object<category_type>, false},
        {"Integer", has_constant_value, &genicam_doc::add_node_object<integer_constant_value_type>, false},
        {"Integer", has_value_element, &genicam_doc::add_node_object<integer_floating_value_type>, false},
        {"Integer", has_pvalue_copy, &genicam_doc::add_node_object<integer_pValueCopy_type>, false},
        {"Integer", has_pindex, &genicam_doc::add_node_object<integer_pIndex_type>, false},
        {"Integer", has_pvalue, &genicam_doc::add_node_object<integer_pValue_type>, false},
        {"Float", has_constant_value, &genicam_doc::add_node_object<float_constant_value_type>, false},
        {"Float", has_value_element, &genicam_doc::add_node_object<float_floating_value_type>, false},
        {"Float", has_pindex, &genicam_doc::add_node_object<float_pIndex_type>, false},
        {"Float", has_pvalue, &genicam_doc::add_node_object<float_pValue_type>, false},
        {"Boolean", has_pvalue, &genicam_doc::add_node_object<boolean_pValue_type>, false},
        {"Boolean", has_value_element, &genicam_doc::add_node_object<boolean_Value_type>, false},
        {"Command", has_value_element, &genicam_doc::add_node_object<command_Value_type>, false},
        {"Command", has_pvalue, &genicam_doc::add_node_object<command_pValue_type>, false},
        {"Enumeration", has_value_element, &genicam_doc::add_node_object<enumeration_Value_type>, false},
        {"Enumeration", has_pvalue, &genicam_doc::add_node_object<enumeration_pValue_type>, false},
        {"String", always, &genicam_doc::add_node_object<string_type>, false},
        {"IntReg", is_constant_register, &genicam_doc::add_node_object<int_reg_type_const_address>, false},
        {"IntReg", always, &genicam_doc::add_node_object<int_reg_type_dyn>, true},
        {"FloatReg", is_constant_register, &genicam_doc::add_node_object<float_reg_type_const_address>, false},
        {"FloatReg", always, &genicam_doc::add_node_object<float_reg_type_dyn>, true},
        {"MaskedIntReg", is_constant_address_masked_register,
         &genicam_doc::add_node_object<masked_int_reg_type_const_address>, true},
        {"MaskedIntReg", always, &genicam_doc::add_node_object<masked_int_reg_type_dyn_address>, true},
        {"Register", always, &genicam_doc::add_node_object<register_type>, true},
        {"StringReg", always, &genicam_doc::add_node_object<string_reg_type>, true},
        {"StructEntry", always, &genicam_doc::add_node_object<struct_entry_type>, true},
        {"Port", always, &genicam_doc::add_node_object<port_device_type>, false},
    };
    const char* name = element.name();
    for (const auto& row : k_rows)
        if (std::strcmp(row.element, name) == 0 && row.condition(element))
            return &row;
    return nullptr;
}

void genicam_doc::build_nodes(pugi::xml_node root)
{
    // On a fresh document both sizes are 0, so room for 128 entries is made up front.
    m_nodes.reserve(std::max(k_reserved_nodes, m_nodes.size()));
    m_by_name.reserve(std::max(k_reserved_nodes, m_by_name.size() + 1));
    add_elements(root);
}

// Visits elements in document order. For the children A, Group(B, C), D it adds A, stores D,
// descends to B and C, runs out of siblings, takes D back and adds it.
void genicam_doc::add_elements(pugi::xml_node element)
{
    // Groups nest as deeply as a camera's document likes: an explicit stack
    // of the siblings still to visit at each open level, never recursion.
    std::vector<pugi::xml_node> resume_at;
    auto child = element.first_child();
    for (;;) {
        // A container that was the last child stored an empty handle, so one step back may not be
        // enough: keep popping until a real sibling appears or the stack is empty, which ends the
        // walk.
        while (!child) {
            if (resume_at.empty())
                return;
            child = resume_at.back();
            resume_at.pop_back();
        }
        if (child.type() != pugi::node_element) {
            child = child.next_sibling();
            continue;
        }
        if (is_container(child)) {
            // The sibling has to be stored before child moves down, since the walk keeps no other
            // way back to this level. An empty container simply resumes here at once.
            resume_at.push_back(child.next_sibling());
            child = child.first_child();
            continue;
        }
        add_element(child);
        child = child.next_sibling();
    }
}

void genicam_doc::add_element(pugi::xml_node element)
{
    const element_row* row = find_row(element);
    // Elements without a matching row are skipped silently, among them a StructReg's own settings
    // such as Address, which the walk passes as ordinary children.
    if (row == nullptr)
        return;
    (this->*row->make)(element);
    if (!row->embeds_swissknife)
        return;
    // Only direct children are taken. They enter the node list after their register, so they are
    // also resolved after it.
    for (auto formula : element.children("IntSwissKnife"))
        add_node_object<int_swissknife_type>(formula);
}

// Constructs one node in the arena and enters it in the node list and the name index. A
// constructor that throws leaves both untouched, so the destructor never meets a half-built node.
template <class T>
void genicam_doc::add_node_object(pugi::xml_node element)
{
    // The list stores INode pointers, and the document's destructor ends each node through its
    // IEval face, so T needs both bases.
    static_assert(std::is_base_of_v<IEval, T> && std::is_base_of_v<INode, T>);
    // Room first, so that a node once constructed always reaches the list
    // through which the destructor finds it.
    if (m_nodes.size() == m_nodes.capacity())
        m_nodes.reserve(std::max(k_reserved_nodes, m_nodes.capacity() * 2));
    void* memory = m_allocator.allocate_bytes(sizeof(T), alignof(T));
    T* node = nullptr;
    try {
        node = ::new (memory) T(*this, element);
    } catch (...) {
        // A monotonic arena ignores this call; the bytes come back only when the arena itself
        // goes.
        m_allocator.deallocate_bytes(memory, sizeof(T), alignof(T));
        throw;
    }
    INode* inode = node;
    // Cannot reallocate, and so cannot throw, thanks to the room made above.
    m_nodes.push_back(inode);
    // An existing entry is left alone, so the first node of a name wins. The later one stays in
    // the node list and is still resolved and destroyed. The key is a view, so the name's
    // characters have to outlive the index.
    if (m_by_name.try_emplace(inode->name(), inode).second)
        return;
    // Makes the typed lookup for ports scan the node list instead of relying on the index.
    m_duplicate_names = true;
    if (is_log_enabled(log_error))
        log_message(
            log_error,
            fmt::format("Failed to insert element '{}' in lookup-map because an element with the same name "
                        "is already registered.",
                        describe_xml_node(element)),
            std::source_location::current());
}

// Runs in three passes whose order matters: links first, then write invalidation, then event
// invalidation. The node list must not grow meanwhile, because the loops iterate over it directly.
void genicam_doc::resolve_references()
{
    // Every node exists now, so a link may name a node defined later.
    for (INode* node : m_nodes) {
        // Besides its own links, a node may register here for an event or be entered as a
        // dependent of another node, so the graph is complete only once this loop has ended.
        node->get_eval()->resolve_references(*this);
        if (node->is_streamable())
            m_streamable.push_back(node);
    }
    // One budget is shared by the preparations of all nodes, for writes and events alike, rather
    // than renewed for each.
    walk_budget budget;
    for (INode* node : m_nodes)
        node->get_eval()->prepare_write_invalidation(budget);
    // The event lists were filled by registrations during the first pass. A node registered under
    // two event ids is prepared once for each.
    for (auto& [event_id, nodes] : m_events)
        for (INode* node : nodes)
            node->get_eval()->prepare_event_invalidation(budget);
}

} // namespace GenICam::impl
