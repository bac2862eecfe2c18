/*
 * Carries values between nodes of different types when one node reads, writes or asks a limit of
 * another. The get_eval and set_eval functions open an eval_visit on the target before they call
 * its typed interface, and turn a refused visit into an error. Reads fetch the value in the node's
 * own kind, hand it to the visit and convert it to the requested type last, so one remembered
 * value serves every type. Writes use write_visit, which drops remembered values before and after
 * the call. The range checks open no visit themselves; they ask the node for its limits and ignore
 * a limit that cannot be read.
 */
#include "genicam_parser/impl/value_eval.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <source_location>
#include <string_view>
#include <type_traits>

#include "genicam_parser/iboolean.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/eval_depth_guard.h"
#include "genicam_parser/impl/eval_visit.h"
#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/math_parser/number_parser.h"

namespace GenICam::impl {
namespace {

using math_parser::tValue;

// The caller passes its own source location, so the log names the place of the failure and not
// this helper. The level is tested before formatting, so a disabled level costs no string work.
template <class... Args>
void log_error_at(std::source_location location, fmt::format_string<Args...> format, Args&&... args)
{
    if (is_log_enabled(log_error))
        log_message(log_error, fmt::format(format, std::forward<Args>(args)...), location);
}

// The element is described only when the message is wanted.
template <class... Args>
void log_element_error(pugi::xml_node element, std::source_location location,
                       fmt::format_string<std::string, Args...> format, Args&&... args)
{
    if (is_log_enabled(log_error))
        log_message(log_error, fmt::format(format, describe_xml_node(element), std::forward<Args>(args)...),
                    location);
}

// Gives the messages a plain number to print, which works for node types that have no case in this
// code.
std::uint32_t type_number(const INode& node)
{
    return static_cast<std::uint32_t>(node.node_type());
}

// Why a step into `node` was refused. A cycle is a defect of the document,
// reported once per node; a chain too long to follow each time it is met.
std::error_code refused(INode& node, const eval_visit& visit)
{
    // The claim comes first in the condition, so it is made even while error logging is off. Only
    // the message is limited to one per node; the error is returned at every refusal.
    if (visit.result() == eval_visit::outcome::cycle) {
        if (visit.claim_cycle_report() && is_log_enabled(log_error))
            log_message(log_error,
                        fmt::format("{}. The document's links lead back to this node; the cycle is not "
                                    "evaluated.",
                                    describe_node(node)),
                        std::source_location::current());
        return make_error_code(error::invalid_document);
    }
    if (is_log_enabled(log_error))
        log_message(
            log_error,
            fmt::format("{}. Evaluation follows more than {} links in a row; the document's links form "
                        "a chain too long to follow.",
                        describe_node(node), eval_depth_guard::max_depth),
            std::source_location::current());
    // The same code as for a cycle, so a caller cannot tell the two apart by the error; the
    // difference is in the log text alone.
    return make_error_code(error::invalid_document);
}

// Any other outcome lets the step go on, including remembered, which get_eval_val alone looks at.
bool is_refused(eval_visit::outcome outcome)
{
    return outcome == eval_visit::outcome::too_deep || outcome == eval_visit::outcome::cycle;
}

// A write step: values read before it or by it may be stale afterwards.
class write_visit : public eval_visit {
public:
    write_visit(INode& node, std::uint32_t flags) : eval_visit(node, eval_purpose::write, flags)
    {
        // Reads caused by the write itself must not be answered with values remembered earlier in
        // the access. This runs in the constructor, so it also happens when the visit turns out to
        // be refused.
        forget_values();
    }
    // Runs after the setter has returned, on failure as well as on success, since a failed write
    // may already have changed something. The base part is destroyed later, so the visit is still
    // open here.
    ~write_visit() { forget_values(); }
};

// The function name shown in the log for each T. The last branch takes whatever is not named
// above, which is bool alone as long as the instantiations of get_eval_val stay as they are.
template <class T>
constexpr std::string_view get_label()
{
    if constexpr (std::is_same_v<T, tValue>)
        return "get_eval_val<math_parser::tValue>";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "get_eval_val<long int>";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "get_eval_val<long unsigned int>";
    else if constexpr (std::is_same_v<T, double>)
        return "get_eval_val<double>";
    else
        return "get_eval_val<bool>";
}

// The unsigned case keeps the bits and not the number: -1 becomes 18446744073709551615. The last
// branch serves double, where integers beyond 2^53 can lose their lowest digits: 9007199254740993
// becomes 9007199254740992.
template <class T>
T from_int(std::int64_t value)
{
    if constexpr (std::is_same_v<T, tValue>)
        return tValue(value);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return std::bit_cast<std::uint64_t>(value);
    else if constexpr (std::is_same_v<T, bool>)
        return value != 0;
    else
        return static_cast<T>(value);
}

// Integer results are rounded, and the unsigned one then keeps the bits of the signed result, so
// -2.0 becomes 18446744073709551614. The truth value is taken from the double itself and not from
// a rounded integer, so 0.3 is true.
template <class T>
T from_double(double value)
{
    if constexpr (std::is_same_v<T, tValue>)
        return tValue(value);
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return math_parser::round_to_int64(value);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return std::bit_cast<std::uint64_t>(math_parser::round_to_int64(value));
    else if constexpr (std::is_same_v<T, bool>)
        return value != 0.0; // a NaN is not zero
    else
        return value;
}

// Passes the error of a failed read on unchanged, so convert_one only ever sees a real value.
template <class T, class V>
expected<T> convert(const expected<V>& value, T (*convert_one)(V))
{
    if (!value)
        return std::unexpected(value.error());
    return convert_one(*value);
}

// The counterpart of the Boolean case in set_int: writing 5 hands true to the node, and a true is
// read as 1, not as 5.
std::int64_t bool_as_int(bool value)
{
    return value ? 1 : 0;
}

// Shared by the integer overload of set_eval_val and by formula values that hold an integer. Both
// have opened the write visit before they call, so none is opened here.
std::error_code set_int(INode& node, std::int64_t value, std::uint32_t flags)
{
    switch (node.node_type()) {
    case NodeType_t::Integer:
        return node_as<IInteger>(node).set_val(value, flags);
    case NodeType_t::Float:
        // The conversion is exact up to 2^53 in magnitude; larger integers may reach the Float
        // node rounded.
        return node_as<IFloat>(node).set_val(static_cast<double>(value), flags);
    case NodeType_t::Boolean:
        return node_as<IBoolean>(node).set_val(value != 0, flags);
    // An Enumeration is written by entry and not by number, so the value is first looked up and
    // the entry found is selected.
    case NodeType_t::Enumeration: {
        auto& enumeration = node_as<IEnumeration>(node);
        return enumeration.set_selected_entry(enumeration.find_entry(value), flags);
    }
    default:
        break;
    }
    // Unlike get_eval_val, the write functions do not test the type beforehand, so an unsuitable
    // node is noticed here, before anything is written to it.
    log_error_at(std::source_location::current(), "{}, Set value on a ({}) node_type seems to be futile ...",
                 "set_eval_val", type_number(node));
    return make_error_code(error::not_implemented);
}

// round_for_integer matters for Integer targets alone. A plain double is truncated and a formula
// result is rounded: 2.7 written to an Integer node arrives as 2 through the double overload of
// set_eval_val and as 3 through the tValue overload.
std::error_code set_double(INode& node, double value, bool round_for_integer, std::uint32_t flags)
{
    switch (node.node_type()) {
    case NodeType_t::Integer:
        return node_as<IInteger>(node).set_val(round_for_integer ? math_parser::round_to_int64(value)
                                                                 : math_parser::truncate_to_int64(value),
                                               flags);
    case NodeType_t::Float:
        return node_as<IFloat>(node).set_val(value, flags);
    // Written as a negated comparison so that a NaN counts as true, the same answer from_double
    // gives when reading.
    case NodeType_t::Boolean:
        return node_as<IBoolean>(node).set_val(!(value == 0.0), flags);
    // Looks for the nearest entry where set_int looks for the value itself, because a computed
    // double need not hit an entry's number exactly.
    case NodeType_t::Enumeration: {
        auto& enumeration = node_as<IEnumeration>(node);
        return enumeration.set_selected_entry(enumeration.find_nearest_entry(value), flags);
    }
    default:
        break;
    }
    log_error_at(std::source_location::current(), "{}, Set value on a ({}) node_type seems to be futile ...",
                 "set_eval_val", type_number(node));
    return make_error_code(error::not_implemented);
}

// One bound of an Integer or Float node, converted to T.
template <class T, class IntGetter, class FloatGetter>
expected<T> bound_of(INode& node, eval_purpose purpose, std::uint32_t flags, IntGetter int_getter,
                     FloatGetter float_getter)
{
    // Min, max and inc share this body: the purpose tells the visit which question is asked, and
    // the two member pointers select the matching getter. The visit stays open during the getter
    // call, so links followed from there add to the same chain.
    eval_visit visit(node, purpose, flags);
    if (is_refused(visit.result()))
        return std::unexpected(refused(node, visit));
    switch (node.node_type()) {
    case NodeType_t::Integer:
        return convert<T, std::int64_t>((node_as<IInteger>(node).*int_getter)(flags), &from_int<T>);
    case NodeType_t::Float:
        // A Float bound asked for as std::int64_t is rounded in the same way as a value.
        return convert<T, double>((node_as<IFloat>(node).*float_getter)(flags), &from_double<T>);
    default:
        // Answered without a message, unlike a value read, so a caller may ask a node of any type
        // and treat the error as having no bounds.
        return make_unexpected(error::not_implemented);
    }
}

// The bounds come from the asking node, not from the node that owns the set. With the set {1, 2,
// 4, 8}, Min 2 and Max 4, the result is {2, 4}. A bound that cannot be read fails the whole call
// here, whereas the range checks ignore it.
template <class T, class Asking>
expected<std::vector<T>> limit_to_bounds(std::vector<T> values, Asking& asking, std::uint32_t flags)
{
    const auto min = asking.min(flags);
    if (!min)
        return std::unexpected(min.error());
    const auto max = asking.max(flags);
    if (!max)
        return std::unexpected(max.error());
    // The test for being inside is negated as a whole, so a NaN in the value or in a bound removes
    // the value instead of keeping it.
    std::erase_if(values, [&](const T& v) { return !(*min <= v && v <= *max); });
    return values;
}

// The target's valid value set, converted to the asking node's value type.
template <class T>
expected<std::vector<T>> target_set(INode& target, std::uint32_t flags)
{
    // Values are converted one by one and duplicates are kept: a Float set holding 1.2 and 1.4
    // gives an Integer node the value 1 twice.
    std::vector<T> result;
    switch (target.node_type()) {
    case NodeType_t::Integer: {
        auto values = node_as<IInteger>(target).valid_value_set(flags);
        if (!values)
            return std::unexpected(values.error());
        result.reserve(values->size());
        for (auto v : *values)
            result.push_back(from_int<T>(v));
        return result;
    }
    case NodeType_t::Float: {
        auto values = node_as<IFloat>(target).valid_value_set(flags);
        if (!values)
            return std::unexpected(values.error());
        result.reserve(values->size());
        for (auto v : *values)
            result.push_back(from_double<T>(v));
        return result;
    }
    default:
        return make_unexpected(error::not_implemented);
    }
}

// The visit covers the target and remains open while the asking node's own Min and Max are read,
// so links followed for those bounds count as part of the same chain.
template <class T, class Asking>
expected<std::vector<T>> valid_value_set_for(INode& target, Asking& asking, std::uint32_t flags)
{
    eval_visit visit(target, eval_purpose::valid_value_set, flags);
    if (is_refused(visit.result()))
        return std::unexpected(refused(target, visit));
    auto values = target_set<T>(target, flags);
    if (!values)
        return std::unexpected(values.error());
    return limit_to_bounds(std::move(*values), asking, flags);
}

// Lets get_eval_val turn down other types before it opens a visit. The list has to match the cases
// of read_value: a type added there alone would never be reached.
bool has_value(const INode& node)
{
    switch (node.node_type()) {
    case NodeType_t::Integer:
    case NodeType_t::Float:
    case NodeType_t::Boolean:
    case NodeType_t::Enumeration:
        return true;
    default:
        return false;
    }
}

// The node's value in its own kind: an integer, or a double for Float nodes.
expected<tValue> read_value(INode& node, std::uint32_t flags)
{
    switch (node.node_type()) {
    case NodeType_t::Integer:
        return convert<tValue, std::int64_t>(node_as<IInteger>(node).get_val(flags), &from_int<tValue>);
    case NodeType_t::Float:
        return convert<tValue, double>(node_as<IFloat>(node).get_val(flags), &from_double<tValue>);
    case NodeType_t::Boolean: {
        const auto value = node_as<IBoolean>(node).get_val(flags);
        if (!value)
            return std::unexpected(value.error());
        return tValue(bool_as_int(*value));
    }
    // An Enumeration reads as the integer of its current entry, so its name plays no part in
    // formulas or conversions.
    case NodeType_t::Enumeration:
        return convert<tValue, std::int64_t>(node_as<IEnumeration>(node).get_int_val(flags), &from_int<tValue>);
    default:
        // get_eval_val has already turned these types away through has_value.
        return make_unexpected(error::not_implemented);
    }
}

// Converts straight from the kind the value holds. A Float of 0.3 asked for as bool is therefore
// true; a detour through an integer would make it false.
template <class T>
T from_value(tValue value)
{
    return value.is_integer() ? from_int<T>(value.int_value()) : from_double<T>(value.double_value());
}

} // namespace

// The order matters: the type test comes first so that a node without a value opens no visit, the
// visit comes before the read so that a cycle ends here, and the conversion comes last.
template <class T>
expected<T> get_eval_val(INode& node, std::uint32_t flags)
{
    if (!has_value(node)) {
        log_error_at(std::source_location::current(), "{}, Get value on a ({}) node_type seems to be futile ...",
                     get_label<T>(), type_number(node));
        return make_unexpected(error::not_implemented);
    }
    eval_visit visit(node, eval_purpose::value, flags);
    if (is_refused(visit.result()))
        return std::unexpected(refused(node, visit));
    // The remembered result may stem from a read with another T, so it still has to be converted.
    if (visit.result() == eval_visit::outcome::remembered)
        return convert<T, tValue>(visit.remembered(), &from_value<T>);
    const auto value = read_value(node, flags);
    // The whole result is handed over, an error included, and before conversion. A Float of 2.7
    // read first as std::int64_t and then as double thus still gives 2.7 the second time.
    visit.remember(value);
    return convert<T, tValue>(value, &from_value<T>);
}

// The template body is visible in this source file alone, so a caller can link only against the
// types listed here. A further T needs its own line and a look at get_label, from_int and
// from_double.
template expected<tValue> get_eval_val<tValue>(INode&, std::uint32_t);
template expected<std::int64_t> get_eval_val<std::int64_t>(INode&, std::uint32_t);
template expected<std::uint64_t> get_eval_val<std::uint64_t>(INode&, std::uint32_t);
template expected<double> get_eval_val<double>(INode&, std::uint32_t);
template expected<bool> get_eval_val<bool>(INode&, std::uint32_t);

// The visit is a local object, so its destructor forgets remembered values once set_int has
// finished, whichever way it ends.
std::error_code set_eval_val(INode& node, std::int64_t value, std::uint32_t flags)
{
    write_visit visit(node, flags);
    if (is_refused(visit.result()))
        return refused(node, visit);
    return set_int(node, value, flags);
}

// Passes false for rounding, so an Integer target receives the truncated value.
std::error_code set_eval_val(INode& node, double value, std::uint32_t flags)
{
    write_visit visit(node, flags);
    if (is_refused(visit.result()))
        return refused(node, visit);
    return set_double(node, value, false, flags);
}

// The kind held by the value selects the path, even for equal numbers: an integer 3 looks for that
// value in an Enumeration, while a double 3.0 looks for the nearest entry.
std::error_code set_eval_val(INode& node, tValue value, std::uint32_t flags)
{
    write_visit visit(node, flags);
    if (is_refused(visit.result()))
        return refused(node, visit);
    if (value.is_integer())
        return set_int(node, value.int_value(), flags);
    return set_double(node, value.double_value(), true, flags);
}

// A pointer to a virtual member still calls the override of the concrete node, so each node type
// answers with its own limit.
template <class T>
expected<T> get_eval_min(INode& node, std::uint32_t flags)
{
    return bound_of<T>(node, eval_purpose::min, flags, &IInteger::min, &IFloat::min);
}

template <class T>
expected<T> get_eval_max(INode& node, std::uint32_t flags)
{
    return bound_of<T>(node, eval_purpose::max, flags, &IInteger::max, &IFloat::max);
}

// An increment asked for as an integer is rounded too: 0.25 becomes 0, which check_int_range takes
// as no increment.
template <class T>
expected<T> get_eval_inc(INode& node, std::uint32_t flags)
{
    return bound_of<T>(node, eval_purpose::inc, flags, &IInteger::inc, &IFloat::inc);
}

// As with get_eval_val, only these combinations link; inc has no tValue form.
template expected<double> get_eval_min<double>(INode&, std::uint32_t);
template expected<std::int64_t> get_eval_min<std::int64_t>(INode&, std::uint32_t);
template expected<tValue> get_eval_min<tValue>(INode&, std::uint32_t);
template expected<double> get_eval_max<double>(INode&, std::uint32_t);
template expected<std::int64_t> get_eval_max<std::int64_t>(INode&, std::uint32_t);
template expected<tValue> get_eval_max<tValue>(INode&, std::uint32_t);
template expected<double> get_eval_inc<double>(INode&, std::uint32_t);
template expected<std::int64_t> get_eval_inc<std::int64_t>(INode&, std::uint32_t);

// A null pointer answers false, so a link that was never resolved can be passed as it is.
bool has_eval_valid_value_set(INode* node)
{
    if (node == nullptr)
        return false;
    // The question takes no flags from its caller, so the visit is opened with none.
    eval_visit visit(*node, eval_purpose::has_valid_value_set, op_flags::none);
    if (is_refused(visit.result())) {
        // Called for its log message; the error code is dropped because a bool answer has no room
        // for it.
        refused(*node, visit);
        return false;
    }
    switch (node->node_type()) {
    case NodeType_t::Integer:
        return node_as<IInteger>(*node).has_valid_value_set();
    case NodeType_t::Float:
        return node_as<IFloat>(*node).has_valid_value_set();
    default:
        return false;
    }
}

// The asking node's interface decides the value type as well as the limits: an Integer node asking
// a Float target receives rounded values.
expected<std::vector<std::int64_t>> get_eval_valid_value_set(INode& target, IInteger& asking,
                                                             std::uint32_t flags)
{
    return valid_value_set_for<std::int64_t>(target, asking, flags);
}

expected<std::vector<double>> get_eval_valid_value_set(INode& target, IFloat& asking, std::uint32_t flags)
{
    return valid_value_set_for<double>(target, asking, flags);
}

// The first failed test decides the error: the set, then Min, Max and the increment. With Min 3
// and an increment of 4, the value 8 passes and 7 is refused, because 7 % 4 is 3.
std::error_code check_int_range(IInteger& node, std::int64_t value, std::uint32_t flags)
{
    if ((flags & op_flags::skip_range_check) != 0)
        return {};
    // A set that cannot be read is skipped, but one that is read and empty refuses every value.
    if (const auto set = node.valid_value_set(flags);
        set && std::find(set->begin(), set->end(), value) == set->end())
        return make_error_code(error::value_not_in_set);
    if (const auto min = node.min(flags); min && value < *min)
        return make_error_code(error::out_of_range);
    if (const auto max = node.max(flags); max && value > *max)
        return make_error_code(error::out_of_range);
    // Only the value itself counts, not its distance from Min. v % i is zero
    // exactly when v % |i| is, and avoids |INT64_MIN|; -1 divides everything
    // and would overflow with INT64_MIN.
    if (const auto inc = node.inc(flags); inc && *inc != 0 && *inc != -1 && value % *inc != 0)
        return make_error_code(error::not_dividable_by_inc);
    return {};
}

std::error_code check_float_range(IFloat& node, double value, std::uint32_t flags)
{
    // An absolute tolerance, so that a value printed and read back with a
    // few digits still passes at the bounds.
    constexpr double tolerance = 1e-5;
    if ((flags & op_flags::skip_range_check) != 0)
        return {};
    // The tolerance widens both bounds: with Max 10.0, a value of 10.000005 passes and 10.1 is
    // refused. The value is only judged, not moved onto the bound, so the caller goes on with the
    // number it had.
    if (const auto min = node.min(flags); min && value < *min && std::abs(value - *min) >= tolerance)
        return make_error_code(error::out_of_range);
    if (const auto max = node.max(flags); max && value > *max && std::abs(value - *max) >= tolerance)
        return make_error_code(error::out_of_range);
    return {};
}

namespace {

// Common order of the integer and float checks; the caller supplies the range check that fits its
// node and value type.
template <class Node, class T>
std::error_code checked_value_write(const node_base_data& data, Node& node, T value, std::uint32_t flags,
                                    std::error_code (*check_range)(Node&, T, std::uint32_t))
{
    // Access comes first, so a node that may not be written is refused before its limits are read,
    // which could itself follow links.
    if (auto ec = data.check_access(access_kind::write, flags); ec)
        return ec;
    // The cast to unsigned restores the usual form of the code: 0x80000110 is a negative number
    // when held in an int.
    if (auto ec = check_range(node, value, flags); ec) {
        data.log_node(log_warning, "{}. Failed range check for parameter value={}. Err: {}.", value,
                      error_message(static_cast<std::uint32_t>(ec.value())));
        return ec;
    }
    return {};
}

} // namespace

// data and node must belong to the same node, since access is judged by the one and the limits
// come from the other.
std::error_code check_value_write(const node_base_data& data, IInteger& node, std::int64_t value,
                                  std::uint32_t flags)
{
    return checked_value_write(data, node, value, flags, &check_int_range);
}

std::error_code check_value_write(const node_base_data& data, IFloat& node, double value, std::uint32_t flags)
{
    return checked_value_write(data, node, value, flags, &check_float_range);
}

// The text is not handed to the visit to be remembered, so every call asks the node again.
expected<std::string> get_eval_string(IString& node, std::uint32_t flags)
{
    eval_visit visit(node, eval_purpose::text, flags);
    if (is_refused(visit.result()))
        return std::unexpected(refused(node, visit));
    return node.get_val(flags);
}

std::error_code set_eval_string(IString& node, std::string_view value, std::uint32_t flags)
{
    // Remains open while set_val runs, so a String node that passes the text on to another adds
    // one link to the chain and a loop of such nodes ends in a refusal.
    eval_visit visit(node, eval_purpose::text_write, flags);
    if (is_refused(visit.result()))
        return refused(node, visit);
    return node.set_val(value, flags);
}

expected<std::int64_t> get_eval_max_length(IString& node, std::uint32_t flags)
{
    eval_visit visit(node, eval_purpose::max_length, flags);
    if (is_refused(visit.result()))
        return std::unexpected(refused(node, visit));
    return node.max_length(flags);
}

// A link takes precedence over a constant. If both are present and the link names no known node,
// the result is empty; the constant is not used in its place.
link_or_value resolve_link_or_value_from_contents(document_services& document, pugi::xml_node element,
                                                  const char* constant_name, const char* link_name)
{
    const auto link_text = get_child_text(element, link_name);
    const auto constant_text = get_child_text(element, constant_name);
    if (!link_text.empty()) {
        if (!constant_text.empty())
            log_element_error(element, std::source_location::current(),
                              "{}. XML element contains link and constant value nodes.");
        // The value beside a node is a mere filler, so callers have to test the pointer before
        // they look at the number.
        if (INode* node = document.find_node(link_text); node != nullptr)
            return std::pair{node, tValue()};
        log_element_error(element, std::source_location::current(), "{}. Failed to resolve link to '{}'.",
                          quoted_excerpt(link_text));
        return std::nullopt;
    }
    // Neither child is present. This is not logged, which leaves it to the caller to decide
    // whether the pair was required.
    if (constant_text.empty())
        return std::nullopt;
    // The null pointer marks the pair as a constant.
    if (const auto value = math_parser::parse_number(constant_text); value)
        return std::pair{static_cast<INode*>(nullptr), *value};
    log_element_error(element, std::source_location::current(), "{}. Failed to parse '{}' as tValue.",
                      quoted_excerpt(constant_text));
    return std::nullopt;
}

} // namespace GenICam::impl
