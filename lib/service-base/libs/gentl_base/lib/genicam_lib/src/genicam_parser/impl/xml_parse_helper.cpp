/*
 * Turns one child of a pugixml element into a typed schema value. Most typed getters go through
 * read_child, which fetches the child's text, runs the given parser over it and logs a text the
 * parser refuses; the getter then substitutes its default or hands back the empty optional. Texts
 * are views into the loaded document, so a returned view must not outlive it. Nothing is stored
 * between calls.
 */
#include "genicam_parser/impl/xml_parse_helper.h"

#include <source_location>

#include "genicam_parser/log_sink.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

// Parses the child's text; an unparsable text is logged with the given
// message and the reader falls back like an absent child.
template <class T, class Parser>
std::optional<T> read_child(pugi::xml_node element, const char* child, Parser parse,
                            fmt::format_string<std::string, const std::string_view&> message,
                            std::source_location location)
{
    const auto text = get_child_text(element, child);
    // An absent child and an empty one both arrive here as an empty text, so neither is logged nor
    // reaches the parser.
    if (text.empty())
        return std::nullopt;
    auto value = parse(text);
    // Named and const so that its type matches the second argument type fixed in the message's
    // format string type.
    const std::string_view excerpt = quoted_excerpt(text);
    // The level is tested first because describe_xml_node builds a string; with the level off, a
    // bad text costs only the parse.
    if (!value && is_log_enabled(log_error))
        log_message(log_error, fmt::format(message, describe_xml_node(element), excerpt), location);
    return value;
}

} // namespace

std::string_view get_node_text(pugi::xml_node element) noexcept
{
    return element.text().get();
}

std::string_view get_attribute_text(pugi::xml_node element, const char* attribute) noexcept
{
    return element.attribute(attribute).value();
}

// Reads only the first child of that name and ignores later duplicates. A missing child is a null
// handle, on which pugixml still yields an empty string, never a null pointer.
std::string_view get_child_text(pugi::xml_node element, const char* child) noexcept
{
    return element.child(child).text().get();
}

std::size_t count_children_named(pugi::xml_node element, const char* name) noexcept
{
    std::size_t count = 0;
    for ([[maybe_unused]] auto child : element.children(name))
        ++count;
    return count;
}

// Counts nodes of every kind, text included: an element holding the text 1 and one child element
// gives 2.
std::size_t count_children(pugi::xml_node element) noexcept
{
    std::size_t count = 0;
    for ([[maybe_unused]] auto child : element.children())
        ++count;
    return count;
}

// Both parts are cut to 256 bytes, so the result has at most 517: 2 * 256 and the 5 fixed
// characters. Without a Name attribute the quotes stay empty.
std::string describe_xml_node(pugi::xml_node element)
{
    return fmt::format("{} ('{}')", quoted_excerpt(element.name()), quoted_excerpt(element.attribute("Name").value()));
}

// Bypasses read_child, so this function logs nothing for a bad text and can stay noexcept.
std::optional<std::uint64_t> get_element_PollingTime(pugi::xml_node element) noexcept
{
    return parse_uint64(get_child_text(element, "PollingTime"));
}

std::string_view get_element_Unit(pugi::xml_node element) noexcept
{
    return get_child_text(element, "Unit");
}

// An unparsable text ends as RW just like an absent one; only the log line tells them apart. The
// source location is taken here, not in read_child, so that the log names this getter.
Access_t get_element_AccessMode(pugi::xml_node element)
{
    return read_child<Access_t>(element, "AccessMode", parse_AccessMode,
                                "{}. Invalid contents of 'AccessMode' node '{}'.",
                                std::source_location::current())
        .value_or(Access_t::RW);
}

Access_t get_element_ImposedAccessMode(pugi::xml_node element)
{
    return read_child<Access_t>(element, "ImposedAccessMode", parse_AccessMode,
                                "{}. Invalid contents of 'ImposedAccessMode' node '{}'.",
                                std::source_location::current())
        .value_or(Access_t::RW);
}

// Applies no default: the caller gets the same empty optional for an absent child and an
// unparsable one.
std::optional<CachingMode_t> get_element_Cachable(pugi::xml_node element)
{
    return read_child<CachingMode_t>(element, "Cachable", parse_Cachable,
                                     "{}. Invalid contents of 'Cachable' node '{}'.",
                                     std::source_location::current());
}

std::optional<Sign_t> get_element_Sign(pugi::xml_node element)
{
    return read_child<Sign_t>(element, "Sign", parse_Sign, "{}. Invalid contents of 'Sign' node '{}'.",
                              std::source_location::current());
}

Endianess_t get_element_Endianess(pugi::xml_node element)
{
    return read_child<Endianess_t>(element, "Endianess", parse_Endianess,
                                   "{}. Invalid contents of 'Endianess' node '{}'.",
                                   std::source_location::current())
        .value_or(Endianess_t::BigEndian);
}

YesNo_t get_element_IsLinear(pugi::xml_node element)
{
    return read_child<YesNo_t>(element, "IsLinear", parse_YesNo,
                               "{}. Invalid contents of 'IsLinear' node '{}'.",
                               std::source_location::current())
        .value_or(YesNo_t::No);
}

DisplayNotation_t get_element_DisplayNotation(pugi::xml_node element)
{
    return read_child<DisplayNotation_t>(element, "DisplayNotation", parse_DisplayNotation,
                                         "{}. Invalid contents '{}' of 'DisplayNotation' xml node.",
                                         std::source_location::current())
        .value_or(DisplayNotation_t::Automatic);
}

std::int64_t get_element_DisplayPrecision(pugi::xml_node element)
{
    const auto value = read_child<std::int64_t>(element, "DisplayPrecision", parse_int64,
                                                "{}. Invalid contents '{}' of 'DisplayPrecision' xml node.",
                                                std::source_location::current())
                           .value_or(6);
    // Keeps the low 32 bits and sign-extends them: 4294967302 (2^32 + 6) becomes 6 and 4294967295
    // becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

Slope_t get_element_Slope(pugi::xml_node element)
{
    return read_child<Slope_t>(element, "Slope", parse_Slope, "{}. Invalid contents '{}' of 'Slope' xml node.",
                               std::source_location::current())
        .value_or(Slope_t::Automatic);
}

// Reads the Representation child, the same one get_element_FloatRepresentation reads with another
// parser, so the caller picks the getter by the kind of node.
IntRepresentation_t get_element_IntRepresentation(pugi::xml_node element)
{
    return read_child<IntRepresentation_t>(element, "Representation", parse_IntRepresentation,
                                           "{}. Invalid contents '{}' of 'IntRepresentation' xml node.).",
                                           std::source_location::current())
        .value_or(IntRepresentation_t::PureNumber);
}

FloatRepresentation_t get_element_FloatRepresentation(pugi::xml_node element)
{
    return read_child<FloatRepresentation_t>(element, "Representation", parse_FloatRepresentation,
                                             "{}. Invalid contents '{}' of 'FloatRepresentation' xml node.",
                                             std::source_location::current())
        .value_or(FloatRepresentation_t::PureNumber);
}

} // namespace GenICam::impl
