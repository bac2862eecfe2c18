/*
 * Reads the common parts of a node's XML element, links the node to others by name, and answers
 * whether it may be read or written. A few values are parsed once in the constructor; most texts
 * are looked up in the element on each call. resolve_references must run before
 * prepare_event_invalidation, because the event list is built from the links it adds. After that
 * on_event works through the stored list, and check_access combines the three condition links with
 * the access mode.
 */
#include "genicam_parser/impl/node_base_data.h"

#include <unordered_set>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/eval_depth_guard.h"
#include "genicam_parser/impl/invalidation_walk.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

std::string_view access_text(Access_t mode)
{
    switch (mode) {
    case Access_t::RO:
        return "RO";
    case Access_t::WO:
        return "WO";
    default:
        return "RW";
    }
}

} // namespace

// The name is a view into text owned by the pugixml document, not a copy, so the document must
// outlive the node. The helpers in the body may log, which needs m_element to be set already.
node_base_data::node_base_data(document_services& document, pugi::xml_node element)
    : m_name(element.attribute("Name").value()), m_element(element), m_document(document)
{
    read_imposed_access_mode();
    read_extensions();
    read_streamable();
}

// A missing or unreadable element leaves the mode at none. That lets set_actual_access_mode store
// a mode later and access_mode ask the source node until then.
void node_base_data::read_imposed_access_mode()
{
    const auto child = m_element.child("ImposedAccessMode");
    if (!child)
        return;
    const std::string_view text = child.text().get();
    const auto mode = parse_AccessMode(text);
    if (!mode) {
        log_node(log_error, "{}. Failed to parse 'ImposedAccessMode' node contents: '{}'.", text);
        return;
    }
    switch (*mode) {
    case Access_t::RO:
        m_stored_access = stored_access::RO;
        break;
    case Access_t::WO:
        m_stored_access = stored_access::WO;
        break;
    case Access_t::RW:
        m_stored_access = stored_access::RW;
        break;
    }
}

// Counts the element children first because the entries are allocated as one array of exactly that
// size. Two elements with a comment between them give a count of 2.
void node_base_data::read_extensions()
{
    const auto extension = m_element.child("Extension");
    if (!extension)
        return;
    std::size_t count = 0;
    for ([[maybe_unused]] auto child : extension.children())
        if (child.type() == pugi::node_element)
            ++count;
    if (count == 0)
        return;
    auto* entries = m_document.get_allocator().allocate_object<extension_entry>(count);
    for (auto child : extension.children()) {
        // This filter must match the one in the counting loop, or m_extension_count would run past
        // the allocated entries.
        if (child.type() != pugi::node_element)
            continue;
        entries[m_extension_count++] = extension_entry{child.name(), child.text().get()};
    }
    m_extensions = entries;
}

void node_base_data::read_streamable()
{
    const auto child = m_element.child("Streamable");
    if (!child)
        return;
    const std::string_view text = child.text().get();
    const auto value = parse_YesNo(text);
    if (!value) {
        log_node(log_error, "{}. Failed to parse 'Streamable' xml node contents '{}'.", text);
        return;
    }
    m_streamable = *value == YesNo_t::Yes;
}

// Looks up other nodes by name, so they must already be in the document.
void node_base_data::resolve_references(document_services& document)
{
    struct link_slot {
        const char* child;
        INode* node_base_data::*link;
    };
    static constexpr link_slot k_links[] = {
        {"pIsImplemented", &node_base_data::m_implemented},
        {"pIsAvailable", &node_base_data::m_available},
        {"pIsLocked", &node_base_data::m_locked},
    };
    for (const auto& slot : k_links) {
        INode* target = resolve_xml_node_element_target(document, m_element, slot.child);
        // A link that fails to resolve stays null, and evaluate_link then answers with its
        // caller's default: implemented, available and not locked.
        if (target == nullptr)
            continue;
        this->*slot.link = target;
        register_dependent(*target, inode());
    }
    // The link runs backwards: the element names the node whose change makes this one stale, so
    // this node joins the other's list. If A has a pInvalidator naming B, B's list receives A.
    for (auto child : m_element.children("pInvalidator"))
        if (INode* changed = resolve_node_contents(child); changed != nullptr)
            changed->get_eval()->add_invalidated_node(inode());
    if (const auto id = parse_hex(get_child_text(m_element, "EventID")); id)
        document.register_event_node(*id, inode());
    // Comes last so that a derived class finds the common links already set.
    do_resolve_references(document, m_element);
}

void node_base_data::on_event()
{
    const eval_list computed = m_event_list_on_demand ? compute_event_list() : eval_list{};
    const eval_list& nodes = m_event_list_on_demand ? computed : m_event_list;
    // All nodes are invalidated before the first callback runs; in a single loop, a callback could
    // read a later node of the list and still get its old cached value.
    for (IEval* node : nodes)
        node->invalidate();
    for (IEval* node : nodes)
        node->notify_value_changed();
}

eval_list node_base_data::compute_event_list()
{
    return invalidation_walk::reachable_for_event(*this);
}

void node_base_data::prepare_event_invalidation(walk_budget& budget)
{
    auto walk = invalidation_walk::for_event(*this, budget.next_walk_limit());
    // The steps are charged whether or not the walk finished, so a walk that was cut short also
    // uses up the budget shared with other nodes.
    budget.consume(walk.steps);
    if (walk.visited) {
        m_event_list = std::move(*walk.visited);
        m_event_list_on_demand = false;
    } else {
        m_event_list.clear();
        m_event_list_on_demand = true;
    }
}

void node_base_data::notify_value_changed()
{
    if (!m_callback)
        return;
    // A callback may replace or remove itself; run a copy so that it is not
    // destroyed while it runs.
    const auto callback = m_callback;
    callback(inode());
}

// Duplicates are dropped here, so a node that names the same invalidator twice is invalidated once
// per change.
void node_base_data::add_invalidated_node(INode& node)
{
    IEval* eval = node.get_eval();
    if (!m_invalidated_nodes.contains(eval))
        m_invalidated_nodes.push_back(eval);
}

void node_base_data::add_selecting_node(INode& node)
{
    m_selecting_nodes.push_back(&node);
}

// Appends to out without clearing it or removing duplicates; connected_nodes relies on this to add
// these links after the dependents.
void node_base_data::collect_invalidated(eval_list& out) const
{
    const auto targets = m_invalidated_nodes.span();
    out.insert(out.end(), targets.begin(), targets.end());
    collect_extra_invalidated(out);
}

std::string_view node_base_data::display_name() const noexcept
{
    return get_child_text(m_element, "DisplayName");
}

std::string_view node_base_data::description() const noexcept
{
    return get_child_text(m_element, "Description");
}

std::string_view node_base_data::tooltip() const noexcept
{
    return get_child_text(m_element, "ToolTip");
}

// The schema makes NameSpace, MergePriority and ExposeStatic attributes of
// the node element; older documents write them as child elements.
std::string_view node_base_data::attribute_or_child_text(const char* name) const noexcept
{
    if (const auto attribute = m_element.attribute(name); attribute)
        return attribute.value();
    return get_child_text(m_element, name);
}

NameSpace_t node_base_data::name_space() const noexcept
{
    return parse_NameSpace(attribute_or_child_text("NameSpace")).value_or(NameSpace_t::Custom);
}

MergePriority_t node_base_data::merge_priority() const noexcept
{
    return parse_MergePriority(attribute_or_child_text("MergePriority")).value_or(MergePriority_t::Zero);
}

// No text and unreadable text both give an empty result, which a caller can tell apart from an
// explicit No.
std::optional<bool> node_base_data::expose_static() const noexcept
{
    const auto value = parse_YesNo(attribute_or_child_text("ExposeStatic"));
    if (!value)
        return std::nullopt;
    return *value == YesNo_t::Yes;
}

std::string_view node_base_data::docu_url() const noexcept
{
    return get_child_text(m_element, "DocuURL");
}

bool node_base_data::is_deprecated() const noexcept
{
    return parse_YesNo(get_child_text(m_element, "IsDeprecated")) == YesNo_t::Yes;
}

// The node's own stored mode comes first, then the mode of its access_source node, then RW. The
// call recurses along the chain of sources, with one depth guard alive per level.
Access_t node_base_data::access_mode() const
{
    switch (m_stored_access) {
    case stored_access::RO:
        return Access_t::RO;
    case stored_access::WO:
        return Access_t::WO;
    case stored_access::RW:
        return Access_t::RW;
    case stored_access::none:
        break;
    }
    INode* source = access_source();
    if (source == nullptr)
        return Access_t::RW;
    // A cycle of pValue links has no mode of its own anywhere; every value
    // access along it fails with the depth error instead.
    eval_depth_guard guard;
    if (guard.exceeded())
        return Access_t::RW;
    return source->access_mode();
}

// Missing or empty text means Beginner without a message; text that does not parse gives the same
// answer but is logged.
Visibility_t node_base_data::get_visibility() const
{
    const auto text = get_child_text(m_element, "Visibility");
    if (text.empty())
        return Visibility_t::Beginner;
    if (const auto value = parse_Visibility(text); value)
        return *value;
    log_node(log_error, "{}. Failed to parse 'Visibility' xml node contents '{}'.", text);
    return Visibility_t::Beginner;
}

std::optional<std::uint64_t> node_base_data::event_id() const noexcept
{
    return parse_hex(get_child_text(m_element, "EventID"));
}

INode* node_base_data::resolve_optional_node(const char* child) const
{
    const auto link = m_element.child(child);
    if (!link)
        return nullptr;
    const std::string_view text = link.text().get();
    if (INode* node = m_document.find_node(text); node != nullptr)
        return node;
    log_node(log_error, "{}. Failed to resolve '{}' xml node contents '{}'.", child, text);
    return nullptr;
}

// A missing link is a successful answer with absent_value, while a link that fails to evaluate
// returns its error. Each caller decides what such an error means.
expected<bool> node_base_data::evaluate_link(INode* link, std::uint32_t flags, bool absent_value) const
{
    if (link == nullptr)
        return absent_value;
    return get_eval_val<bool>(*link, flags);
}

// An evaluation error counts as implemented here; the overload taking flags hands the error to the
// caller instead.
bool node_base_data::is_implemented() const
{
    return evaluate_link(m_implemented, op_flags::none, true).value_or(true);
}

bool node_base_data::is_available() const
{
    return evaluate_link(m_available, op_flags::none, true).value_or(true);
}

// The default is the reverse of the two above, since this condition restricts: a missing or
// failing link leaves the node unlocked.
bool node_base_data::is_locked() const
{
    return evaluate_link(m_locked, op_flags::none, false).value_or(false);
}

expected<bool> node_base_data::is_implemented(std::uint32_t flags) const
{
    return evaluate_link(m_implemented, flags, true);
}

expected<bool> node_base_data::is_available(std::uint32_t flags) const
{
    return evaluate_link(m_available, flags, true);
}

expected<bool> node_base_data::is_locked(std::uint32_t flags) const
{
    return evaluate_link(m_locked, flags, false);
}

void node_base_data::set_value_changed_callback(const std::function<void(INode&)>& callback)
{
    m_callback = callback;
}

// Searches breadth-first through dependents and invalidated nodes, so nearer nodes come first. If
// B and C read A, and D reads both, the result for A is B, C, D. The node itself is left out
// because seen starts with it.
std::vector<INode*> node_base_data::connected_nodes() const
{
    std::vector<INode*> result;
    std::unordered_set<const IEval*> seen{this};
    std::vector<const IEval*> level{this};
    std::vector<const IEval*> next;
    eval_list links;
    while (!level.empty()) {
        next.clear();
        for (const IEval* node : level) {
            const auto dependents = node->dependents();
            links.assign(dependents.begin(), dependents.end());
            node->collect_invalidated(links);
            for (IEval* link : links) {
                // Insertion fails for a node met before, which keeps the result free of duplicates
                // and ends the search on cycles.
                if (!seen.insert(link).second)
                    continue;
                result.push_back(&link->inode());
                next.push_back(link);
            }
        }
        level.swap(next);
    }
    return result;
}

std::string node_base_data::describe() const
{
    return describe_xml_node(m_element);
}

// The first failing test picks the error: implemented, available, locked, then access mode. An
// expected holding an error equals neither true nor false, so a link that cannot be evaluated lets
// the access pass.
std::error_code node_base_data::check_access(access_kind kind, std::uint32_t flags) const
{
    if ((flags & op_flags::skip_access_check) != 0)
        return {};
    // Errors of evaluating these links do not block access.
    if (evaluate_link(m_implemented, flags, true) == false)
        return make_error_code(error::node_not_implemented);
    if (evaluate_link(m_available, flags, true) == false)
        return make_error_code(error::node_not_available);
    if (kind == access_kind::write) {
        // The ignore_lock flag skips only this test; a read-only node still refuses the write
        // below.
        if ((flags & op_flags::ignore_lock) == 0 && evaluate_link(m_locked, flags, false) == true)
            return make_error_code(error::node_locked);
        if (access_mode() == Access_t::RO)
            return make_error_code(error::access_denied);
        return {};
    }
    if (access_mode() == Access_t::WO)
        return make_error_code(error::access_denied);
    return {};
}

// The first stored mode stays. With an ImposedAccessMode of RO, a later call with RW changes
// nothing and logs both modes.
void node_base_data::set_actual_access_mode(Access_t mode)
{
    if (m_stored_access == stored_access::none) {
        m_stored_access = mode == Access_t::RO   ? stored_access::RO
                          : mode == Access_t::WO ? stored_access::WO
                                                 : stored_access::RW;
        return;
    }
    const Access_t stored = access_mode();
    if (stored != mode)
        log_node(log_error, "{}. Tried to change access mode from ImposedAccessMode of '{}' to '{}'.",
                 access_text(stored), access_text(mode));
}

INode* node_base_data::resolve_node_contents(pugi::xml_node child) const
{
    const std::string_view text = child.text().get();
    if (text.empty())
        return nullptr;
    if (INode* node = m_document.find_node(text); node != nullptr)
        return node;
    log_node(log_error, "{}. Failed to resolve xml_node '{}' contents '{}' due no node with that name.",
             std::string_view(child.name()), text);
    return nullptr;
}

INode* node_base_data::resolve_xml_node_element_target(document_services& document, pugi::xml_node element,
                                                       const char* child) const
{
    const auto link = element.child(child);
    if (!link)
        return nullptr;
    const std::string_view text = link.text().get();
    INode* node = document.find_node(text);
    if (node == nullptr) {
        log_node(log_error, "{}. Xml-node '{}', failed to find link target '{}'.", child, text);
        return nullptr;
    }
    // Relies on the order of NodeType_t: types before String are accepted, String and those after
    // it are refused. Reordering that enum changes which links resolve.
    if (static_cast<std::uint32_t>(node->node_type()) >= static_cast<std::uint32_t>(NodeType_t::String)) {
        log_node(log_error, "{}. Xml-node '{}', INode '{}' is not Boolean compatible.", child, text);
        return nullptr;
    }
    return node;
}

INode* node_base_data::lookup_child_node(document_services& document, pugi::xml_node element,
                                         const char* child)
{
    const auto link = element.child(child);
    if (!link)
        return nullptr;
    return document.find_node(link.text().get());
}

void node_base_data::register_dependent(INode& target, INode& dependent)
{
    target.get_eval()->add_dependent(dependent);
}

std::string describe_node(INode& node)
{
    if (const auto* data = dynamic_cast<const node_base_data*>(node.get_eval()); data != nullptr)
        return data->describe();
    return fmt::format("('{}')", node.name());
}

bool report_once(INode& node, node_report report)
{
    const auto* data = dynamic_cast<const node_base_data*>(node.get_eval());
    // Without a node_base_data there is nowhere to remember the report, so the answer is true on
    // each call.
    if (data == nullptr)
        return true;
    const auto bit = static_cast<std::uint8_t>(report);
    // Setting the bit and reading the old value are one atomic step, so only one of several
    // threads sees it clear. For link_cycle, bit 1, the first call gets 0 back and returns true;
    // the next gets 1 and returns false.
    return (data->m_reported.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

} // namespace GenICam::impl
