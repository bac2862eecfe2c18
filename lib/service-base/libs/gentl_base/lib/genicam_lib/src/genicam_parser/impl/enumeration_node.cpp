/*
 * Keeps an enumeration's entries and translates between the selected entry and an integer. The
 * entries are built in the document's arena and searched in document order. Selecting checks the
 * node, then the entry, and hands the integer to store_value; reading takes current_value and
 * looks up its entry. Those two virtual calls are where the variants part: one holds the integer
 * itself, the other forwards to the pValue node.
 */
#include "genicam_parser/impl/enumeration_node.h"

#include <cmath>
#include <limits>
#include <new>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/enum_entry_node.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {

enum_entry_list::enum_entry_list(document_services& document, pugi::xml_node element)
{
    const auto count = count_children_named(element, "EnumEntry");
    if (count == 0)
        return;
    auto& allocator = document.get_allocator();
    m_entries = allocator.allocate_object<IEnumEntry*>(count);
    for (auto child : element.children("EnumEntry")) {
        // Memory and object are made in two steps, so a constructor that throws must give its
        // block back before the exception goes on.
        auto* memory = allocator.allocate_object<enum_entry_type>();
        try {
            m_entries[m_count] = ::new (memory) enum_entry_type(document, child, static_cast<unsigned>(m_count));
        } catch (...) {
            allocator.deallocate_object(memory);
            throw;
        }
        // Raised only after the entry is built, so the count never includes a slot without an
        // object. Until then it serves as the new entry's index.
        ++m_count;
    }
}

enum_entry_list::~enum_entry_list()
{
    // The arena keeps the memory; only the destructors run here.
    for (IEnumEntry* entry : entries())
        entry->get_eval()->~IEval();
}

// Entries are not in the document's node list, so their enumeration has to pass the call on.
void enum_entry_list::resolve_references(document_services& document)
{
    for (IEnumEntry* entry : entries())
        entry->get_eval()->resolve_references(document);
}

// Exact match; with duplicate names the first entry wins.
IEnumEntry* enum_entry_list::find(std::string_view name) const
{
    for (IEnumEntry* entry : entries())
        if (entry->name() == name)
            return entry;
    return nullptr;
}

IEnumEntry* enum_entry_list::find(std::int64_t value) const
{
    for (IEnumEntry* entry : entries())
        if (entry->value() == value)
            return entry;
    return nullptr;
}

// For entries at 1.0 and 2.0, a value of 1.7 gives distances 0.7 and 0.3 and picks the second.
// Null when there are no entries or the value is NaN.
IEnumEntry* enum_entry_list::find_nearest(double value) const
{
    IEnumEntry* nearest = nullptr;
    double best = std::numeric_limits<double>::max();
    for (IEnumEntry* entry : entries()) {
        const double numeric = entry->numeric_value().value_or(static_cast<double>(entry->value()));
        // Strictly less: the earlier of two equal distances wins, and a NaN
        // distance never does.
        if (const double distance = std::abs(numeric - value); distance < best) {
            best = distance;
            nearest = entry;
        }
    }
    return nearest;
}

template <class Base>
std::optional<std::uint64_t> implement_inode_IEnumeration<Base>::polling_time() const
{
    return get_element_PollingTime(this->element());
}

template <class Base>
void implement_inode_IEnumeration<Base>::resolve_enumeration_part(document_services& document,
                                                                  pugi::xml_node element)
{
    m_entries.resolve_references(document);
    m_selected.resolve(this->inode(), document, element);
}

// A null entry is accepted and reported as not found, so the result of a find can be passed
// straight in.
template <class Base>
std::error_code implement_inode_IEnumeration<Base>::set_selected_entry(IEnumEntry* entry, std::uint32_t flags)
{
    if (entry == nullptr)
        return make_error_code(error::enum_entry_not_found);
    if (auto ec = this->check_access(access_kind::write, flags); ec)
        return ec;
    // The flag also lifts the entry's own checks, not just the node's.
    if ((flags & op_flags::skip_access_check) == 0) {
        if (!entry->is_implemented())
            return make_error_code(error::node_not_implemented);
        if (!entry->is_available())
            return make_error_code(error::node_not_available);
    }
    return store_value(entry->value(), flags);
}

// Checks access itself because current_value does not. A value that matches no entry is an error,
// not a null result.
template <class Base>
expected<IEnumEntry*> implement_inode_IEnumeration<Base>::get_selected_entry(std::uint32_t flags)
{
    if (auto ec = this->check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    const auto value = current_value(flags);
    if (!value)
        return std::unexpected(value.error());
    if (IEnumEntry* entry = m_entries.find(*value); entry != nullptr)
        return entry;
    this->log_node(log_error, "{}. Failed to find EnumEntry corresponding to current value={}.", *value);
    return make_unexpected(error::enum_entry_not_found);
}

// The member templates are defined in this source file, so each base in use needs a line here; a
// new base without one fails to link.
template class implement_inode_IEnumeration<node_base_impl_value>;
template class implement_inode_IEnumeration<node_base_impl_dependent_cache>;

enumeration_Value_type::enumeration_Value_type(document_services& document, pugi::xml_node element)
    : implement_inode_IEnumeration(document, element)
{
}

void enumeration_Value_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    if (const auto value = parse_int64(get_child_text(element, "Value")); value)
        m_value = *value;
    else
        log_node(log_error, "{}. Failed to parse 'Value' xml element.");
    resolve_enumeration_part(document, element);
}

expected<std::int64_t> enumeration_Value_type::get_int_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    return m_value;
}

expected<std::int64_t> enumeration_Value_type::current_value(std::uint32_t)
{
    return m_value;
}

// Storing the value already held succeeds without invalidating or notifying.
std::error_code enumeration_Value_type::store_value(std::int64_t value, std::uint32_t)
{
    if (value == m_value)
        return {};
    m_value = value;
    // Comes after the assignment, so whoever reacts to it reads the new value.
    invalidate_and_notify(false);
    return {};
}

enumeration_pValue_type::enumeration_pValue_type(document_services& document, pugi::xml_node element)
    : implement_inode_IEnumeration(document, element)
{
}

// An unresolved pValue is logged, yet entries and selected nodes are still resolved. Only reading
// and storing the value then fail, with not_implemented.
void enumeration_pValue_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    m_pvalue = document.find_node(get_child_text(element, "pValue"));
    if (m_pvalue != nullptr)
        register_dependent(*m_pvalue, inode());
    else
        log_node(log_error, "{}. Failed to parse/resolve 'pValue' xml element.");
    resolve_enumeration_part(document, element);
}

void enumeration_pValue_type::collect_extra_invalidated(eval_list& out) const
{
    if (m_pvalue != nullptr)
        out.push_back(m_pvalue->get_eval());
}

expected<std::int64_t> enumeration_pValue_type::get_int_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    return current_value(flags);
}

expected<std::int64_t> enumeration_pValue_type::current_value(std::uint32_t flags)
{
    if (m_pvalue == nullptr)
        return make_unexpected(error::not_implemented);
    return get_eval_val<std::int64_t>(*m_pvalue, flags);
}

// Neither compares nor notifies here, unlike the variant that holds its value: the write goes to
// pValue, where this node is registered as a dependent.
std::error_code enumeration_pValue_type::store_value(std::int64_t value, std::uint32_t flags)
{
    if (m_pvalue == nullptr)
        return make_error_code(error::not_implemented);
    return set_eval_val(*m_pvalue, value, flags);
}

} // namespace GenICam::impl
