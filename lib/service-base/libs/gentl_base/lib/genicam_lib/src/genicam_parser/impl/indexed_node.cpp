/*
 * Gives Integer and Float nodes a value picked from a table by the current value of another node.
 * Reads and writes go through indexed_source::select, which reads the index and finds the entry;
 * the entry then passes the request to its linked node or uses its stored constant. Bounds and
 * display texts prefer the node's own element, then the selected link, then a fixed default. The
 * index must be resolved before anything is selected, since select fails without it.
 */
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

// The type is compared before the cast, so a link of another type gives null just like a missing
// link, and callers need only one test.
template <class Link>
Link* typed_link(INode* link, NodeType_t type)
{
    return link != nullptr && link->node_type() == type ? &node_as<Link>(*link) : nullptr;
}

// Both values of an entry follow each write, so either kind reads its own.
template <class T>
T indexed_entry_value(const value_eval_indexed::entry& entry);

template <>
std::int64_t indexed_entry_value<std::int64_t>(const value_eval_indexed::entry& entry)
{
    return entry.integer;
}

template <>
double indexed_entry_value<double>(const value_eval_indexed::entry& entry)
{
    return entry.floating;
}

// The double copy may be rounded: 9007199254740993 is stored as 9007199254740992.0. The integer
// copy stays exact, which is why an integer read must not go through the double.
void store_indexed_entry(value_eval_indexed::entry& entry, std::int64_t value)
{
    entry.integer = value;
    entry.floating = static_cast<double>(value);
}

void store_indexed_entry(value_eval_indexed::entry& entry, double value)
{
    entry.floating = value;
    entry.integer = math_parser::round_to_int64(value);
}

expected<std::int64_t> read_own_bound(const node_or_const_value<std::int64_t>& bound, std::uint32_t flags)
{
    return read_int_bound(bound, flags);
}

// The two overloads let the own_or_linked_bound template pick the integer or the float reader by
// the bound's type.
expected<double> read_own_bound(const node_or_const_value<double>& bound, std::uint32_t flags)
{
    return read_float_bound(bound, flags);
}

// The node's own bound, else the selected link's, else `fallback`.
template <class T>
expected<T> own_or_linked_bound(const node_or_const_value<T>& own, indexed_source& source, std::uint32_t flags,
                                expected<T> (*linked)(INode&, std::uint32_t), expected<T> fallback)
{
    if (!own.is_absent())
        return read_own_bound(own, flags);
    // An index that cannot be read also gives a null link here, so the caller gets the fallback
    // and not the index's error. Once a link is found, its own error is returned and the fallback
    // is not used.
    if (INode* link = source.selected_link(flags); link != nullptr)
        return linked(*link, flags);
    return fallback;
}

// The node's own Unit, else the selected link's when it is of `type`.
template <class Link>
std::string_view own_or_linked_unit(pugi::xml_node element, indexed_source& source, NodeType_t type)
{
    const auto own = get_child_text(element, "Unit");
    if (!own.empty())
        return own;
    // Unit queries carry no flags, so the index is read with op_flags::none. The display text
    // queries below do the same.
    if (auto* link = typed_link<Link>(source.selected_link(op_flags::none), type))
        return link->unit();
    return own;
}

} // namespace

template <class T>
expected<T> indexed_source::read(std::uint32_t flags)
{
    const auto entry = select(flags);
    if (!entry)
        return std::unexpected(entry.error());
    if (INode* link = (*entry)->node; link != nullptr)
        return get_eval_val<T>(*link, flags);
    return indexed_entry_value<T>(**entry);
}

// Leaves `changed` false on errors, on equal values and when a link takes the write, so the caller
// announces a change only for a constant stored here.
template <class T>
std::error_code indexed_source::write(T value, std::uint32_t flags, bool& changed)
{
    changed = false;
    const auto entry = select(flags);
    if (!entry)
        return entry.error();
    // The link is tested before the default check, so a default entry that is a link still accepts
    // writes; only a default constant is refused.
    if (INode* link = (*entry)->node; link != nullptr)
        return set_eval_val(*link, value, flags);
    if (is_default(**entry))
        return make_error_code(error::access_denied);
    // Equal values change nothing; a NaN always differs.
    if (value == indexed_entry_value<T>(**entry))
        return {};
    // Stores both number kinds, so the entry's integer and floating values stay in step whichever
    // kind of node wrote it.
    store_indexed_entry(**entry, value);
    changed = true;
    return {};
}

// Registers the dependency only once an index is found. On false m_index stays null, and every
// later select answers with the no_source error.
bool indexed_source::resolve(document_services& document, pugi::xml_node element, INode& self)
{
    m_index = resolve_pIndex(document, element);
    if (m_index == nullptr)
        return false;
    node_base_data::register_dependent(*m_index, self);
    return true;
}

// Reads the index anew on each call, so two calls may pick different entries if the index changes
// in between. The pointer refers into m_table, so a write through it alters the table itself.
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

// Takes the links of all entries and the default, not just the selected one, so the result does
// not depend on the index's current value. Constants add nothing.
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

// Without an index neither the bounds nor the table are resolved, so min and max answer with the
// limits of std::int64_t and inc with 1.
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
    return m_source.read<std::int64_t>(flags);
}

// Checks the value first, then writes, then announces the change. The order matters: a refused or
// failed write must leave without notifying dependents.
std::error_code integer_pIndex_type::set_val(std::int64_t value, std::uint32_t flags)
{
    if (auto ec = check_value_write(*this, *this, value, flags); ec)
        return ec;
    bool changed = false;
    // The write runs before `changed` is tested. When nothing changed, ec is empty and returning
    // it reports success.
    if (auto ec = m_source.write(value, flags, changed); ec || !changed)
        return ec;
    invalidate_and_notify(false);
    return {};
}

expected<std::int64_t> integer_pIndex_type::min(std::uint32_t flags)
{
    return own_or_linked_bound<std::int64_t>(m_min, m_source, flags, &get_eval_min<std::int64_t>,
                                             std::numeric_limits<std::int64_t>::min());
}

expected<std::int64_t> integer_pIndex_type::max(std::uint32_t flags)
{
    return own_or_linked_bound<std::int64_t>(m_max, m_source, flags, &get_eval_max<std::int64_t>,
                                             std::numeric_limits<std::int64_t>::max());
}

// The increment follows the same order as the bounds: own Inc, then the selected link's, then 1.
expected<std::int64_t> integer_pIndex_type::inc(std::uint32_t flags)
{
    return own_or_linked_bound<std::int64_t>(m_inc, m_source, flags, &get_eval_inc<std::int64_t>, 1);
}

// The node's own set is fixed at construction, but a link's depends on the selected entry, so the
// answer may change with the index.
bool integer_pIndex_type::has_valid_value_set() const
{
    return !m_valid_values.empty() || has_eval_valid_value_set(m_source.selected_link(op_flags::none));
}

expected<std::vector<std::int64_t>> integer_pIndex_type::valid_value_set(std::uint32_t flags)
{
    // The node's own set takes precedence over the link's. It is cut by this node's min and max,
    // which may themselves come from the selected link.
    if (!m_valid_values.empty())
        return limit_valid_values(m_valid_values, *this, flags);
    if (INode* link = m_source.selected_link(flags); link != nullptr)
        return get_eval_valid_value_set(*link, *this, flags);
    return make_unexpected(error::not_implemented);
}

// A Representation text that does not parse counts as absent and the link is asked next. Only an
// Integer link is asked; with a Float link the answer is PureNumber.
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
    return own_or_linked_unit<IInteger>(element(), m_source, NodeType_t::Integer);
}

float_pIndex_type::float_pIndex_type(document_services& document, pugi::xml_node element)
    : implement_inode_Float_type(document, element)
{
}

// The last argument of resolve_table asks for float values, where the integer class passes false.
// The bounds are skipped along with the table if there is no index.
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
    return m_source.read<double>(flags);
}

// Follows the same steps as the integer set_val, but an entry's constant is compared as a double,
// so a change from 1.2 to 1.4 is announced although both round to 1.
std::error_code float_pIndex_type::set_val(double value, std::uint32_t flags)
{
    if (auto ec = check_value_write(*this, *this, value, flags); ec)
        return ec;
    bool changed = false;
    if (auto ec = m_source.write(value, flags, changed); ec || !changed)
        return ec;
    invalidate_and_notify(false);
    return {};
}

expected<double> float_pIndex_type::min(std::uint32_t flags)
{
    return own_or_linked_bound<double>(m_min, m_source, flags, &get_eval_min<double>,
                                       std::numeric_limits<double>::lowest());
}

expected<double> float_pIndex_type::max(std::uint32_t flags)
{
    return own_or_linked_bound<double>(m_max, m_source, flags, &get_eval_max<double>,
                                       std::numeric_limits<double>::max());
}

// Unlike the integer class there is no default step: with neither an own Inc nor a selected link
// the query fails with not_implemented.
expected<double> float_pIndex_type::inc(std::uint32_t flags)
{
    return own_or_linked_bound<double>(m_inc, m_source, flags, &get_eval_inc<double>,
                                       make_unexpected(error::not_implemented));
}

bool float_pIndex_type::has_valid_value_set() const
{
    return has_eval_valid_value_set(m_source.selected_link(op_flags::none));
}

// Float nodes have no set of their own, so the selected link alone decides. A constant entry or an
// unreadable index gives not_implemented.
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
    return own_or_linked_unit<IFloat>(element(), m_source, NodeType_t::Float);
}

DisplayNotation_t float_pIndex_type::display_notation() const
{
    if (const auto own = parse_DisplayNotation(get_child_text(element(), "DisplayNotation")); own)
        return *own;
    if (auto* link = typed_link<IFloat>(m_source.selected_link(op_flags::none), NodeType_t::Float))
        return link->display_notation();
    return DisplayNotation_t::Automatic;
}

// The node's own number wins, then a Float link's precision; an Integer link is not asked and
// leaves the default of 6.
std::int64_t float_pIndex_type::display_precision() const
{
    if (const auto own = parse_int64(get_child_text(element(), "DisplayPrecision")); own)
        return *own;
    if (auto* link = typed_link<IFloat>(m_source.selected_link(op_flags::none), NodeType_t::Float))
        return link->display_precision();
    return 6;
}

} // namespace GenICam::impl
