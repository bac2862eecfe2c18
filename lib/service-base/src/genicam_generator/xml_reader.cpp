/*
 * Turns XML text into a pugixml tree and elements of that tree into the generator's node records.
 * parse_xml_document bounds the size and depth of the text; read_node then picks a reader by
 * element name from k_readers, and that reader calls read_xml_as for the matching record type.
 * read_xml_as refuses what the record cannot hold, then fills the common fields, the register
 * fields where the kind has them, and the kind's own fields through a read_fields overload. A
 * missing or unreadable field does not fail the node: it stays empty, keeps its default or becomes
 * 0. The two find functions share walk_children, which looks through nested Group elements.
 */
#include "genicam_generator/xml_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/text_parsers.h"

namespace genicam_gen {

namespace {

// False for an empty node as well, since pugixml gives that the type node_null. Loops over
// siblings rely on this to stop at the end.
bool is_element(pugi::xml_node node, std::string_view name) noexcept
{
    return node.type() == pugi::node_element && name == node.name();
}

// Gives empty text, not null, when the child is missing, and looks at the first child of that
// name. The view points into the document, so it must not outlive the tree.
std::string_view child_text_of(pugi::xml_node element, const char* child) noexcept
{
    return element.child(child).text().get();
}

std::string string_of(pugi::xml_node element, const char* child)
{
    return std::string(child_text_of(element, child));
}

// Keeps document order, and keeps a member whose text is empty as an empty entry.
links list_of(pugi::xml_node element, const char* child)
{
    links out;
    for (auto member : element.children(child))
        out.emplace_back(member.text().get());
    return out;
}

// The parsers' enumerations and ours list the same words in the same order.
template <class To, class From>
std::optional<To> as_ours(std::optional<From> value) noexcept
{
    if (!value)
        return std::nullopt;
    // Converts by number, not by word. Adding or moving a word in one enumeration alone would
    // still compile and silently map to the wrong word.
    return static_cast<To>(static_cast<std::underlying_type_t<From>>(*value));
}

std::optional<yes_no> yes_no_of(std::string_view text) noexcept
{
    return as_ours<yes_no>(GenICam::parse_YesNo(text));
}

std::optional<int_representation> int_representation_of(std::string_view text) noexcept
{
    return as_ours<int_representation>(GenICam::parse_IntRepresentation(text));
}

std::optional<float_representation> float_representation_of(std::string_view text) noexcept
{
    return as_ours<float_representation>(GenICam::parse_FloatRepresentation(text));
}

std::optional<display_notation> display_notation_of(std::string_view text) noexcept
{
    return as_ours<display_notation>(GenICam::parse_DisplayNotation(text));
}

// pugixml's own integer conversion: blanks, sign, "0x" or decimal, clamped
// to the 64-bit range, 0 without digits; it does not consult the locale.
std::int64_t library_integer(pugi::xml_node child) noexcept
{
    return child.text().as_llong(0);
}

bool is_c_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtod's reading (blanks, sign, decimal or "0x" hexadecimal, as much as
// forms a number, 0 without one) without strtod's locale: a consumer that
// sets a comma-decimal locale must not change what a document says.
double library_double(std::string_view text) noexcept
{
    // std::from_chars skips no blanks and accepts no plus sign, so both are taken off by hand
    // before it runs.
    while (!text.empty() && is_c_space(text.front()))
        text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars accepts a minus of its own. Without this test "--5" would lose one minus here, be
    // read as -5 and come out negated as 5; strtod finds no number there.
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return 0.0;
    auto format = std::chars_format::general;
    // The hex format of from_chars expects the digits without their prefix. A bare "0x" fails the
    // size test and is read in the general format, where its leading zero gives 0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        format = std::chars_format::hex;
        text.remove_prefix(2);
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    // from_chars leaves the value unchanged here and does not tell which end of the range was
    // passed, so the sign of the exponent decides: "1e400" becomes infinity, "1e-400" becomes 0.
    if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as strtod does.
        const auto exponent = text.find_first_of(format == std::chars_format::hex ? "pP" : "eE");
        const bool tiny = exponent != std::string_view::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{}) {
        value = 0.0;
    }
    return negative ? -value : value;
}

// X as a constant, else pX as a link, else the field stays as it is.
template <class T, class Convert>
void read_value_or_link(pugi::xml_node element, const char* name, value_or_link<T>& field, Convert convert)
{
    // The presence of the element decides, not its content: a constant with unreadable text takes
    // the fallback of its converter and still hides a link beside it.
    if (auto constant = element.child(name)) {
        field = value_or_link<T>(convert(constant));
        return;
    }
    const std::string link_name = std::string("p") + name;
    if (auto link = element.child(link_name.c_str()))
        field = value_or_link<T>(link_elem{link.text().get()});
}

std::int64_t int64_or_zero(pugi::xml_node child) noexcept
{
    // Text the parser rejects counts as 0, so an element that is present still yields a constant.
    return GenICam::parse_int64(child.text().get()).value_or(0);
}

std::uint64_t uint64_or_zero(pugi::xml_node child) noexcept
{
    return GenICam::parse_uint64(child.text().get()).value_or(0);
}

std::uint64_t hex_or_zero(pugi::xml_node child) noexcept
{
    return GenICam::parse_hex(child.text().get()).value_or(0);
}

double library_double_of(pugi::xml_node child) noexcept
{
    return library_double(child.text().get());
}

// Fills what node kinds and enumeration entries have in common; read_enum_entry calls it too.
// Absent attributes and elements reach the parsers as empty text, so no presence tests are needed.
void read_common(pugi::xml_node element, node_base& node)
{
    node.NameSpace = as_ours<name_space>(GenICam::parse_NameSpace(element.attribute("NameSpace").value()));
    node.MergePriority = as_ours<merge_priority>(GenICam::parse_MergePriority(element.attribute("MergePriority").value()));
    node.ExposeStatic = yes_no_of(element.attribute("ExposeStatic").value());
    // Elements only: a stray text inside Extension has no element name and
    // could not be written back as one.
    for (auto child : element.child("Extension").children())
        if (child.type() == pugi::node_element)
            node.Extension.push_back({child.name(), child.text().get()});
    // A missing element and an empty one both give an empty string, here and in the other fields
    // read with string_of, so the record cannot tell them apart.
    node.ToolTip = string_of(element, "ToolTip");
    node.Description = string_of(element, "Description");
    node.DisplayName = string_of(element, "DisplayName");
    node.Visibility = as_ours<visibility>(GenICam::parse_Visibility(child_text_of(element, "Visibility")));
    node.DocuURL = string_of(element, "DocuURL");
    node.IsDeprecated = yes_no_of(child_text_of(element, "IsDeprecated"));
    node.EventID = GenICam::parse_hex(child_text_of(element, "EventID"));
    node.pIsImplemented = string_of(element, "pIsImplemented");
    node.pIsAvailable = string_of(element, "pIsAvailable");
    node.pIsLocked = string_of(element, "pIsLocked");
    node.pBlockPolling = string_of(element, "pBlockPolling");
    node.ImposedAccessMode =
        as_ours<access_mode>(GenICam::parse_AccessMode(child_text_of(element, "ImposedAccessMode")));
    node.pError = list_of(element, "pError");
    node.pAlias = string_of(element, "pAlias");
    node.pCastAlias = string_of(element, "pCastAlias");
}

void read_register(pugi::xml_node element, register_base& node)
{
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    // An Address that does not parse is dropped instead of stored as 0, which would pass for a
    // real address. An empty list has a meaning of its own: register_space::place takes it as a
    // request for the next free address.
    for (auto address : element.children("Address"))
        if (auto value = GenICam::parse_int64(address.text().get()))
            node.Address.push_back(*value);
    node.pAddress = list_of(element, "pAddress");
    // Neither Offset nor pOffset is required or preferred; whatever is there is kept, so that both
    // can be written back.
    for (auto index : element.children("pIndex"))
        node.pIndex.push_back({index.text().get(), GenICam::parse_int64(index.attribute("Offset").value()),
                               index.attribute("pOffset").value()});
    read_value_or_link(element, "Length", node.Length, uint64_or_zero);
    // When the parser yields no mode, the record keeps the mode it was constructed with.
    if (auto mode = as_ours<access_mode>(GenICam::parse_AccessMode(child_text_of(element, "AccessMode"))))
        node.AccessMode = *mode;
    node.pPort = string_of(element, "pPort");
    node.Cachable = as_ours<cachable>(GenICam::parse_Cachable(child_text_of(element, "Cachable")));
    node.PollingTime = GenICam::parse_uint64(child_text_of(element, "PollingTime"));
    node.pInvalidator = list_of(element, "pInvalidator");
}

// Leaves the field at the record's default when the element is missing or its word is not
// recognised.
void read_endianess(pugi::xml_node element, endianess& field)
{
    if (auto value = as_ours<endianess>(GenICam::parse_Endianess(child_text_of(element, "Endianess"))))
        field = *value;
}

// The caller's parser sets the number type of the constants: parse_int64 for the two integer
// formula kinds, parse_double for the other two. A Constant that does not parse is left out,
// whereas variables and expressions are kept with whatever text they hold. Each list stays in
// document order.
template <class T, class Parse>
void read_formula_lists(pugi::xml_node element, std::vector<formula_variable>& variables,
                        std::vector<formula_constant<T>>& constants, std::vector<formula_expression>& expressions,
                        Parse parse)
{
    for (auto variable : element.children("pVariable"))
        variables.push_back({variable.attribute("Name").value(), variable.text().get()});
    for (auto constant : element.children("Constant"))
        if (auto value = parse(constant.text().get()))
            constants.push_back({constant.attribute("Name").value(), *value});
    for (auto expression : element.children("Expression"))
        expressions.push_back({expression.attribute("Name").value(), expression.text().get()});
}

// The element after `from` in the given direction, passing over text and
// other non-element nodes.
pugi::xml_node sibling_element(pugi::xml_node from, bool forward)
{
    auto node = forward ? from.next_sibling() : from.previous_sibling();
    // An empty node ends the loop too, so past the first or last sibling the result is empty and
    // is_element answers false for it.
    while (node && node.type() != pugi::node_element)
        node = forward ? node.next_sibling() : node.previous_sibling();
    return node;
}

void read_fields(pugi::xml_node element, Port& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    read_value_or_link(element, "ChunkID", node.ChunkID, hex_or_zero);
    node.CacheChunkData = yes_no_of(child_text_of(element, "CacheChunkData"));
}

void read_fields(pugi::xml_node element, IntReg& node)
{
    node.Sign = as_ours<sign>(GenICam::parse_Sign(child_text_of(element, "Sign")));
    read_endianess(element, node.Endianess);
    node.Unit = string_of(element, "Unit");
    node.Representation = int_representation_of(child_text_of(element, "Representation"));
    node.pSelected = list_of(element, "pSelected");
}

void read_fields(pugi::xml_node element, FloatReg& node)
{
    read_endianess(element, node.Endianess);
    node.Unit = string_of(element, "Unit");
    node.Representation = float_representation_of(child_text_of(element, "Representation"));
    node.DisplayNotation = display_notation_of(child_text_of(element, "DisplayNotation"));
    node.DisplayPrecision = GenICam::parse_int64(child_text_of(element, "DisplayPrecision"));
}

// These kinds have nothing beyond the common and register fields. The empty overloads are still
// needed, because read_xml_as calls read_fields for whichever kind it reads.
void read_fields(pugi::xml_node, StringReg&) {}
void read_fields(pugi::xml_node, Register&) {}

void read_fields(pugi::xml_node element, MaskedIntReg& node)
{
    // Bit wins over LSB and MSB. Without it, LSB 4 with MSB 7 gives the range {4, 7}, LSB 4 alone
    // gives the single bit 4, MSB 7 alone gives the range {0, 7}, and none of the three gives bit
    // 0. The two ends are stored as written, without being put in order.
    if (auto bit = GenICam::parse_uint64(child_text_of(element, "Bit"))) {
        node.Bits = single_bit{*bit};
    } else {
        const std::uint64_t lsb = GenICam::parse_uint64(child_text_of(element, "LSB")).value_or(0);
        if (auto msb = GenICam::parse_uint64(child_text_of(element, "MSB")))
            node.Bits = bit_range{lsb, *msb};
        else
            node.Bits = single_bit{lsb};
    }
    node.Sign = as_ours<sign>(GenICam::parse_Sign(child_text_of(element, "Sign")));
    read_endianess(element, node.Endianess);
    node.Unit = string_of(element, "Unit");
    node.Representation = int_representation_of(child_text_of(element, "Representation"));
    node.pSelected = list_of(element, "pSelected");
}

void read_fields(pugi::xml_node element, Boolean& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    // The constant is read as a number and then by truth, so "2" is true as well. OnValue and
    // OffValue take no part in this.
    read_value_or_link(element, "Value", node.Value, [](pugi::xml_node c) { return library_integer(c) != 0; });
    node.OnValue = GenICam::parse_int64(child_text_of(element, "OnValue"));
    node.OffValue = GenICam::parse_int64(child_text_of(element, "OffValue"));
    node.pSelected = list_of(element, "pSelected");
}

void read_fields(pugi::xml_node element, String& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    read_value_or_link(element, "Value", node.Value, [](pugi::xml_node c) { return std::string(c.text().get()); });
}

void read_fields(pugi::xml_node element, Command& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    read_value_or_link(element, "Value", node.Value, library_integer);
    read_value_or_link(element, "CommandValue", node.CommandValue, library_integer);
    node.PollingTime = GenICam::parse_uint64(child_text_of(element, "PollingTime"));
}

// Reads a constant, or a pValue link together with the pValueCopy elements directly around it.
// Whether a copy stands before or after the pValue is kept, in two separate lists. A constant ends
// the reading early and leaves both lists untouched.
void read_integer_value(pugi::xml_node element, Integer& node)
{
    if (auto constant = element.child("Value")) {
        node.Value = int64_or_zero(constant);
        return;
    }
    auto link = element.child("pValue");
    if (!link)
        return;
    // Collects the unbroken run of copies in front of the link; another kind of element in between
    // ends it, while text and comments do not.
    for (auto copy = sibling_element(link, false); is_element(copy, "pValueCopy"); copy = sibling_element(copy, false))
        node.pValueCopyBefore.emplace_back(copy.text().get());
    // The walk went backwards from the link. For the copies A, B in front of pValue it collected
    // B, A, and the reversal restores document order.
    std::reverse(node.pValueCopyBefore.begin(), node.pValueCopyBefore.end());
    node.Value = link_elem{link.text().get()};
    for (auto copy = sibling_element(link, true); is_element(copy, "pValueCopy"); copy = sibling_element(copy, true))
        node.pValueCopyAfter.emplace_back(copy.text().get());
}

void read_fields(pugi::xml_node element, Integer& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    read_integer_value(element, node);
    // The limits use pugixml's conversion, which clamps a number outside the 64-bit range, while
    // Value above goes through the GenICam parser and becomes 0 when that rejects the text.
    read_value_or_link(element, "Min", node.Min, library_integer);
    read_value_or_link(element, "Max", node.Max, library_integer);
    read_value_or_link(element, "Inc", node.Inc, library_integer);
    node.Unit = string_of(element, "Unit");
    node.Representation = int_representation_of(child_text_of(element, "Representation"));
    node.ValidValueSet = GenICam::parse_int64_list(child_text_of(element, "ValidValueSet"));
    node.pSelected = list_of(element, "pSelected");
}

void read_fields(pugi::xml_node element, Float& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    // These take the longest leading part that forms a number, so "1.5 mm" reads as 1.5, with a
    // point as the decimal sign under whatever locale is set.
    read_value_or_link(element, "Value", node.Value, library_double_of);
    read_value_or_link(element, "Min", node.Min, library_double_of);
    read_value_or_link(element, "Max", node.Max, library_double_of);
    read_value_or_link(element, "Inc", node.Inc, library_double_of);
    node.Unit = string_of(element, "Unit");
    node.Representation = float_representation_of(child_text_of(element, "Representation"));
    node.DisplayNotation = display_notation_of(child_text_of(element, "DisplayNotation"));
    node.DisplayPrecision = GenICam::parse_int64(child_text_of(element, "DisplayPrecision"));
}

EnumEntry read_enum_entry(pugi::xml_node element)
{
    EnumEntry entry(element.attribute("Name").value());
    read_common(element, entry);
    entry.pInvalidator = list_of(element, "pInvalidator");
    // Both numbers keep the record's default when their element is missing; an element without
    // digits gives 0 instead.
    if (auto value = element.child("Value"))
        entry.Value = library_integer(value);
    if (auto numeric = element.child("NumericValue"))
        entry.NumericValue = library_double_of(numeric);
    entry.Symbolic = string_of(element, "Symbolic");
    entry.IsSelfClearing = yes_no_of(child_text_of(element, "IsSelfClearing"));
    return entry;
}

// Entries inside Group elements of the Enumeration are read too (in
// document order), so that a document read, changed and written back keeps
// them; the rewritten Enumeration lists them without the Groups.
void read_enum_entries(pugi::xml_node element, std::vector<EnumEntry>& entries)
{
    // Holds, for each Group being visited, the node to continue with after it. For a Group with A
    // and B followed by C, C is pushed, A and B are read, and the empty node after B brings C
    // back.
    std::vector<pugi::xml_node> resume;
    auto node = element.first_child();
    while (node || !resume.empty()) {
        if (!node) {
            node = resume.back();
            resume.pop_back();
            continue;
        }
        if (is_element(node, "Group")) {
            // This may be an empty node when the Group is the last child; the loop then simply
            // pops the next one, or ends.
            resume.push_back(node.next_sibling());
            node = node.first_child();
            continue;
        }
        // Other children, such as Value or pSelected, are passed over here and read by the caller.
        if (is_element(node, "EnumEntry"))
            entries.push_back(read_enum_entry(node));
        node = node.next_sibling();
    }
}

void read_fields(pugi::xml_node element, Enumeration& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    read_enum_entries(element, node.entries);
    read_value_or_link(element, "Value", node.Value, library_integer);
    node.pSelected = list_of(element, "pSelected");
    node.PollingTime = GenICam::parse_uint64(child_text_of(element, "PollingTime"));
}

void read_fields(pugi::xml_node element, Category& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.pFeature = list_of(element, "pFeature");
}

void read_fields(pugi::xml_node element, IntConverter& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    read_formula_lists(element, node.pVariable, node.Constant, node.Expression, GenICam::parse_int64);
    node.FormulaTo = string_of(element, "FormulaTo");
    node.FormulaFrom = string_of(element, "FormulaFrom");
    node.pValue = string_of(element, "pValue");
    node.Unit = string_of(element, "Unit");
    node.Representation = int_representation_of(child_text_of(element, "Representation"));
    node.Slope = as_ours<slope>(GenICam::parse_Slope(child_text_of(element, "Slope")));
}

// DisplayNotation, DisplayPrecision and IsLinear are read as well, so that
// rewriting a camera's node keeps them.
void read_fields(pugi::xml_node element, Converter& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    read_formula_lists(element, node.pVariable, node.Constant, node.Expression, GenICam::parse_double);
    node.FormulaTo = string_of(element, "FormulaTo");
    node.FormulaFrom = string_of(element, "FormulaFrom");
    node.pValue = string_of(element, "pValue");
    node.Unit = string_of(element, "Unit");
    node.Representation = float_representation_of(child_text_of(element, "Representation"));
    node.DisplayNotation = display_notation_of(child_text_of(element, "DisplayNotation"));
    node.DisplayPrecision = GenICam::parse_int64(child_text_of(element, "DisplayPrecision"));
    node.Slope = as_ours<slope>(GenICam::parse_Slope(child_text_of(element, "Slope")));
    node.IsLinear = yes_no_of(child_text_of(element, "IsLinear"));
}

void read_fields(pugi::xml_node element, IntSwissKnife& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    read_formula_lists(element, node.pVariable, node.Constant, node.Expression, GenICam::parse_int64);
    node.Formula = string_of(element, "Formula");
    node.Unit = string_of(element, "Unit");
    node.Representation = int_representation_of(child_text_of(element, "Representation"));
}

void read_fields(pugi::xml_node element, SwissKnife& node)
{
    node.pInvalidator = list_of(element, "pInvalidator");
    node.Streamable = yes_no_of(child_text_of(element, "Streamable"));
    read_formula_lists(element, node.pVariable, node.Constant, node.Expression, GenICam::parse_double);
    node.Formula = string_of(element, "Formula");
    node.Unit = string_of(element, "Unit");
    node.Representation = float_representation_of(child_text_of(element, "Representation"));
    node.DisplayNotation = display_notation_of(child_text_of(element, "DisplayNotation"));
    node.DisplayPrecision = GenICam::parse_int64(child_text_of(element, "DisplayPrecision"));
}

// The records cannot hold an indexed value or a Float's value copies.
template <class K>
bool is_refused(pugi::xml_node element) noexcept
{
    // Judged by the text, so an empty pIndex or pValueCopy element refuses nothing. The copies of
    // an Integer are accepted, because read_integer_value has lists for them.
    if constexpr (std::is_same_v<K, Float>)
        return !child_text_of(element, "pValueCopy").empty() || !child_text_of(element, "pIndex").empty();
    else if constexpr (std::is_same_v<K, Integer>)
        return !child_text_of(element, "pIndex").empty();
    else
        return false;
}

template <std::size_t I>
std::optional<node_variant> read_as_variant(pugi::xml_node element)
{
    auto record = read_xml_as<std::variant_alternative_t<I, node_variant>>(element);
    if (!record)
        return std::nullopt;
    return node_variant(std::in_place_index<I>, std::move(*record));
}

using variant_reader = std::optional<node_variant> (*)(pugi::xml_node);

constexpr auto k_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<variant_reader, sizeof...(I)>{&read_as_variant<I>...};
}(std::make_index_sequence<node_kind_count>{});

// A RegisterDescription as the first element child is where a search starts;
// a declaration or comment in front of it (documents parsed with those
// options) does not hide it.
pugi::xml_node search_start(pugi::xml_node node)
{
    auto first = node.first_child();
    while (first && first.type() != pugi::node_element)
        first = first.next_sibling();
    // Falling back to the node itself lets a caller pass the document or the RegisterDescription
    // element and get the same search.
    return is_element(first, "RegisterDescription") ? first : node;
}

// Depth-first walk over the children, descending into Group elements where
// the walk reaches them. An explicit stack: a camera's document decides
// the nesting depth.
template <class Match>
pugi::xml_node walk_children(pugi::xml_node start, bool step_into_register_description, Match match)
{
    // Works as in read_enum_entries: entering a Group pushes its next sibling, and running out of
    // siblings pops the latest one. Matches are therefore found in document order, whatever the
    // nesting.
    std::vector<pugi::xml_node> resume;
    auto node = (step_into_register_description ? search_start(start) : start).first_child();
    while (node || !resume.empty()) {
        if (!node) {
            node = resume.back();
            resume.pop_back();
            continue;
        }
        if (node.type() == pugi::node_element) {
            // A Group is entered but not offered to the match, so it cannot be found by its own
            // name. Other elements are offered but not entered, which keeps an EnumEntry inside an
            // Enumeration out of the search.
            if (is_element(node, "Group")) {
                resume.push_back(node.next_sibling());
                node = (step_into_register_description ? search_start(node) : node).first_child();
                continue;
            }
            if (match(node))
                return node;
        }
        node = node.next_sibling();
    }
    return {};
}

} // namespace

// Counts element levels below the given node and stops at the first one past the limit: with a
// limit of 2, a chain of two nested elements passes and a third gives true. It goes back up
// through parent links instead of recursing or keeping a stack, so a deep document costs no extra
// memory and nothing here can throw.
bool nested_deeper_than(pugi::xml_node node, std::size_t limit) noexcept
{
    const pugi::xml_node top = node;
    std::size_t depth = 0;
    for (;;) {
        auto child = node.first_child();
        while (child && child.type() != pugi::node_element)
            child = child.next_sibling();
        if (child) {
            if (++depth > limit)
                return true;
            node = child;
            continue;
        }
        // Up until an element sibling follows, or back at the top.
        for (;;) {
            // This test has to come before the sibling search; otherwise the walk would leave the
            // subtree for the siblings of the start node. It also ends the walk for a node without
            // element children.
            if (node == top)
                return false;
            auto next = node.next_sibling();
            while (next && next.type() != pugi::node_element)
                next = next.next_sibling();
            if (next) {
                // A sibling lies on the same level, so the depth stays; it changes only together
                // with a step to a child or a parent.
                node = next;
                break;
            }
            node = node.parent();
            --depth;
        }
    }
}

// Reports failure by error code: value_too_large for the size, not_enough_memory, invalid_document
// for malformed XML, and too_many_links for excessive nesting. On success the caller owns the
// tree, and any xml_node taken from it is valid only while that document lives.
std::expected<std::unique_ptr<pugi::xml_document>, std::error_code> parse_xml_document(std::string_view text)
{
    // Tested first, before load_buffer spends memory on a copy of the text. Thanks to that copy
    // the caller's buffer may go away after the call.
    if (text.size() > max_document_bytes)
        return std::unexpected(std::make_error_code(std::errc::value_too_large));
    try {
        auto document = std::make_unique<pugi::xml_document>();
        const auto result = document->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
        // Has to precede the general test: running out of memory also makes the result false and
        // would be reported as an invalid document.
        if (result.status == pugi::status_out_of_memory)
            return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        if (!result)
            return std::unexpected(GenICam::make_error_code(GenICam::error::invalid_document));
        // The depth can be counted only on the finished tree, hence after the parse.
        if (nested_deeper_than(*document, max_document_depth))
            return std::unexpected(std::make_error_code(std::errc::too_many_links));
        return document;
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

// The element's name is not compared with K, so whoever names K must already know the kind;
// read_node derives it from the name. Yields nothing for an empty node or a refused element, and
// otherwise always a record, with an empty name if the Name attribute is missing.
template <node_kind K>
std::optional<K> read_xml_as(pugi::xml_node element)
{
    if (!element || is_refused<K>(element))
        return std::nullopt;
    K node(std::string(element.attribute("Name").value()));
    read_common(element, node);
    // Decided at compile time, since read_register needs a register_base, which the other kinds do
    // not offer.
    if constexpr (register_kind<K>)
        read_register(element, node);
    read_fields(element, node);
    return node;
}

// The template's body is in this source file, so callers elsewhere link against these
// instantiations. A new node kind needs a line here and a read_fields overload above.
template std::optional<Port> read_xml_as<Port>(pugi::xml_node);
template std::optional<IntReg> read_xml_as<IntReg>(pugi::xml_node);
template std::optional<FloatReg> read_xml_as<FloatReg>(pugi::xml_node);
template std::optional<StringReg> read_xml_as<StringReg>(pugi::xml_node);
template std::optional<MaskedIntReg> read_xml_as<MaskedIntReg>(pugi::xml_node);
template std::optional<Register> read_xml_as<Register>(pugi::xml_node);
template std::optional<Boolean> read_xml_as<Boolean>(pugi::xml_node);
template std::optional<String> read_xml_as<String>(pugi::xml_node);
template std::optional<Command> read_xml_as<Command>(pugi::xml_node);
template std::optional<Integer> read_xml_as<Integer>(pugi::xml_node);
template std::optional<Float> read_xml_as<Float>(pugi::xml_node);
template std::optional<Enumeration> read_xml_as<Enumeration>(pugi::xml_node);
template std::optional<Category> read_xml_as<Category>(pugi::xml_node);
template std::optional<IntConverter> read_xml_as<IntConverter>(pugi::xml_node);
template std::optional<Converter> read_xml_as<Converter>(pugi::xml_node);
template std::optional<IntSwissKnife> read_xml_as<IntSwissKnife>(pugi::xml_node);
template std::optional<SwissKnife> read_xml_as<SwissKnife>(pugi::xml_node);

// Gives nothing in three cases that the caller cannot tell apart: the node is not an element, its
// name is no known kind, or the record could not hold its content.
std::optional<node_variant> read_node(pugi::xml_node element)
{
    if (element.type() != pugi::node_element)
        return std::nullopt;
    const auto index = kind_index_of(element.name());
    if (!index)
        return std::nullopt;
    return k_readers[*index](element);
}

// Returns the first match in document order, or an empty node. An element without a Name attribute
// compares as an empty name, so searching for an empty name finds the first such element.
pugi::xml_node find_xml_node_by_name(pugi::xml_node node, std::string_view name)
{
    return walk_children(node, true,
                         [&](pugi::xml_node element) { return name == element.attribute("Name").value(); });
}

// Both the element name and the Name attribute have to match. Unlike the search by name alone,
// this one does not step into a RegisterDescription, so root must be the element whose children,
// direct or within Groups, are to be searched.
pugi::xml_node find_xml_element(pugi::xml_node root, std::string_view element_name, std::string_view name)
{
    return walk_children(root, false, [&](pugi::xml_node element) {
        return element_name == element.name() && name == element.attribute("Name").value();
    });
}

} // namespace genicam_gen
