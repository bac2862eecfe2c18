/*
 * Implements Boolean nodes whose state is an integer, held either in the node itself or in another
 * node reached through a pointer. Resolving references fills in that integer or pointer, so it has
 * to come before values are used. Setters check write access and map the truth value to the on or
 * off integer; getters check read access and map the integer back.
 */
#include "genicam_parser/impl/boolean_node.h"

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {

std::int64_t read_on_value(pugi::xml_node element)
{
    return parse_int64(get_child_text(element, "OnValue")).value_or(1);
}

std::int64_t read_off_value(pugi::xml_node element)
{
    return parse_int64(get_child_text(element, "OffValue")).value_or(0);
}

boolean_Value_type::boolean_Value_type(document_services& document, pugi::xml_node element)
    : implement_inode_boolean(document, element)
{
}

void boolean_Value_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    // Value holds a truth value, not the stored integer: with OnValue 5 and OffValue 3, true
    // stores 5.
    if (const auto value = parse_bool(get_child_text(element, "Value")); value)
        m_value = *value ? m_on_value : m_off_value;
    else
        log_node(log_error, "{}. Failed to parse or resolve 'Value' xml element.");
    m_selected.resolve(inode(), document, element);
}

std::error_code boolean_Value_type::set_val(bool value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    const auto stored = value ? m_on_value : m_off_value;
    // Writing the value already held succeeds without any invalidation or notification.
    if (stored == m_value)
        return {};
    m_value = stored;
    invalidate_and_notify(false);
    return {};
}

expected<bool> boolean_Value_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    // OnValue wins when both are equal.
    if (m_value == m_on_value)
        return true;
    if (m_value == m_off_value)
        return false;
    log_node(log_error, "{}. Invalid floating_value contents={}.", m_value);
    // Reached when Value did not parse, m_value stayed 0 and neither integer is 0; the answer is
    // then false.
    return m_value != 0;
}

boolean_pValue_type::boolean_pValue_type(document_services& document, pugi::xml_node element)
    : implement_inode_boolean(document, element)
{
}

void boolean_pValue_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    m_pvalue = document.find_node(get_child_text(element, "pValue"));
    if (m_pvalue != nullptr)
        register_dependent(*m_pvalue, inode());
    else
        log_node(log_error, "{}. Failed to parse or resolve 'pValue' xml element.");
    m_selected.resolve(inode(), document, element);
}

void boolean_pValue_type::collect_extra_invalidated(eval_list& out) const
{
    // Puts the target on the invalidation list along with this node; an unresolved link adds
    // nothing.
    if (m_pvalue != nullptr)
        out.push_back(m_pvalue->get_eval());
}

std::error_code boolean_pValue_type::set_val(bool value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    // The pointer is null when pValue was missing or named no node. An access error takes
    // precedence over this one.
    if (m_pvalue == nullptr)
        return make_error_code(error::not_implemented);
    return set_eval_val(*m_pvalue, value ? m_on_value : m_off_value, flags);
}

expected<bool> boolean_pValue_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    if (m_pvalue == nullptr)
        return make_unexpected(error::not_implemented);
    const auto value = get_eval_val<std::int64_t>(*m_pvalue, flags);
    if (!value)
        return std::unexpected(value.error());
    if (*value == m_on_value)
        return true;
    if (*value == m_off_value)
        return false;
    log_node(log_error, "{}. Invalid value for boolean of: '{}' .", *value);
    // Any other integer is logged but still answered by its truth: with 1 and 0 as the pair, a
    // target reading 2 gives true.
    return *value != 0;
}

} // namespace GenICam::impl
