/*
 * Reads and writes Float elements whose value is fixed, held in the node or taken from another
 * node. The constructors just hand the element to the base class; do_resolve_references fills in
 * the value or the link, so it has to run before a read can give what the document says. Writes
 * that are possible at all pass check_float_write before anything changes. The linked class stores
 * no value: it forwards to its target, but its own bounds take precedence over the target's.
 */
#include "genicam_parser/impl/float_node.h"

#include <cmath>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

// The checks every float write runs before it changes anything.
std::error_code check_float_write(const node_base_data& data, IFloat& node, double value, std::uint32_t flags)
{
    // Access comes first, so a node that may not be written answers with that error and no range
    // failure is logged for it.
    if (auto ec = data.check_access(access_kind::write, flags); ec)
        return ec;
    if (auto ec = check_float_range(node, value, flags); ec) {
        data.log_node(log_warning, "{}. Failed range check for parameter value={}. Err: {}.", value,
                      error_message(static_cast<std::uint32_t>(ec.value())));
        return ec;
    }
    return {};
}

expected<double> float_not_implemented()
{
    return make_unexpected(error::not_implemented);
}

} // namespace

float_constant_value_type::float_constant_value_type(document_services& document, pugi::xml_node element)
    : implement_inode_Float_type(document, element)
{
}

// A Value that cannot be parsed is logged and leaves m_value at 0.0, which reads then return as an
// ordinary value.
void float_constant_value_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    resolve_float_part(document, element);
    if (const auto value = parse_double(get_child_text(element, "Value")); value)
        m_value = *value;
    else
        log_node(log_error, "{}. Failed to parse 'Value' xml element.");
}

// Refuses before looking at the value or the flags, so no flag can open a constant for writing.
std::error_code float_constant_value_type::set_val(double, std::uint32_t)
{
    return make_error_code(error::access_denied);
}

// A constant answers without any access check, even when its pIsImplemented
// or pIsAvailable is false.
expected<double> float_constant_value_type::get_val(std::uint32_t)
{
    return m_value;
}

float_floating_value_type::float_floating_value_type(document_services& document, pugi::xml_node element)
    : implement_inode_Float_type(document, element)
{
}

void float_floating_value_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    resolve_float_part(document, element);
    if (const auto value = parse_double(get_child_text(element, "Value")); value)
        m_value = *value;
    else
        log_node(log_error, "{}. Failed to parse or resolve 'Value' xml element.");
}

std::error_code float_floating_value_type::set_val(double value, std::uint32_t flags)
{
    if (auto ec = check_float_write(*this, *this, value, flags); ec)
        return ec;
    // NaN never compares equal, so writing NaN counts as a change even over NaN. Writing the
    // number already held succeeds without a notification; this includes 0.0 over -0.0, where the
    // stored sign stays as it was.
    const bool changed = value != m_value || std::isnan(value) || std::isnan(m_value);
    if (!changed)
        return {};
    // Stored before the notification, so that a read made in response to it finds the new value.
    m_value = value;
    invalidate_and_notify(false);
    return {};
}

expected<double> float_floating_value_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    return m_value;
}

float_pValue_type::float_pValue_type(document_services& document, pugi::xml_node element)
    : implement_inode_Float_type(document, element)
{
}

void float_pValue_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    resolve_float_part(document, element);
    m_pvalue = document.find_node(get_child_text(element, "pValue"));
    if (m_pvalue != nullptr)
        register_dependent(*m_pvalue, inode());
    else
        log_node(log_error, "{}. Failed to parse or resolve 'pValue' xml element.");
}

// An unresolved pValue adds nothing to the list, as there is no node behind it.
void float_pValue_type::collect_extra_invalidated(eval_list& out) const
{
    if (m_pvalue != nullptr)
        out.push_back(m_pvalue->get_eval());
}

// The access and range checks run on this node first, so their errors win over not_implemented
// when the link is empty. There is nothing to store here, and the result of writing the target is
// returned as it is.
std::error_code float_pValue_type::set_val(double value, std::uint32_t flags)
{
    if (auto ec = check_float_write(*this, *this, value, flags); ec)
        return ec;
    if (m_pvalue == nullptr)
        return make_error_code(error::not_implemented);
    return set_eval_val(*m_pvalue, value, flags);
}

expected<double> float_pValue_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    if (m_pvalue == nullptr)
        return float_not_implemented();
    return get_eval_val<double>(*m_pvalue, flags);
}

// A bound given on this node wins and the target is not asked, so it still answers when pValue
// names no node. With no Min of its own, this node reports the target's minimum. max() and inc()
// follow the same order.
expected<double> float_pValue_type::min(std::uint32_t flags)
{
    if (!m_min.is_absent())
        return read_float_bound(m_min, flags);
    if (m_pvalue == nullptr)
        return float_not_implemented();
    return get_eval_min<double>(*m_pvalue, flags);
}

expected<double> float_pValue_type::max(std::uint32_t flags)
{
    if (!m_max.is_absent())
        return read_float_bound(m_max, flags);
    if (m_pvalue == nullptr)
        return float_not_implemented();
    return get_eval_max<double>(*m_pvalue, flags);
}

expected<double> float_pValue_type::inc(std::uint32_t flags)
{
    if (!m_inc.is_absent())
        return read_float_bound(m_inc, flags);
    if (m_pvalue == nullptr)
        return float_not_implemented();
    return get_eval_inc<double>(*m_pvalue, flags);
}

bool float_pValue_type::has_valid_value_set() const
{
    return has_eval_valid_value_set(m_pvalue);
}

expected<std::vector<double>> float_pValue_type::valid_value_set(std::uint32_t flags)
{
    if (m_pvalue == nullptr)
        return make_unexpected(error::not_implemented);
    return get_eval_valid_value_set(*m_pvalue, *this, flags);
}

} // namespace GenICam::impl
