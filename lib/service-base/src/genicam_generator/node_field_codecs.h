#pragma once
// The value kinds of node record fields: how one field is read from a node's
// XML element and written into it. Every codec has
//   static void read(pugi::xml_node element, const char* name, Member& value);
//   static void write(pugi::xml_node element, const char* name, const Member& value);
// Reading leaves a field as it is when its element is absent (or does not
// parse, for kinds that keep a default). Numbers are written through fmt,
// never through the process locale.
// Not thread-safe; one thread reads or writes one document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "genicam_generator/node_records.h"

namespace genicam_gen::codec {

// The word of an enumeration value ("Yes", "RW", "-1", ...) and back; an
// out-of-range value has an empty word.
template <class E>
std::optional<E> parse_word(std::string_view text) noexcept;
template <class E>
std::string_view word_of(E value) noexcept;

// Helpers the codecs share with the hand-written parts of reader and writer.
pugi::xml_node append_element(pugi::xml_node parent, std::string_view name, std::string_view text);
void append_attribute(pugi::xml_node element, const char* name, std::string_view value);
std::string_view child_text(pugi::xml_node element, const char* child) noexcept;
std::string signed_text(std::int64_t value);
std::string unsigned_text(std::uint64_t value);
// Negative addresses in decimal, others as "0x" and upper-case hex digits.
std::string address_text(std::int64_t value);
// pugixml's own integer conversion: blanks, sign, "0x" or decimal, clamped to
// the 64-bit range, 0 without digits; independent of the locale.
std::int64_t library_integer(pugi::xml_node child) noexcept;
// strtod's reading (blanks, sign, decimal or "0x" hexadecimal, as much as
// forms a number, 0 without one) without strtod's locale.
double library_double(std::string_view text) noexcept;

// A text, written when not empty.
struct text {
    static void read(pugi::xml_node element, const char* name, std::string& value);
    static void write(pugi::xml_node element, const char* name, const std::string& value);
};

// A text that is always written (formulas), empty or not.
struct required_text {
    static void read(pugi::xml_node element, const char* name, std::string& value);
    static void write(pugi::xml_node element, const char* name, const std::string& value);
};

// One element per member, in order.
struct link_list {
    static void read(pugi::xml_node element, const char* name, links& value);
    static void write(pugi::xml_node element, const char* name, const links& value);
};

// An enumeration word, written when set.
struct optional_enum {
    template <class E>
    static void read(pugi::xml_node element, const char* name, std::optional<E>& value)
    {
        value = parse_word<E>(child_text(element, name));
    }
    template <class E>
    static void write(pugi::xml_node element, const char* name, const std::optional<E>& value)
    {
        if (value)
            append_element(element, name, word_of(*value));
    }
};

// An enumeration word that is always written; an absent or unknown word
// keeps the record's default.
struct required_enum {
    template <class E>
    static void read(pugi::xml_node element, const char* name, E& value)
    {
        if (auto word = parse_word<E>(child_text(element, name)))
            value = *word;
    }
    template <class E>
    static void write(pugi::xml_node element, const char* name, const E& value)
    {
        append_element(element, name, word_of(value));
    }
};

// Decimal numbers, written when set.
struct optional_signed {
    static void read(pugi::xml_node element, const char* name, std::optional<std::int64_t>& value);
    static void write(pugi::xml_node element, const char* name, const std::optional<std::int64_t>& value);
};

struct optional_unsigned {
    static void read(pugi::xml_node element, const char* name, std::optional<std::uint64_t>& value);
    static void write(pugi::xml_node element, const char* name, const std::optional<std::uint64_t>& value);
};

// Hexadecimal digits without a prefix (EventID), written when set.
struct optional_bare_hex {
    static void read(pugi::xml_node element, const char* name, std::optional<std::uint64_t>& value);
    static void write(pugi::xml_node element, const char* name, const std::optional<std::uint64_t>& value);
};

// A double written with six decimals (NumericValue), when set.
struct optional_six_decimals {
    static void read(pugi::xml_node element, const char* name, std::optional<double>& value);
    static void write(pugi::xml_node element, const char* name, const std::optional<double>& value);
};

// A decimal number that is always written (an EnumEntry's Value).
struct required_signed {
    static void read(pugi::xml_node element, const char* name, std::int64_t& value);
    static void write(pugi::xml_node element, const char* name, const std::int64_t& value);
};

// The constant element X, or its link form pX; nothing in state none.
struct int_value_or_link {
    static void read(pugi::xml_node element, const char* name, value_or_link<std::int64_t>& value);
    static void write(pugi::xml_node element, const char* name, const value_or_link<std::int64_t>& value);
};

// 17 significant digits: every double reads back to the same bits.
struct float_value_or_link {
    static void read(pugi::xml_node element, const char* name, value_or_link<double>& value);
    static void write(pugi::xml_node element, const char* name, const value_or_link<double>& value);
};

// "1" or "0"; any non-zero integer reads as true.
struct bool_value_or_link {
    static void read(pugi::xml_node element, const char* name, value_or_link<bool>& value);
    static void write(pugi::xml_node element, const char* name, const value_or_link<bool>& value);
};

struct text_value_or_link {
    static void read(pugi::xml_node element, const char* name, value_or_link<std::string>& value);
    static void write(pugi::xml_node element, const char* name, const value_or_link<std::string>& value);
};

// Hexadecimal digits without a prefix (ChunkID).
struct bare_hex_value_or_link {
    static void read(pugi::xml_node element, const char* name, value_or_link<std::uint64_t>& value);
    static void write(pugi::xml_node element, const char* name, const value_or_link<std::uint64_t>& value);
};

// A register's Length or pLength; a Length is written in every other state.
struct register_length {
    static void read(pugi::xml_node element, const char* name, value_or_link<std::uint64_t>& value);
    static void write(pugi::xml_node element, const char* name, const value_or_link<std::uint64_t>& value);
};

// A register's pPort; an empty one is written as "Device".
struct port_name {
    static void read(pugi::xml_node element, const char* name, std::string& value);
    static void write(pugi::xml_node element, const char* name, const std::string& value);
};

// pIndex elements with their Offset and pOffset attributes.
struct index_links {
    static void read(pugi::xml_node element, const char* name, std::vector<index_link>& value);
    static void write(pugi::xml_node element, const char* name, const std::vector<index_link>& value);
};

// Semicolon-separated integers (ValidValueSet), written when not empty.
struct int_list {
    static void read(pugi::xml_node element, const char* name, std::vector<std::int64_t>& value);
    static void write(pugi::xml_node element, const char* name, const std::vector<std::int64_t>& value);
};

// Bit, or LSB with MSB, of a MaskedIntReg, as "0x" hex; the name is unused.
struct masked_bits {
    static void read(pugi::xml_node element, const char* name, mask_bits& value);
    static void write(pugi::xml_node element, const char* name, const mask_bits& value);
};

// Formula parts, each element with its Name attribute. Constants that do
// not parse are left out.
struct formula_variables {
    static void read(pugi::xml_node element, const char* name, std::vector<formula_variable>& value);
    static void write(pugi::xml_node element, const char* name, const std::vector<formula_variable>& value);
};

struct int_formula_constants {
    static void read(pugi::xml_node element, const char* name,
                     std::vector<formula_constant<std::int64_t>>& value);
    static void write(pugi::xml_node element, const char* name,
                      const std::vector<formula_constant<std::int64_t>>& value);
};

// Written with six decimals.
struct float_formula_constants {
    static void read(pugi::xml_node element, const char* name, std::vector<formula_constant<double>>& value);
    static void write(pugi::xml_node element, const char* name,
                      const std::vector<formula_constant<double>>& value);
};

struct formula_expressions {
    static void read(pugi::xml_node element, const char* name, std::vector<formula_expression>& value);
    static void write(pugi::xml_node element, const char* name, const std::vector<formula_expression>& value);
};

// Codecs of a whole record, for fields whose elements depend on each other.
// An Integer's Value or pValue with the pValueCopy elements around the pValue.
struct integer_value {
    static void read(pugi::xml_node element, Integer& node);
    static void write(pugi::xml_node element, const Integer& node);
};

// A register's Address elements; "0x0" when it has no address of any form.
struct register_address {
    static void read(pugi::xml_node element, register_base& node);
    static void write(pugi::xml_node element, const register_base& node);
};

} // namespace genicam_gen::codec
