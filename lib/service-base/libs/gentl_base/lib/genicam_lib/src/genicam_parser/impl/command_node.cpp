/*
 * Implements commands as an integer write: executing stores the command value in a target, and
 * completion is judged by comparing the two again. The shared template does the access checks and
 * obtains the command value, which is a constant or read from a linked node. The two derived
 * classes supply only the target, kept in the node or in the node behind pValue. References have
 * to be resolved before either operation can work.
 */
#include "genicam_parser/impl/command_node.h"

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {

template <class Base>
std::optional<std::uint64_t> implement_inode_command<Base>::polling_time() const
{
    return get_element_PollingTime(this->element());
}

template <class Base>
void implement_inode_command<Base>::resolve_command_value(document_services& document, pugi::xml_node element)
{
    const auto found = resolve_link_or_value_from_contents(document, element, "CommandValue", "pCommandValue");
    if (!found) {
        this->log_node(log_error, "{}. Failed to parse contents of 'CommandValue'/'pCommandValue' xml node.");
        return;
    }
    // A link is read afresh on each use, so the command value may change at run time; a constant
    // is rounded to an integer once, here.
    if (INode* link = found->first; link != nullptr) {
        this->register_dependent(*link, this->inode());
        m_command_value = node_or_const_value<std::int64_t>::make_link(*link);
        return;
    }
    m_command_value = node_or_const_value<std::int64_t>::make_constant(found->second.as_rounded_int());
}

template <class Base>
expected<std::int64_t> implement_inode_command<Base>::command_value(std::uint32_t flags) const
{
    if (INode* link = m_command_value.link(); link != nullptr)
        return get_eval_val<std::int64_t>(*link, flags);
    // An absent command value is an error, not 0, so execute stores nothing in that case.
    if (m_command_value.is_absent())
        return make_unexpected(error::not_implemented);
    return m_command_value.constant();
}

template <class Base>
std::error_code implement_inode_command<Base>::execute(std::uint32_t flags)
{
    if (auto ec = this->check_access(access_kind::write, flags); ec)
        return ec;
    // The command value is fetched before the target is touched, so a failed read leaves the
    // target unwritten.
    const auto value = command_value(flags);
    if (!value)
        return value.error();
    return store_target(*value, flags);
}

template <class Base>
expected<bool> implement_inode_command<Base>::is_done(std::uint32_t flags)
{
    // A command whose state cannot be read is not known to be done.
    if (auto ec = this->check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    const auto value = command_value(flags);
    if (!value)
        return std::unexpected(value.error());
    const auto target = target_value(flags);
    if (!target)
        return std::unexpected(target.error());
    // Done means the target no longer holds the command value: with command value 1, a target
    // reading 1 is still busy and one reading 0 is done.
    return *value != *target;
}

// The template's members are defined in this source file, so each base class used elsewhere needs
// its own instantiation here.
template class implement_inode_command<node_base_impl_value>;
template class implement_inode_command<node_base_impl_dependent_cache>;

command_Value_type::command_Value_type(document_services& document, pugi::xml_node element)
    : implement_inode_command(document, element)
{
}

void command_Value_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    if (const auto value = parse_int64(get_child_text(element, "Value")); value)
        m_target = *value;
    else
        log_node(log_error, "{}. Failed to parse contents of 'Value' xml node.");
    resolve_command_value(document, element);
}

expected<std::int64_t> command_Value_type::target_value(std::uint32_t)
{
    return m_target;
}

std::error_code command_Value_type::store_target(std::int64_t value, std::uint32_t)
{
    // Executing again while the target still holds the command value succeeds without a
    // notification.
    if (value == m_target)
        return {};
    m_target = value;
    invalidate_and_notify(false);
    return {};
}

command_pValue_type::command_pValue_type(document_services& document, pugi::xml_node element)
    : implement_inode_command(document, element)
{
}

void command_pValue_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    m_pvalue = document.find_node(get_child_text(element, "pValue"));
    if (m_pvalue != nullptr)
        register_dependent(*m_pvalue, inode());
    else
        log_node(log_error, "{}. Failed to parse/resolve contents of 'pValue' xml node.");
    resolve_command_value(document, element);
}

void command_pValue_type::collect_extra_invalidated(eval_list& out) const
{
    // The target is invalidated together with the command, so that a later completion check need
    // not rest on an old value.
    if (m_pvalue != nullptr)
        out.push_back(m_pvalue->get_eval());
}

expected<std::int64_t> command_pValue_type::target_value(std::uint32_t flags)
{
    // With an unresolved pValue, both the completion check and execute report not_implemented,
    // once access and the command value have passed.
    if (m_pvalue == nullptr)
        return make_unexpected(error::not_implemented);
    return get_eval_val<std::int64_t>(*m_pvalue, flags);
}

std::error_code command_pValue_type::store_target(std::int64_t value, std::uint32_t flags)
{
    if (m_pvalue == nullptr)
        return make_error_code(error::not_implemented);
    // Unlike the in-node variant, this passes every write on without comparing it with the current
    // value, so repeating a command reaches the target again.
    return set_eval_val(*m_pvalue, value, flags);
}

} // namespace GenICam::impl
