/*
 * Keeps an Integer element's value in the node itself or reaches it through links to other nodes.
 * The constructors only pass the element on; do_resolve_references parses Value or binds the
 * links, so it has to run before reads and writes mean anything. Reads pass the access check
 * before they touch a value, and writes pass check_value_write first, except on the constant kind,
 * which refuses them outright. The linked kinds store no value of their own: they forward reads
 * and writes, and take limits and valid values from the linked nodes where the element gives none.
 */
#include "genicam_parser/impl/integer_node.h"

#include <algorithm>
#include <limits>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {

integer_constant_value_type::integer_constant_value_type(document_services& document, pugi::xml_node element)
    : implement_inode_Integer_type(document, element)
{
}

void integer_constant_value_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    resolve_integer_part(document, element);
    // A Value that does not parse is logged and leaves m_value at its initial 0, so the node stays
    // readable and reports 0.
    if (const auto value = parse_int64(get_child_text(element, "Value")); value)
        m_value = *value;
    else
        log_node(log_error, "{}. Failed to parse or resolve 'Value' xml element.");
}

std::error_code integer_constant_value_type::set_val(std::int64_t, std::uint32_t)
{
    // Fixed for the document's life: not even flags that skip the access
    // check may change it.
    return make_error_code(error::access_denied);
}

expected<std::int64_t> integer_constant_value_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    return m_value;
}

integer_floating_value_type::integer_floating_value_type(document_services& document, pugi::xml_node element)
    : implement_inode_Integer_type(document, element)
{
}

void integer_floating_value_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    resolve_integer_part(document, element);
    const auto text = get_child_text(element, "Value");
    // As with the constant kind, a bad Value leaves 0 in place; here a later write can still
    // replace it.
    if (const auto value = parse_int64(text); value)
        m_value = *value;
    else
        log_node(log_error, "{}. Failed to parse or resolve 'Value' ('{}') xml element.", text);
}

std::error_code integer_floating_value_type::set_val(std::int64_t value, std::uint32_t flags)
{
    // The check comes before the comparison below, so even a write of the value already held is
    // refused when the node may not be written.
    if (auto ec = check_value_write(*this, *this, value, flags); ec)
        return ec;
    // An unchanged value ends here without invalidating anything: writing 5 over 5 succeeds and
    // dependents are not notified.
    if (value == m_value)
        return {};
    // Stored before the notification, so that a dependent which reads this node in response gets
    // the new value.
    m_value = value;
    invalidate_and_notify(false);
    return {};
}

expected<std::int64_t> integer_floating_value_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    return m_value;
}

integer_pValue_type::integer_pValue_type(document_services& document, pugi::xml_node element)
    : implement_inode_Integer_type(document, element)
{
}

void integer_pValue_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    resolve_integer_part(document, element);
    // A failed link is logged and the node is kept. Its target may then be null, which is why
    // valid_value_set tests node() before it dereferences it.
    if (!m_pvalue.resolve(document, element, inode()))
        log_node(log_error, "{}. Failed to parse or resolve 'pValue' ('{}') xml element.",
                 get_child_text(element, "pValue"));
}

// Adds what the link contributes to the invalidation walk. The walk follows these extra nodes from
// a node reached as an invalidation target, not from one reached merely because it reads something
// that changed.
void integer_pValue_type::collect_extra_invalidated(eval_list& out) const
{
    m_pvalue.collect_links(out);
}

std::error_code integer_pValue_type::set_val(std::int64_t value, std::uint32_t flags)
{
    if (auto ec = check_value_write(*this, *this, value, flags); ec)
        return ec;
    // Nothing is stored or invalidated here: the value lives behind the link, and the link's
    // result, error or success, is the result of this write.
    return m_pvalue.write(value, flags);
}

expected<std::int64_t> integer_pValue_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    return m_pvalue.read<std::int64_t>(flags);
}

// Passes both the element's own bound and the kind of bound wanted, so the link can answer from
// either the element or the target. max and inc work the same way.
expected<std::int64_t> integer_pValue_type::min(std::uint32_t flags)
{
    return m_pvalue.read_bound(m_min, pvalue_link::bound::min, flags);
}

expected<std::int64_t> integer_pValue_type::max(std::uint32_t flags)
{
    return m_pvalue.read_bound(m_max, pvalue_link::bound::max, flags);
}

expected<std::int64_t> integer_pValue_type::inc(std::uint32_t flags)
{
    return m_pvalue.read_bound(m_inc, pvalue_link::bound::inc, flags);
}

// Must test the same two sources as valid_value_set: the element's own list, then the target's.
bool integer_pValue_type::has_valid_value_set() const
{
    return !m_valid_values.empty() || has_eval_valid_value_set(m_pvalue.node());
}

expected<std::vector<std::int64_t>> integer_pValue_type::valid_value_set(std::uint32_t flags)
{
    // The element's own list wins over the target's. Either way *this is passed along, so the set
    // is worked out against this node and not just against the target.
    if (!m_valid_values.empty())
        return limit_valid_values(m_valid_values, *this, flags);
    if (m_pvalue.node() == nullptr)
        return make_unexpected(error::not_implemented);
    return get_eval_valid_value_set(*m_pvalue.node(), *this, flags);
}

integer_pValueCopy_type::integer_pValueCopy_type(document_services& document, pugi::xml_node element)
    : implement_inode_Integer_type(document, element)
{
}

void integer_pValueCopy_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    resolve_integer_part(document, element);
    // Leaving here keeps m_copies null and m_copy_count at 0; set_val recognises that state and
    // answers not_implemented.
    if (!m_pvalue.resolve(document, element, inode())) {
        log_node(log_error, "{}. Failed to parse or resolve 'pValue' xml element.");
        return;
    }
    // The pValue node joins the copies once, at the place of the first
    // pValue child; the list is sized for exactly that.
    const auto room = count_children_named(element, "pValueCopy") + 1;
    // Room is an upper bound, since names that are not found take no slot. With the children
    // pValueCopy A, pValue B, pValueCopy C it is 3 and the list becomes A, B, C; if C is unknown,
    // m_copy_count stops at 2 and copies() spans just those.
    m_copies = document.get_allocator().allocate_object<INode*>(room);
    bool pvalue_placed = false;
    for (auto child : element.children()) {
        const std::string_view child_name = child.name();
        if (child_name == "pValue") {
            // Further pValue children are skipped: a second entry would write the node twice and
            // could overrun the array, which has one slot for it.
            if (!pvalue_placed)
                m_copies[m_copy_count++] = m_pvalue.node();
            pvalue_placed = true;
            continue;
        }
        if (child_name != "pValueCopy")
            continue;
        // Copies are only written, never read: no dependency is registered.
        if (INode* copy = document.find_node(child.text().get()); copy != nullptr)
            m_copies[m_copy_count++] = copy;
        else
            log_node(log_error, "{}. Failed to parse or resolve 'pValueCopy' xml element.");
    }
}

// Covers the pValue link alone; the pValueCopy nodes are not added to the walk here.
void integer_pValueCopy_type::collect_extra_invalidated(eval_list& out) const
{
    m_pvalue.collect_links(out);
}

std::error_code integer_pValueCopy_type::set_val(std::int64_t value, std::uint32_t flags)
{
    if (auto ec = check_value_write(*this, *this, value, flags); ec)
        return ec;
    if (m_copy_count == 0)
        return make_error_code(error::not_implemented);
    // Writes go out one by one in the order of the child elements, the pValue node included. The
    // first error ends the loop and is returned, so later nodes are not written.
    for (INode* copy : copies())
        if (auto ec = set_eval_val(*copy, value, flags); ec)
            return ec;
    return {};
}

// Reads come from pValue alone; the copies are not consulted or compared with it.
expected<std::int64_t> integer_pValueCopy_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    return m_pvalue.read<std::int64_t>(flags);
}

expected<std::int64_t> integer_pValueCopy_type::min(std::uint32_t flags)
{
    // A bound given by the element itself replaces the combined one, and the copies are then not
    // asked.
    if (!m_min.is_absent())
        return read_int_bound(m_min, flags);
    // Every copy must accept the value: the greatest of their minimums.
    auto result = std::numeric_limits<std::int64_t>::min();
    for (INode* copy : copies()) {
        const auto copy_min = get_eval_min<std::int64_t>(*copy, flags);
        // One unreadable minimum fails the whole call, because a bound built from the remaining
        // copies could be too wide.
        if (!copy_min)
            return copy_min;
        result = std::max(result, *copy_min);
    }
    return result;
}

expected<std::int64_t> integer_pValueCopy_type::max(std::uint32_t flags)
{
    if (!m_max.is_absent())
        return read_int_bound(m_max, flags);
    // Starts at the widest limit so that the first copy always narrows or keeps it. The smallest
    // maximum wins: with copies limited to 0..100 and 10..60, max gives 60 and min gives 10.
    auto result = std::numeric_limits<std::int64_t>::max();
    for (INode* copy : copies()) {
        const auto copy_max = get_eval_max<std::int64_t>(*copy, flags);
        if (!copy_max)
            return copy_max;
        result = std::min(result, *copy_max);
    }
    return result;
}

// Unlike min and max, the increment is not combined over the copies: it comes from the element or
// from the pValue node.
expected<std::int64_t> integer_pValueCopy_type::inc(std::uint32_t flags)
{
    return m_pvalue.read_bound(m_inc, pvalue_link::bound::inc, flags);
}

bool integer_pValueCopy_type::has_valid_value_set() const
{
    return !m_valid_values.empty() || has_eval_valid_value_set(m_pvalue.node());
}

// Follows pValue as the source of the set, as has_valid_value_set does; sets of the pValueCopy
// nodes are not intersected with it.
expected<std::vector<std::int64_t>> integer_pValueCopy_type::valid_value_set(std::uint32_t flags)
{
    if (!m_valid_values.empty())
        return limit_valid_values(m_valid_values, *this, flags);
    if (m_pvalue.node() == nullptr)
        return make_unexpected(error::not_implemented);
    return get_eval_valid_value_set(*m_pvalue.node(), *this, flags);
}

} // namespace GenICam::impl
