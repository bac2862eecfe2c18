/*
 * Turns the formula text of swiss knife and converter elements into compiled formulas and runs
 * them for the node classes. Resolution has to come first: it finds pValue, builds a name lookup,
 * resolves the variables and then compiles. A step that fails is logged and leaves a formula
 * empty, which later calls answer with not_implemented. A converter read passes pValue's value
 * through map_from; a write passes the caller's value through FormulaTo into pValue. Results
 * travel as a tValue or an error and become int64 or double in the outermost call.
 */
#include "genicam_parser/impl/converter_node.h"

#include <cmath>
#include <limits>
#include <source_location>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/math_parser/number_parser.h"

namespace GenICam::impl {
namespace converter {
namespace {

using math_parser::tValue;

// An integer formula gets an integer operand, with doubles rounded; any other formula gets a
// double, so 3 enters as 3.0.
tValue to_kind(tValue value, bool integer_formula)
{
    if (integer_formula)
        return value.is_integer() ? value : tValue(value.as_rounded_int());
    return tValue(value.as_double());
}

// Two integers are compared as int64 because a double holds them exactly only up to 2^53:
// 9007199254740993 and 9007199254740992 would compare equal. A mixed pair falls back to double.
bool less(tValue a, tValue b)
{
    if (a.is_integer() && b.is_integer())
        return a.int_value() < b.int_value();
    return a.as_double() < b.as_double();
}

// The view points into the pugixml tree. A missing Name gives an empty string, not null, so the
// result can be logged as it is.
std::string_view name_of(pugi::xml_node element)
{
    return element.attribute("Name").value();
}

} // namespace

// Keep the order: the lookup must be built before the variables and compile_formula are given it.
// The caller gets no result to test; a failure is logged here and shows up later as
// not_implemented from evaluate.
void swissknife_impl::resolve_converter_references(document_services& document, pugi::xml_node element,
                                                   INode& self)
{
    const std::string_view text = get_child_text(element, "Formula");
    if (text.empty()) {
        log_if_enabled(log_error, std::source_location::current(),
                       "SwissKnife ('{}'). Failed due to missing Formula member.", name_of(element));
        return;
    }
    formula_name_lookup lookup(true);
    build_formula_name_lookup(lookup, document, element, m_variables.integer_formula());
    m_variables.resolve_converter_references(document, element, self, lookup);
    auto compiled = compile_formula(text, lookup);
    if (!compiled) {
        log_if_enabled(log_error, std::source_location::current(), "SwissKnife ('{}'). failed to evaluate '{}'.",
                       name_of(element), quoted_excerpt(text));
        return;
    }
    m_formula = std::move(*compiled);
}

// The last argument of exec_formula is the operand that a converter fills with the value to
// convert. A swiss knife has no such value and passes 0.
expected<tValue> swissknife_impl::evaluate(std::uint32_t flags) const
{
    if (m_formula.empty())
        return make_unexpected(error::not_implemented);
    return m_variables.exec_formula(m_formula, flags, tValue(std::int64_t{0}));
}

// How far this gets decides what works later. Without pValue, reads and writes both fail. With
// pValue but without the text of either formula, both formulas stay empty and only pvalue() and
// pvalue_bound have something to work with.
void converter_impl::resolve_converter_references(document_services& document, pugi::xml_node element,
                                                  INode& self)
{
    m_pvalue = document.find_node(get_child_text(element, "pValue"));
    if (m_pvalue == nullptr) {
        log_if_enabled(log_error, std::source_location::current(),
                       "Converter ('{}'). Failed due to missing pValue element.", name_of(element));
        return;
    }
    // Done before the formulas are checked, so a converter with a missing formula is still
    // registered as a dependent of pValue.
    node_base_data::register_dependent(*m_pvalue, self);
    const std::string_view from = get_child_text(element, "FormulaFrom");
    if (from.empty()) {
        log_if_enabled(log_error, std::source_location::current(),
                       "Converter '{}'. Failed due to empty FormulaFrom expression.", name_of(element));
        return;
    }
    const std::string_view to = get_child_text(element, "FormulaTo");
    if (to.empty()) {
        log_if_enabled(log_error, std::source_location::current(),
                       "Converter '{}'. Failed due to empty FormulaTo expression.", name_of(element));
        return;
    }
    formula_name_lookup lookup(false);
    build_formula_name_lookup(lookup, document, element, m_variables.integer_formula());
    m_variables.resolve_converter_references(document, element, self, lookup);
    // FormulaFrom is compiled and stored first. If FormulaTo then fails to compile, the converter
    // can still be read but not written; if FormulaFrom fails, the loop ends before FormulaTo is
    // tried and neither direction works.
    for (auto [text, formula] : {std::pair{from, &m_formula_from}, std::pair{to, &m_formula_to}}) {
        auto compiled = compile_formula(text, lookup);
        if (!compiled) {
            log_if_enabled(log_error, std::source_location::current(), "Converter ('{}'). failed to evaluate '{}'.",
                           name_of(element), quoted_excerpt(text));
            return;
        }
        *formula = std::move(*compiled);
    }
}

// Takes its operand from the caller instead of reading pValue, which lets read, bound, inc and the
// valid value set share it. The operand is first brought to the formula's kind.
expected<tValue> converter_impl::map_from(tValue value, std::uint32_t flags) const
{
    if (m_pvalue == nullptr || m_formula_from.empty())
        return make_unexpected(error::not_implemented);
    return m_variables.exec_formula(m_formula_from, flags, to_kind(value, m_variables.integer_formula()));
}

expected<tValue> converter_impl::read(std::uint32_t flags) const
{
    // Tested before pValue is read, so that no read is made whose result could not be converted.
    // map_from repeats the test for those who call it directly.
    if (m_pvalue == nullptr || m_formula_from.empty())
        return make_unexpected(error::not_implemented);
    const auto value = get_eval_val<tValue>(*m_pvalue, flags);
    if (!value)
        return value;
    return map_from(*value, flags);
}

// The operand goes in without to_kind: the integer converter passes an int64 to an integer formula
// and the float converter a double to a double formula, so the kinds already agree. With a
// FormulaTo of x*2, writing 5 stores 10 in pValue. If the formula fails, pValue is not written.
std::error_code converter_impl::write(tValue value, std::uint32_t flags) const
{
    if (m_pvalue == nullptr || m_formula_to.empty())
        return make_error_code(error::not_implemented);
    const auto converted = m_variables.exec_formula(m_formula_to, flags, value);
    if (!converted)
        return converted.error();
    return set_eval_val(*m_pvalue, *converted, flags);
}

// The limit is on pValue's own scale; FormulaFrom has not been applied to it.
expected<tValue> converter_impl::pvalue_bound(bool lower, std::uint32_t flags) const
{
    if (m_pvalue == nullptr)
        return make_unexpected(error::not_implemented);
    return lower ? get_eval_min<tValue>(*m_pvalue, flags) : get_eval_max<tValue>(*m_pvalue, flags);
}

expected<tValue> converter_impl::bound(bool lower, Slope_t slope, std::uint32_t flags) const
{
    // With a varying slope the extremes may lie between the ends of pValue's range. For x*x over
    // -3 to 2 the ends give 9 and 4, yet 0 gives 0. The whole range of the type is reported
    // instead, without asking pValue.
    if (slope == Slope_t::Varying) {
        if (m_variables.integer_formula())
            return tValue(lower ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max());
        // lowest() is the most negative double; min() would be the smallest positive normal one.
        return tValue(lower ? std::numeric_limits<double>::lowest() : std::numeric_limits<double>::max());
    }
    // Both ends are mapped whichever bound is asked for, since only their images show which is
    // smaller. An error at either end therefore fails min and max alike.
    const auto low = pvalue_bound(true, flags);
    if (!low)
        return low;
    const auto high = pvalue_bound(false, flags);
    if (!high)
        return high;
    const auto a = map_from(*low, flags);
    if (!a)
        return a;
    const auto b = map_from(*high, flags);
    if (!b)
        return b;
    // Whatever the document claims about the slope, the mapped bounds are
    // ordered: a minimum above the maximum would refuse every value.
    const bool a_first = !less(*b, *a);
    // Example: 10-x over 0 to 4 gives a=10 and b=6, so a_first is false. The lower bound then
    // picks b=6 and the upper one a=10. For a rising formula a_first is true and the picks swap.
    return lower == a_first ? *a : *b;
}

} // namespace converter

namespace {

using math_parser::tValue;

// Rounding comes last, after the formula has run, and an error is passed on unchanged.
expected<std::int64_t> as_int(const expected<tValue>& value)
{
    if (!value)
        return std::unexpected(value.error());
    return value->as_rounded_int();
}

expected<double> as_double(const expected<tValue>& value)
{
    if (!value)
        return std::unexpected(value.error());
    return value->as_double();
}

bool pvalue_has_valid_value_set(INode* pvalue)
{
    return has_eval_valid_value_set(pvalue);
}

// pValue's valid value set mapped through FormulaFrom, in pValue's order;
// values whose mapping fails are left out.
expected<std::vector<tValue>> mapped_valid_values(const converter::converter_impl& converter, std::uint32_t flags)
{
    INode* pvalue = converter.pvalue();
    // The order of the tests matters: null first, then the node type, because node_as<IInteger> is
    // meant only for an Integer node.
    if (pvalue == nullptr || pvalue->node_type() != NodeType_t::Integer ||
        !node_as<IInteger>(*pvalue).has_valid_value_set())
        return make_unexpected(error::not_implemented);
    const auto values = node_as<IInteger>(*pvalue).valid_value_set(flags);
    if (!values)
        return std::unexpected(values.error());
    std::vector<tValue> mapped;
    mapped.reserve(values->size());
    for (const auto value : *values)
        if (const auto result = converter.map_from(tValue(value), flags); result)
            mapped.push_back(*result);
    // May be shorter than pValue's set, or empty. With a falling formula the order turns round: 1,
    // 2, 3 through 10-x gives 9, 8, 7.
    return mapped;
}

} // namespace

int_swissknife_type::int_swissknife_type(document_services& document, pugi::xml_node element)
    : implement_inode_Integer_computed(document, element)
{
}

void int_swissknife_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    // Reports no failure, so the selected nodes are resolved even when the formula could not be
    // compiled.
    m_formula.resolve_converter_references(document, element, inode());
    m_selected.resolve(inode(), document, element);
}

// A caller without write access gets the access error. One who passes the check still gets
// not_implemented, as there is no inverse formula to run.
std::error_code int_swissknife_type::set_val(std::int64_t, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    return make_error_code(error::not_implemented);
}

expected<std::int64_t> int_swissknife_type::get_val(std::uint32_t flags)
{
    return as_int(m_formula.evaluate(flags));
}

// The range of the formula's results is not worked out, so the full int64 range is reported,
// whatever the variables hold.
expected<std::int64_t> int_swissknife_type::min(std::uint32_t)
{
    return std::numeric_limits<std::int64_t>::min();
}

expected<std::int64_t> int_swissknife_type::max(std::uint32_t)
{
    return std::numeric_limits<std::int64_t>::max();
}

float_swissknife_type::float_swissknife_type(document_services& document, pugi::xml_node element)
    : implement_inode_Float_computed(document, element)
{
}

void float_swissknife_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    m_formula.resolve_converter_references(document, element, inode());
}

// Refuses each write, as the integer variant does, with the access error taking precedence.
std::error_code float_swissknife_type::set_val(double, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    return make_error_code(error::not_implemented);
}

expected<double> float_swissknife_type::get_val(std::uint32_t flags)
{
    return as_double(m_formula.evaluate(flags));
}

expected<double> float_swissknife_type::min(std::uint32_t)
{
    return std::numeric_limits<double>::lowest();
}

expected<double> float_swissknife_type::max(std::uint32_t)
{
    return std::numeric_limits<double>::max();
}

int_converter_type::int_converter_type(document_services& document, pugi::xml_node element)
    : implement_inode_Integer_computed(document, element), m_slope(get_element_Slope(element))
{
}

void int_converter_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    m_converter.resolve_converter_references(document, element, inode());
    m_selected.resolve(inode(), document, element);
}

// Puts pValue on the list to be invalidated with this node. The null test covers a converter whose
// pValue did not resolve.
void int_converter_type::collect_extra_invalidated(eval_list& out) const
{
    if (m_converter.pvalue() != nullptr)
        out.push_back(m_converter.pvalue()->get_eval());
}

// The access check runs before FormulaTo, so a refused write neither evaluates the formula nor
// touches pValue.
std::error_code int_converter_type::set_val(std::int64_t value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    return m_converter.write(tValue(value), flags);
}

expected<std::int64_t> int_converter_type::get_val(std::uint32_t flags)
{
    return as_int(m_converter.read(flags));
}

// The bound is rounded only after the two images have been ordered, and it is worked out again on
// each call.
expected<std::int64_t> int_converter_type::min(std::uint32_t flags)
{
    return as_int(m_converter.bound(true, m_slope, flags));
}

expected<std::int64_t> int_converter_type::max(std::uint32_t flags)
{
    return as_int(m_converter.bound(false, m_slope, flags));
}

bool int_converter_type::has_valid_value_set() const
{
    return pvalue_has_valid_value_set(m_converter.pvalue());
}

// Values are rounded one by one and not compared with each other, so two images that round to the
// same integer both appear.
expected<std::vector<std::int64_t>> int_converter_type::valid_value_set(std::uint32_t flags)
{
    const auto mapped = mapped_valid_values(m_converter, flags);
    if (!mapped)
        return std::unexpected(mapped.error());
    std::vector<std::int64_t> values;
    values.reserve(mapped->size());
    for (const auto value : *mapped)
        values.push_back(value.as_rounded_int());
    return values;
}

float_converter_type::float_converter_type(document_services& document, pugi::xml_node element)
    : implement_inode_IFloat(document, element), m_slope(get_element_Slope(element))
{
}

void float_converter_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    m_converter.resolve_converter_references(document, element, inode());
}

void float_converter_type::collect_extra_invalidated(eval_list& out) const
{
    if (m_converter.pvalue() != nullptr)
        out.push_back(m_converter.pvalue()->get_eval());
}

std::error_code float_converter_type::set_val(double value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    return m_converter.write(tValue(value), flags);
}

expected<double> float_converter_type::get_val(std::uint32_t flags)
{
    return as_double(m_converter.read(flags));
}

expected<double> float_converter_type::min(std::uint32_t flags)
{
    return as_double(m_converter.bound(true, m_slope, flags));
}

expected<double> float_converter_type::max(std::uint32_t flags)
{
    return as_double(m_converter.bound(false, m_slope, flags));
}

// Only a converter marked IsLinear has one increment for its whole range; with a curved formula
// the distance between neighbouring values would change along the way. A pValue that gives no
// increment passes its error on.
expected<double> float_converter_type::inc(std::uint32_t flags)
{
    INode* pvalue = m_converter.pvalue();
    if (get_element_IsLinear(element()) != YesNo_t::Yes || pvalue == nullptr)
        return make_unexpected(error::not_implemented);
    const auto step = get_eval_inc<double>(*pvalue, flags);
    if (!step)
        return step;
    // A linear FormulaFrom maps a step of pValue to the distance between
    // the images of the step and of zero.
    const auto image = m_converter.map_from(tValue(*step), flags);
    if (!image)
        return std::unexpected(image.error());
    const auto origin = m_converter.map_from(tValue(0.0), flags);
    if (!origin)
        return std::unexpected(origin.error());
    // The difference cancels a constant offset: with 0.5*x+3 and a step of 2 the images are 4 and
    // 3, so the increment is 1. A falling formula gives a negative difference, hence the absolute
    // value.
    return std::abs(image->as_double() - origin->as_double());
}

bool float_converter_type::has_valid_value_set() const
{
    return pvalue_has_valid_value_set(m_converter.pvalue());
}

expected<std::vector<double>> float_converter_type::valid_value_set(std::uint32_t flags)
{
    const auto mapped = mapped_valid_values(m_converter, flags);
    if (!mapped)
        return std::unexpected(mapped.error());
    std::vector<double> values;
    values.reserve(mapped->size());
    for (const auto value : *mapped)
        values.push_back(value.as_double());
    return values;
}

} // namespace GenICam::impl
