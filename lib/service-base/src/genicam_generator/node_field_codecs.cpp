/*
 * Turns single fields of node records into child elements or attributes of a pugixml element and
 * back. Each codec pairs a read with a write, and most codecs for fields that hold a constant or a
 * link share read_either and write_either, differing in how the constant is parsed and formatted.
 * Enumerations cross to the schema's own by number, guarded by compile-time checks. The writes
 * append and do not look for an element already there, so the order of calls becomes the order in
 * the document.
 */
#include "genicam_generator/node_field_codecs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "genicam_parser/schema_words.h"
#include "genicam_parser/text_parsers.h"

namespace genicam_gen::codec {

namespace {

// Each enumeration of ours and the schema enumeration of the node-map
// library that it mirrors; the words of both come from schema_words.h.
template <class E>
struct schema_enum_of;
// The primary template has no definition, so an enumeration without a specialization here fails to
// compile in parse_word and word_of instead of matching the wrong words.
template <>
struct schema_enum_of<yes_no> {
    using type = GenICam::YesNo_t;
};
template <>
struct schema_enum_of<name_space> {
    using type = GenICam::NameSpace_t;
};
template <>
struct schema_enum_of<merge_priority> {
    using type = GenICam::MergePriority_t;
};
template <>
struct schema_enum_of<visibility> {
    using type = GenICam::Visibility_t;
};
template <>
struct schema_enum_of<access_mode> {
    using type = GenICam::Access_t;
};
template <>
struct schema_enum_of<cachable> {
    using type = GenICam::CachingMode_t;
};
template <>
struct schema_enum_of<sign> {
    using type = GenICam::Sign_t;
};
template <>
struct schema_enum_of<endianess> {
    using type = GenICam::Endianess_t;
};
template <>
struct schema_enum_of<int_representation> {
    using type = GenICam::IntRepresentation_t;
};
template <>
struct schema_enum_of<float_representation> {
    using type = GenICam::FloatRepresentation_t;
};
template <>
struct schema_enum_of<display_notation> {
    using type = GenICam::DisplayNotation_t;
};
template <>
struct schema_enum_of<slope> {
    using type = GenICam::Slope_t;
};

template <class E>
using schema_enum_t = typename schema_enum_of<E>::type;

// Our values cross to the library's enumerations by number alone; each pair
// is checked here, so a value added or moved on one side stops the build.
template <class A, class B>
constexpr bool same_value(A ours, B theirs) noexcept
{
    return static_cast<long long>(std::to_underlying(ours)) == static_cast<long long>(std::to_underlying(theirs));
}

// Counts the words in the schema's list. The pairwise checks cannot notice a value that exists on
// the library's side alone; comparing this count with the number of pairs does, once the list has
// a word for it.
template <class E>
constexpr std::size_t word_count = GenICam::schema_words<schema_enum_t<E>>::words.size();

using GenICam::Access_t, GenICam::CachingMode_t, GenICam::DisplayNotation_t, GenICam::Endianess_t,
    GenICam::FloatRepresentation_t, GenICam::IntRepresentation_t, GenICam::MergePriority_t, GenICam::NameSpace_t,
    GenICam::Sign_t, GenICam::Slope_t, GenICam::Visibility_t, GenICam::YesNo_t;

// When an enumeration gains a value, add its pair to the assertion and raise the count with it;
// parse_word and word_of cast without a check and rest on these lines.
static_assert(same_value(yes_no::Yes, YesNo_t::Yes) && same_value(yes_no::No, YesNo_t::No) &&
              word_count<yes_no> == 2);
static_assert(same_value(name_space::Custom, NameSpace_t::Custom) &&
              same_value(name_space::Standard, NameSpace_t::Standard) && word_count<name_space> == 2);
static_assert(same_value(merge_priority::minus_one, MergePriority_t::Minus1) &&
              same_value(merge_priority::zero, MergePriority_t::Zero) &&
              same_value(merge_priority::plus_one, MergePriority_t::Plus1) && word_count<merge_priority> == 3);
static_assert(same_value(visibility::Beginner, Visibility_t::Beginner) &&
              same_value(visibility::Expert, Visibility_t::Expert) && same_value(visibility::Guru, Visibility_t::Guru) &&
              same_value(visibility::Invisible, Visibility_t::Invisible) && word_count<visibility> == 4);
static_assert(same_value(access_mode::RW, Access_t::RW) && same_value(access_mode::RO, Access_t::RO) &&
              same_value(access_mode::WO, Access_t::WO) && word_count<access_mode> == 3);
static_assert(same_value(cachable::WriteThrough, CachingMode_t::WriteThrough) &&
              same_value(cachable::WriteAround, CachingMode_t::WriteAround) &&
              same_value(cachable::NoCache, CachingMode_t::NoCache) && word_count<cachable> == 3);
static_assert(same_value(sign::Signed, Sign_t::Signed) && same_value(sign::Unsigned, Sign_t::Unsigned) &&
              word_count<sign> == 2);
static_assert(same_value(endianess::LittleEndian, Endianess_t::LittleEndian) &&
              same_value(endianess::BigEndian, Endianess_t::BigEndian) && word_count<endianess> == 2);
static_assert(same_value(int_representation::Linear, IntRepresentation_t::Linear) &&
              same_value(int_representation::Logarithmic, IntRepresentation_t::Logarithmic) &&
              same_value(int_representation::Boolean, IntRepresentation_t::Boolean) &&
              same_value(int_representation::PureNumber, IntRepresentation_t::PureNumber) &&
              same_value(int_representation::HexNumber, IntRepresentation_t::HexNumber) &&
              same_value(int_representation::IPV4Address, IntRepresentation_t::IPV4Address) &&
              same_value(int_representation::MACAddress, IntRepresentation_t::MACAddress) &&
              word_count<int_representation> == 7);
static_assert(same_value(float_representation::Linear, FloatRepresentation_t::Linear) &&
              same_value(float_representation::Logarithmic, FloatRepresentation_t::Logarithmic) &&
              same_value(float_representation::PureNumber, FloatRepresentation_t::PureNumber) &&
              word_count<float_representation> == 3);
static_assert(same_value(display_notation::Automatic, DisplayNotation_t::Automatic) &&
              same_value(display_notation::Fixed, DisplayNotation_t::Fixed) &&
              same_value(display_notation::Scientific, DisplayNotation_t::Scientific) &&
              word_count<display_notation> == 3);
static_assert(same_value(slope::Increasing, Slope_t::Increasing) &&
              same_value(slope::Decreasing, Slope_t::Decreasing) && same_value(slope::Varying, Slope_t::Varying) &&
              same_value(slope::Automatic, Slope_t::Automatic) && word_count<slope> == 4);

// The same set as isspace in the C locale, but independent of the current locale and defined for
// negative char values as well.
bool is_c_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A null node has another type and so gives false, which ends the sibling walks in
// integer_value::read at the edge of the parent.
bool is_named_element(pugi::xml_node node, std::string_view name) noexcept
{
    return node.type() == pugi::node_element && name == node.name();
}

// The element after `from` in the given direction, passing over text and
// other non-element nodes.
pugi::xml_node sibling_element(pugi::xml_node from, bool forward)
{
    auto node = forward ? from.next_sibling() : from.previous_sibling();
    while (node && node.type() != pugi::node_element)
        node = forward ? node.next_sibling() : node.previous_sibling();
    return node;
}

// Upper-case digits without padding: 255 gives 0xFF here and FF in bare_hex_text.
std::string prefixed_hex_text(std::uint64_t value) { return fmt::format("0x{:X}", value); }
std::string bare_hex_text(std::uint64_t value) { return fmt::format("{:X}", value); }
std::string float_text(double value) { return fmt::format("{:.17g}", value); }
std::string six_decimals_text(double value) { return fmt::format("{:f}", value); }

// X as a constant, else pX as a link, else the field stays as it is.
template <class T, class Convert>
void read_either(pugi::xml_node element, const char* name, value_or_link<T>& field, Convert convert)
{
    // The constant is looked up first, so it wins when an element carries both X and pX. convert
    // reports no failure, so the presence of X alone settles the choice, whatever its text.
    if (auto constant = element.child(name)) {
        field = value_or_link<T>(convert(constant));
        return;
    }
    const std::string link_name = std::string("p") + name;
    if (auto link = element.child(link_name.c_str()))
        field = value_or_link<T>(link_elem{link.text().get()});
}

// The constant element X in state value, pX in state link, nothing in state none.
template <class T, class Format>
void write_either(pugi::xml_node element, const char* name, const value_or_link<T>& field, Format format)
{
    // With the name Min, a constant 5 is written as an element Min holding 5, and a link to A as
    // an element pMin holding A.
    if (field.state == value_state::value)
        append_element(element, name, format(field.value));
    else if (field.state == value_state::link)
        append_element(element, fmt::format("p{}", name), field.link.Name);
}

template <class T, class Parse>
void read_constants(pugi::xml_node element, const char* name, std::vector<formula_constant<T>>& value, Parse parse)
{
    // A constant whose text does not parse is skipped, so the list can be shorter than the number
    // of elements. Results are appended to what value already holds.
    for (auto constant : element.children(name))
        if (auto number = parse(constant.text().get()))
            value.push_back({constant.attribute("Name").value(), *number});
}

template <class T, class Format>
void write_constants(pugi::xml_node element, const char* name, const std::vector<formula_constant<T>>& value,
                     Format format)
{
    for (const auto& constant : value)
        append_attribute(append_element(element, name, format(constant.value)), "Name", constant.Name);
}

} // namespace

template <class E>
std::optional<E> parse_word(std::string_view text) noexcept
{
    // The schema's value is taken over by number, which the assertions above make valid. Text that
    // is not in the list gives nullopt rather than a default, leaving the choice to the caller.
    const auto value = GenICam::find_schema_word<schema_enum_t<E>>(text);
    if (!value)
        return std::nullopt;
    return static_cast<E>(std::to_underlying(*value));
}

template <class E>
std::string_view word_of(E value) noexcept
{
    // Values outside the list are written as an empty text.
    return GenICam::schema_word(static_cast<schema_enum_t<E>>(std::to_underlying(value)));
}

// The template bodies live in this source file, so other translation units link against these
// instantiations. A new enumeration needs its schema_enum_of specialization, its assertion and
// both lines here.
template std::optional<yes_no> parse_word<yes_no>(std::string_view) noexcept;
template std::string_view word_of<yes_no>(yes_no) noexcept;
template std::optional<name_space> parse_word<name_space>(std::string_view) noexcept;
template std::string_view word_of<name_space>(name_space) noexcept;
template std::optional<merge_priority> parse_word<merge_priority>(std::string_view) noexcept;
template std::string_view word_of<merge_priority>(merge_priority) noexcept;
template std::optional<visibility> parse_word<visibility>(std::string_view) noexcept;
template std::string_view word_of<visibility>(visibility) noexcept;
template std::optional<access_mode> parse_word<access_mode>(std::string_view) noexcept;
template std::string_view word_of<access_mode>(access_mode) noexcept;
template std::optional<cachable> parse_word<cachable>(std::string_view) noexcept;
template std::string_view word_of<cachable>(cachable) noexcept;
template std::optional<sign> parse_word<sign>(std::string_view) noexcept;
template std::string_view word_of<sign>(sign) noexcept;
template std::optional<endianess> parse_word<endianess>(std::string_view) noexcept;
template std::string_view word_of<endianess>(endianess) noexcept;
template std::optional<int_representation> parse_word<int_representation>(std::string_view) noexcept;
template std::string_view word_of<int_representation>(int_representation) noexcept;
template std::optional<float_representation> parse_word<float_representation>(std::string_view) noexcept;
template std::string_view word_of<float_representation>(float_representation) noexcept;
template std::optional<display_notation> parse_word<display_notation>(std::string_view) noexcept;
template std::string_view word_of<display_notation>(display_notation) noexcept;
template std::optional<slope> parse_word<slope>(std::string_view) noexcept;
template std::string_view word_of<slope>(slope) noexcept;

// pugixml takes null-terminated strings, which a string_view does not promise, hence the copies.
// The new child goes last and is returned so that callers can hang attributes on it.
pugi::xml_node append_element(pugi::xml_node parent, std::string_view name, std::string_view text)
{
    auto child = parent.append_child(std::string(name).c_str());
    child.text().set(std::string(text).c_str());
    return child;
}

void append_attribute(pugi::xml_node element, const char* name, std::string_view value)
{
    element.append_attribute(name).set_value(std::string(value).c_str());
}

// The view points into the document's own memory and lasts no longer than the text there.
// pugixml's null nodes make a missing child read as an empty text, so callers cannot tell it from
// an empty element.
std::string_view child_text(pugi::xml_node element, const char* child) noexcept
{
    return element.child(child).text().get();
}

std::string signed_text(std::int64_t value) { return fmt::format("{}", value); }
std::string unsigned_text(std::uint64_t value) { return fmt::format("{}", value); }

std::string address_text(std::int64_t value)
{
    // Hex formatting would put the minus sign after the prefix, as in 0x-4, so negative values
    // stay decimal. 500 gives 0x1F4.
    return value < 0 ? fmt::format("{}", value) : fmt::format("0x{:X}", value);
}

std::int64_t library_integer(pugi::xml_node child) noexcept
{
    // Reports no failure: a null or empty child gives the default 0, and so does text that does
    // not start with a number. Codecs that must tell a bad number from zero use
    // GenICam::parse_int64 instead.
    return child.text().as_llong(0);
}

// Reads a leading number as leniently as strtod, but through from_chars, which does not depend on
// the locale's decimal point. from_chars skips no whitespace and accepts neither a plus sign nor a
// 0x prefix, so these are taken off by hand first. Text after the number is ignored: 1.5abc gives
// 1.5.
double library_double(std::string_view text) noexcept
{
    while (!text.empty() && is_c_space(text.front()))
        text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would accept a minus of its own, so a second sign has to be refused here;
    // otherwise +-5 would be read as -5.
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return 0.0;
    auto format = std::chars_format::general;
    // The size test leaves a bare 0x in the general format, where the 0 is read and the x ignored.
    // 0x1F loses its prefix and gives 31 in hex format.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        format = std::chars_format::hex;
        text.remove_prefix(2);
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    // In hex an e is a digit, so the exponent is marked by p there. 1e400 has a 4 after its e and
    // becomes infinity; 1e-400 and 0x1p-2000 have a minus there and become zero.
    if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as strtod does.
        const auto exponent = text.find_first_of(format == std::chars_format::hex ? "pP" : "eE");
        const bool tiny = exponent != std::string_view::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{}) {
        value = 0.0;
    }
    // The sign is applied last so that it also reaches the out-of-range results: -1e400 gives
    // minus infinity.
    return negative ? -value : value;
}

void text::read(pugi::xml_node element, const char* name, std::string& value)
{
    value = std::string(child_text(element, name));
}

void text::write(pugi::xml_node element, const char* name, const std::string& value)
{
    // An empty string stands for an absent element, and reading gives the same empty string back.
    // required_text writes the element in either case.
    if (!value.empty())
        append_element(element, name, value);
}

void required_text::read(pugi::xml_node element, const char* name, std::string& value)
{
    value = std::string(child_text(element, name));
}

void required_text::write(pugi::xml_node element, const char* name, const std::string& value)
{
    append_element(element, name, value);
}

void link_list::read(pugi::xml_node element, const char* name, links& value)
{
    // Cleared first, so reading replaces the list. The readers of index links, formula parts and
    // register addresses append instead, so a second read into the same record would double their
    // entries.
    value.clear();
    for (auto member : element.children(name))
        value.emplace_back(member.text().get());
}

void link_list::write(pugi::xml_node element, const char* name, const links& value)
{
    for (const auto& member : value)
        append_element(element, name, member);
}

void optional_signed::read(pugi::xml_node element, const char* name, std::optional<std::int64_t>& value)
{
    // The field takes whatever the parse yields, so a value held before is lost when the text does
    // not parse.
    value = GenICam::parse_int64(child_text(element, name));
}

void optional_signed::write(pugi::xml_node element, const char* name, const std::optional<std::int64_t>& value)
{
    if (value)
        append_element(element, name, signed_text(*value));
}

void optional_unsigned::read(pugi::xml_node element, const char* name, std::optional<std::uint64_t>& value)
{
    value = GenICam::parse_uint64(child_text(element, name));
}

void optional_unsigned::write(pugi::xml_node element, const char* name, const std::optional<std::uint64_t>& value)
{
    if (value)
        append_element(element, name, unsigned_text(*value));
}

void optional_bare_hex::read(pugi::xml_node element, const char* name, std::optional<std::uint64_t>& value)
{
    value = GenICam::parse_hex(child_text(element, name));
}

void optional_bare_hex::write(pugi::xml_node element, const char* name, const std::optional<std::uint64_t>& value)
{
    if (value)
        append_element(element, name, bare_hex_text(*value));
}

void optional_six_decimals::read(pugi::xml_node element, const char* name, std::optional<double>& value)
{
    // Only an element that exists changes the value, and it then leaves it engaged, since
    // library_double gives 0 for text that is not a number.
    if (auto child = element.child(name))
        value = library_double(child.text().get());
}

void optional_six_decimals::write(pugi::xml_node element, const char* name, const std::optional<double>& value)
{
    if (value)
        append_element(element, name, six_decimals_text(*value));
}

void required_signed::read(pugi::xml_node element, const char* name, std::int64_t& value)
{
    // A missing element leaves the value the record was made with, and write emits it regardless,
    // so a default comes out explicitly.
    if (auto child = element.child(name))
        value = library_integer(child);
}

void required_signed::write(pugi::xml_node element, const char* name, const std::int64_t& value)
{
    append_element(element, name, signed_text(value));
}

void int_value_or_link::read(pugi::xml_node element, const char* name, value_or_link<std::int64_t>& value)
{
    read_either(element, name, value, library_integer);
}

void int_value_or_link::write(pugi::xml_node element, const char* name, const value_or_link<std::int64_t>& value)
{
    write_either(element, name, value, signed_text);
}

void float_value_or_link::read(pugi::xml_node element, const char* name, value_or_link<double>& value)
{
    read_either(element, name, value, [](pugi::xml_node child) { return library_double(child.text().get()); });
}

void float_value_or_link::write(pugi::xml_node element, const char* name, const value_or_link<double>& value)
{
    write_either(element, name, value, float_text);
}

void bool_value_or_link::read(pugi::xml_node element, const char* name, value_or_link<bool>& value)
{
    // Any non-zero number counts as true, while write produces just 1 or 0, so a 5 is written back
    // as 1.
    read_either(element, name, value, [](pugi::xml_node child) { return library_integer(child) != 0; });
}

void bool_value_or_link::write(pugi::xml_node element, const char* name, const value_or_link<bool>& value)
{
    write_either(element, name, value, [](bool on) { return std::string(on ? "1" : "0"); });
}

void text_value_or_link::read(pugi::xml_node element, const char* name, value_or_link<std::string>& value)
{
    read_either(element, name, value, [](pugi::xml_node child) { return std::string(child.text().get()); });
}

void text_value_or_link::write(pugi::xml_node element, const char* name, const value_or_link<std::string>& value)
{
    write_either(element, name, value, [](const std::string& plain) { return plain; });
}

void bare_hex_value_or_link::read(pugi::xml_node element, const char* name, value_or_link<std::uint64_t>& value)
{
    // Text that does not parse as hexadecimal gives the constant 0, not state none.
    read_either(element, name, value,
                [](pugi::xml_node child) { return GenICam::parse_hex(child.text().get()).value_or(0); });
}

void bare_hex_value_or_link::write(pugi::xml_node element, const char* name,
                                   const value_or_link<std::uint64_t>& value)
{
    write_either(element, name, value, bare_hex_text);
}

void register_length::read(pugi::xml_node element, const char* name, value_or_link<std::uint64_t>& value)
{
    read_either(element, name, value,
                [](pugi::xml_node child) { return GenICam::parse_uint64(child.text().get()).value_or(0); });
}

void register_length::write(pugi::xml_node element, const char* name, const value_or_link<std::uint64_t>& value)
{
    // Unlike write_either, this has no state that writes nothing: without a link the constant is
    // written even in state none, so the element ends up with a length in one form or the other.
    if (value.state == value_state::link)
        append_element(element, fmt::format("p{}", name), value.link.Name);
    else
        append_element(element, name, unsigned_text(value.value));
}

void port_name::read(pugi::xml_node element, const char* name, std::string& value)
{
    value = std::string(child_text(element, name));
}

void port_name::write(pugi::xml_node element, const char* name, const std::string& value)
{
    // A record without a port is written as linked to Device, so after a round trip the name is
    // explicit and no longer empty.
    append_element(element, name, value.empty() ? std::string("Device") : value);
}

void index_links::read(pugi::xml_node element, const char* name, std::vector<index_link>& value)
{
    // Offset stays disengaged when its attribute does not parse, and pOffset is empty when its
    // attribute is missing. write leaves out either one in that case.
    for (auto index : element.children(name))
        value.push_back({index.text().get(), GenICam::parse_int64(index.attribute("Offset").value()),
                         index.attribute("pOffset").value()});
}

void index_links::write(pugi::xml_node element, const char* name, const std::vector<index_link>& value)
{
    for (const auto& index : value) {
        auto child = append_element(element, name, index.index);
        if (index.Offset)
            append_attribute(child, "Offset", address_text(*index.Offset));
        if (!index.pOffset.empty())
            append_attribute(child, "pOffset", index.pOffset);
    }
}

void int_list::read(pugi::xml_node element, const char* name, std::vector<std::int64_t>& value)
{
    value = GenICam::parse_int64_list(child_text(element, name));
}

void int_list::write(pugi::xml_node element, const char* name, const std::vector<std::int64_t>& value)
{
    // The numbers share one element: 4, 8 and 12 become 4;8;12. An empty list leaves the element
    // out.
    if (!value.empty())
        append_element(element, name, fmt::format("{}", fmt::join(value, ";")));
}

void masked_bits::read(pugi::xml_node element, const char*, mask_bits& value)
{
    // Bit takes precedence over LSB and MSB. Without it, LSB falls back to 0, and a missing MSB
    // gives a single bit: LSB 4 alone becomes single_bit 4, later written as Bit 0x4. MSB 7 alone
    // becomes the range 0 to 7.
    if (auto bit = GenICam::parse_uint64(child_text(element, "Bit"))) {
        value = single_bit{*bit};
        return;
    }
    const std::uint64_t lsb = GenICam::parse_uint64(child_text(element, "LSB")).value_or(0);
    if (auto msb = GenICam::parse_uint64(child_text(element, "MSB")))
        value = bit_range{lsb, *msb};
    else
        value = single_bit{lsb};
}

void masked_bits::write(pugi::xml_node element, const char*, const mask_bits& value)
{
    // The alternative held picks the elements, so a range from 4 to 4 stays LSB and MSB. One value
    // can spread over two elements with fixed names, which is why the name parameter is ignored.
    if (const auto* bit = std::get_if<single_bit>(&value)) {
        append_element(element, "Bit", prefixed_hex_text(bit->Bit));
        return;
    }
    const auto& range = std::get<bit_range>(value);
    append_element(element, "LSB", prefixed_hex_text(range.LSB));
    append_element(element, "MSB", prefixed_hex_text(range.MSB));
}

void formula_variables::read(pugi::xml_node element, const char* name, std::vector<formula_variable>& value)
{
    for (auto variable : element.children(name))
        value.push_back({variable.attribute("Name").value(), variable.text().get()});
}

void formula_variables::write(pugi::xml_node element, const char* name, const std::vector<formula_variable>& value)
{
    for (const auto& variable : value)
        append_attribute(append_element(element, name, variable.link), "Name", variable.Name);
}

void int_formula_constants::read(pugi::xml_node element, const char* name,
                                 std::vector<formula_constant<std::int64_t>>& value)
{
    read_constants(element, name, value, GenICam::parse_int64);
}

void int_formula_constants::write(pugi::xml_node element, const char* name,
                                  const std::vector<formula_constant<std::int64_t>>& value)
{
    write_constants(element, name, value, signed_text);
}

void float_formula_constants::read(pugi::xml_node element, const char* name,
                                   std::vector<formula_constant<double>>& value)
{
    // parse_double can report a failure, which library_double cannot, and read_constants needs
    // that to leave out a bad entry.
    read_constants(element, name, value, GenICam::parse_double);
}

void float_formula_constants::write(pugi::xml_node element, const char* name,
                                    const std::vector<formula_constant<double>>& value)
{
    // Six decimals here, not the seventeen digits of float_text: 0.1 comes out as 0.100000.
    write_constants(element, name, value, six_decimals_text);
}

void formula_expressions::read(pugi::xml_node element, const char* name, std::vector<formula_expression>& value)
{
    for (auto expression : element.children(name))
        value.push_back({expression.attribute("Name").value(), expression.text().get()});
}

void formula_expressions::write(pugi::xml_node element, const char* name,
                                const std::vector<formula_expression>& value)
{
    for (const auto& expression : value)
        append_attribute(append_element(element, name, expression.text), "Name", expression.Name);
}

void integer_value::read(pugi::xml_node element, Integer& node)
{
    // A constant wins and ends the read, so copies are collected only around a pValue.
    if (auto constant = element.child("Value")) {
        node.Value = GenICam::parse_int64(constant.text().get()).value_or(0);
        return;
    }
    auto link = element.child("pValue");
    if (!link)
        return;
    // Walks outward from pValue and stops at the first element that is not a pValueCopy; text and
    // comments in between are passed over. For copies A and B, then pValue, then C, this loop
    // collects B, A.
    for (auto copy = sibling_element(link, false); is_named_element(copy, "pValueCopy");
         copy = sibling_element(copy, false))
        node.pValueCopyBefore.emplace_back(copy.text().get());
    // Restores document order, here A, B. The whole list is reversed, so the record must arrive
    // with an empty one.
    std::reverse(node.pValueCopyBefore.begin(), node.pValueCopyBefore.end());
    node.Value = link_elem{link.text().get()};
    for (auto copy = sibling_element(link, true); is_named_element(copy, "pValueCopy");
         copy = sibling_element(copy, true))
        node.pValueCopyAfter.emplace_back(copy.text().get());
}

void integer_value::write(pugi::xml_node element, const Integer& node)
{
    // The three calls must keep this order: read tells the copies before from the copies after
    // only by their side of pValue.
    link_list::write(element, "pValueCopy", node.pValueCopyBefore);
    int_value_or_link::write(element, "Value", node.Value);
    link_list::write(element, "pValueCopy", node.pValueCopyAfter);
}

void register_address::read(pugi::xml_node element, register_base& node)
{
    // Repeated Address elements are kept in document order, and one that does not parse is
    // skipped.
    for (auto address : element.children("Address"))
        if (auto value = GenICam::parse_int64(address.text().get()))
            node.Address.push_back(*value);
}

void register_address::write(pugi::xml_node element, const register_base& node)
{
    for (auto address : node.Address)
        append_element(element, "Address", address_text(address));
    // Supplies address zero only when the record has no source of an address at all; a pAddress or
    // a pIndex alone is enough to suppress it.
    if (node.Address.empty() && node.pAddress.empty() && node.pIndex.empty())
        append_element(element, "Address", "0x0");
}

} // namespace genicam_gen::codec
