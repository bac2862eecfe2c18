#include "genicam_parser/impl/indexed_node.h"

#include <cmath>
#include <limits>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

std::error_code no_source()
{
    return make_error_code(error::not_implemented);
}

template <class Link>
Link* typed_link(INode* link, NodeType_t type)
{
    return link != nullptr && link->node_type() == type ? &node_as<Link>(*link) : nullptr;
}

} // namespace

bool indexed_source::resolve(document_services& document, pugi::xml_node element, INode& self)
{
    m_index = resolve_pIndex(document, element);
    if (m_index == nullptr)
        return false;
    node_base_data::register_dependent(*m_index, self);
    return true;
}

expected<value_eval_indexed::entry*> indexed_source::select(std::uint32_t flags)
{
    if (m_index == nullptr)
        return std::unexpected(no_source());
    const auto index = get_eval_val<std::int64_t>(*m_index, flags);
    if (!index)
        return std::unexpected(index.error());
    return &m_table.find(*index);
}

INode* indexed_source::selected_link(std::uint32_t flags)
{
    const auto entry = select(flags);
    return entry ? (*entry)->node : nullptr;
}

void indexed_source::collect_links(eval_list& out) const
{
    for (const auto& entry : m_table.entries())
        if (entry.node != nullptr)
            out.push_back(entry.node->get_eval());
    if (m_table.default_entry().node != nullptr)
        out.push_back(m_table.default_entry().node->get_eval());
}

integer_pIndex_type::integer_pIndex_type(document_services& document, pugi::xml_node element)
    : implement_inode_Integer_type(document, element)
{
}

void integer_pIndex_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    if (!m_source.resolve(document, element, inode()))
        return;
    resolve_integer_part(document, element);
    m_source.resolve_table(document, element, inode(), false);
}

INode* integer_pIndex_type::access_source() const
{
    return m_source.selected_link(op_flags::none);
}

void integer_pIndex_type::collect_extra_invalidated(eval_list& out) const
{
    m_source.collect_links(out);
}

expected<std::int64_t> integer_pIndex_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    const auto entry = m_source.select(flags);
    if (!entry)
        return std::unexpected(entry.error());
    if (INode* link = (*entry)->node; link != nullptr)
        return get_eval_val<std::int64_t>(*link, flags);
    return (*entry)->integer;
}

std::error_code integer_pIndex_type::set_val(std::int64_t value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    if (auto ec = check_int_range(*this, value, flags); ec) {
        log_node(log_warning, "{}. Failed range check for parameter value={}. Err: {}.", value,
                 error_message(static_cast<std::uint32_t>(ec.value())));
        return ec;
    }
    const auto entry = m_source.select(flags);
    if (!entry)
        return entry.error();
    if (INode* link = (*entry)->node; link != nullptr)
        return set_eval_val(*link, value, flags);
    if (m_source.is_default(**entry))
        return make_error_code(error::access_denied);
    if (value == (*entry)->integer)
        return {};
    (*entry)->integer = value;
    (*entry)->floating = static_cast<double>(value);
    invalidate_and_notify(false);
    return {};
}

expected<std::int64_t> integer_pIndex_type::min(std::uint32_t flags)
{
    if (!m_min.is_absent())
        return read_int_bound(m_min, flags);
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_min<std::int64_t>(*link, flags);
    return std::numeric_limits<std::int64_t>::min();
}

expected<std::int64_t> integer_pIndex_type::max(std::uint32_t flags)
{
    if (!m_max.is_absent())
        return read_int_bound(m_max, flags);
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_max<std::int64_t>(*link, flags);
    return std::numeric_limits<std::int64_t>::max();
}

expected<std::int64_t> integer_pIndex_type::inc(std::uint32_t flags)
{
    if (!m_inc.is_absent())
        return read_int_bound(m_inc, flags);
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_inc<std::int64_t>(*link, flags);
    return 1;
}

bool integer_pIndex_type::has_valid_value_set() const
{
    return !m_valid_values.empty() || has_eval_valid_value_set(m_source.selected_link(op_flags::none));
}

expected<std::vector<std::int64_t>> integer_pIndex_type::valid_value_set(std::uint32_t flags)
{
    if (!m_valid_values.empty())
        return limit_valid_values(m_valid_values, *this, flags);
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_valid_value_set(*link, *this, flags);
    return make_unexpected(error::not_implemented);
}

IntRepresentation_t integer_pIndex_type::representation() const
{
    if (const auto own = parse_IntRepresentation(get_child_text(element(), "Representation")); own)
        return *own;
    if (auto* link = typed_link<IInteger>(m_source.selected_link(op_flags::none), NodeType_t::Integer))
        return link->representation();
    return IntRepresentation_t::PureNumber;
}

std::string_view integer_pIndex_type::unit() const
{
    const auto own = get_child_text(element(), "Unit");
    if (!own.empty())
        return own;
    if (auto* link = typed_link<IInteger>(m_source.selected_link(op_flags::none), NodeType_t::Integer))
        return link->unit();
    return own;
}

float_pIndex_type::float_pIndex_type(document_services& document, pugi::xml_node element)
    : implement_inode_Float_type(document, element)
{
}

void float_pIndex_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    if (!m_source.resolve(document, element, inode()))
        return;
    resolve_float_part(document, element);
    m_source.resolve_table(document, element, inode(), true);
}

INode* float_pIndex_type::access_source() const
{
    return m_source.selected_link(op_flags::none);
}

void float_pIndex_type::collect_extra_invalidated(eval_list& out) const
{
    m_source.collect_links(out);
}

expected<double> float_pIndex_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    const auto entry = m_source.select(flags);
    if (!entry)
        return std::unexpected(entry.error());
    if (INode* link = (*entry)->node; link != nullptr)
        return get_eval_val<double>(*link, flags);
    return (*entry)->floating;
}

std::error_code float_pIndex_type::set_val(double value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    if (auto ec = check_float_range(*this, value, flags); ec) {
        log_node(log_warning, "{}. Failed range check for parameter value={}. Err: {}.", value,
                 error_message(static_cast<std::uint32_t>(ec.value())));
        return ec;
    }
    const auto entry = m_source.select(flags);
    if (!entry)
        return entry.error();
    if (INode* link = (*entry)->node; link != nullptr)
        return set_eval_val(*link, value, flags);
    if (m_source.is_default(**entry))
        return make_error_code(error::access_denied);
    // Equal doubles change nothing; a NaN always differs.
    if (value == (*entry)->floating)
        return {};
    (*entry)->floating = value;
    (*entry)->integer = math_parser::round_to_int64(value);
    invalidate_and_notify(false);
    return {};
}

expected<double> float_pIndex_type::min(std::uint32_t flags)
{
    if (!m_min.is_absent())
        return read_float_bound(m_min, flags);
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_min<double>(*link, flags);
    return std::numeric_limits<double>::lowest();
}

expected<double> float_pIndex_type::max(std::uint32_t flags)
{
    if (!m_max.is_absent())
        return read_float_bound(m_max, flags);
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_max<double>(*link, flags);
    return std::numeric_limits<double>::max();
}

expected<double> float_pIndex_type::inc(std::uint32_t flags)
{
    if (!m_inc.is_absent())
        return read_float_bound(m_inc, flags);
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_inc<double>(*link, flags);
    return make_unexpected(error::not_implemented);
}

bool float_pIndex_type::has_valid_value_set() const
{
    return has_eval_valid_value_set(m_source.selected_link(op_flags::none));
}

expected<std::vector<double>> float_pIndex_type::valid_value_set(std::uint32_t flags)
{
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_valid_value_set(*link, *this, flags);
    return make_unexpected(error::not_implemented);
}

FloatRepresentation_t float_pIndex_type::representation() const
{
    if (const auto own = parse_FloatRepresentation(get_child_text(element(), "Representation")); own)
        return *own;
    if (auto* link = typed_link<IFloat>(m_source.selected_link(op_flags::none), NodeType_t::Float))
        return link->representation();
    return FloatRepresentation_t::PureNumber;
}

std::string_view float_pIndex_type::unit() const
{
    const auto own = get_child_text(element(), "Unit");
    if (!own.empty())
        return own;
    if (auto* link = typed_link<IFloat>(m_source.selected_link(op_flags::none), NodeType_t::Float))
        return link->unit();
    return own;
}

DisplayNotation_t float_pIndex_type::display_notation() const
{
    if (const auto own = parse_DisplayNotation(get_child_text(element(), "DisplayNotation")); own)
        return *own;
    if (auto* link = typed_link<IFloat>(m_source.selected_link(op_flags::none), NodeType_t::Float))
        return link->display_notation();
    return DisplayNotation_t::Automatic;
}

std::int64_t float_pIndex_type::display_precision() const
{
    if (const auto own = parse_int64(get_child_text(element(), "DisplayPrecision")); own)
        return *own;
    if (auto* link = typed_link<IFloat>(m_source.selected_link(op_flags::none), NodeType_t::Float))
        return link->display_precision();
    return 6;
}

} // namespace GenICam::impl
