#pragma once
// Plain records of the seventeen node kinds of a GenApi 1.1 register
// description. Field names are the schema's element names; an empty text,
// an empty list and a disengaged optional all mean "element absent".
// Records hold data only and are filled by builders, the XML reader and the
// template store. Which element each field is, its value kind and its place
// in the element order are described once, in node_fields.h.
// Not thread-safe; one thread builds a document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace genicam_gen {

// The schema's enumerations in the order of the node-map library's
// (schema_enums.h): node_field_codecs.cpp checks every value against it at
// compile time, and their words come from its one table.
enum class yes_no : std::int32_t { Yes, No };
enum class name_space : std::int32_t { Custom, Standard };
// Written "-1", "0" and "+1".
enum class merge_priority : std::int32_t { minus_one, zero, plus_one };
enum class visibility : std::int32_t { Beginner, Expert, Guru, Invisible };
enum class access_mode : std::uint8_t { RW, RO, WO };
enum class cachable : std::uint8_t { WriteThrough, WriteAround, NoCache };
enum class sign : std::uint8_t { Signed, Unsigned };
enum class endianess : std::uint8_t { LittleEndian, BigEndian };
enum class int_representation : std::int32_t {
    Linear,
    Logarithmic,
    Boolean,
    PureNumber,
    HexNumber,
    IPV4Address,
    MACAddress,
};
// A type of its own: PureNumber is 2 here but 3 in the integer set.
enum class float_representation : std::int32_t { Linear, Logarithmic, PureNumber };
enum class display_notation : std::int32_t { Automatic, Fixed, Scientific };
enum class slope : std::int32_t { Increasing, Decreasing, Varying, Automatic };

using links = std::vector<std::string>;

// A reference to another node by its Name, as builders hand it to each other.
struct link_elem {
    std::string Name;

    bool operator==(const link_elem&) const = default;
};

link_elem make_link_elem(std::string_view name);

enum class value_state : std::int32_t { none = 0, link = 1, value = 2 };

// A constant element (Value, Min, Length, ...) or its link form (pValue,
// pMin, pLength, ...); `state` says which of the two is meaningful.
template <class T>
struct value_or_link {
    T value{};
    link_elem link;
    value_state state = value_state::none;

    value_or_link() = default;
    value_or_link(link_elem target) : link(std::move(target)), state(value_state::link) {}
    value_or_link(T constant) : value(std::move(constant)), state(value_state::value) {}

    bool is_value() const noexcept { return state == value_state::value; }
    bool is_link() const noexcept { return state == value_state::link; }

    bool operator==(const value_or_link&) const = default;
};

struct extension_entry {
    std::string element;
    std::string text;

    bool operator==(const extension_entry&) const = default;
};

struct index_link {
    std::string index;
    std::optional<std::int64_t> Offset;
    std::string pOffset;

    bool operator==(const index_link&) const = default;
};

struct single_bit {
    std::uint64_t Bit = 0;

    bool operator==(const single_bit&) const = default;
};
struct bit_range {
    std::uint64_t LSB = 0;
    std::uint64_t MSB = 0;

    bool operator==(const bit_range&) const = default;
};
// The bit selection of a MaskedIntReg: Bit, or LSB with MSB.
using mask_bits = std::variant<single_bit, bit_range>;

struct formula_variable {
    std::string Name;
    std::string link;

    bool operator==(const formula_variable&) const = default;
};

template <class T>
struct formula_constant {
    std::string Name;
    T value{};

    bool operator==(const formula_constant&) const = default;
};

struct formula_expression {
    std::string Name;
    std::string text;

    bool operator==(const formula_expression&) const = default;
};

// The part every node kind begins with.
struct node_base {
    node_base() = default;
    node_base(std::string name) : Name(std::move(name)) {}

    std::string Name;
    std::optional<name_space> NameSpace;
    std::optional<merge_priority> MergePriority;
    std::optional<yes_no> ExposeStatic;
    std::vector<extension_entry> Extension;
    std::string ToolTip;
    std::string Description;
    std::string DisplayName;
    std::optional<visibility> Visibility;
    std::string DocuURL;
    std::optional<yes_no> IsDeprecated;
    std::optional<std::uint64_t> EventID;
    std::string pIsImplemented;
    std::string pIsAvailable;
    std::string pIsLocked;
    std::string pBlockPolling;
    std::optional<access_mode> ImposedAccessMode;
    links pError;
    std::string pAlias;
    std::string pCastAlias;

    bool operator==(const node_base&) const = default;
};

// The register part of IntReg, FloatReg, StringReg, MaskedIntReg and Register.
struct register_base {
    std::optional<yes_no> Streamable;
    std::vector<std::int64_t> Address;     // empty: the register map places it
    links pAddress;
    std::vector<index_link> pIndex;
    value_or_link<std::uint64_t> Length;
    access_mode AccessMode = access_mode::RW;
    std::string pPort;                     // empty: written as "Device"
    std::optional<cachable> Cachable;
    std::optional<std::uint64_t> PollingTime;
    links pInvalidator;

    // Sets the Length unless it is already a number or a pLength link.
    void set_length(std::uint64_t length);

    bool operator==(const register_base&) const = default;
};

struct Port : node_base {
    using node_base::node_base;
    links pInvalidator;
    value_or_link<std::uint64_t> ChunkID;
    std::optional<yes_no> CacheChunkData;

    bool operator==(const Port&) const = default;
};

struct IntReg : node_base, register_base {
    using node_base::node_base;
    std::optional<sign> Sign;
    endianess Endianess = endianess::LittleEndian;
    std::string Unit;
    std::optional<int_representation> Representation;
    links pSelected;

    bool operator==(const IntReg&) const = default;
};

struct FloatReg : node_base, register_base {
    using node_base::node_base;
    endianess Endianess = endianess::LittleEndian;
    std::string Unit;
    std::optional<float_representation> Representation;
    std::optional<display_notation> DisplayNotation;
    std::optional<std::int64_t> DisplayPrecision;

    bool operator==(const FloatReg&) const = default;
};

struct StringReg : node_base, register_base {
    using node_base::node_base;

    bool operator==(const StringReg&) const = default;
};

struct MaskedIntReg : node_base, register_base {
    using node_base::node_base;
    mask_bits Bits;
    std::optional<sign> Sign;
    endianess Endianess = endianess::LittleEndian;
    std::string Unit;
    std::optional<int_representation> Representation;
    links pSelected;

    bool operator==(const MaskedIntReg&) const = default;
};

struct Register : node_base, register_base {
    using node_base::node_base;

    bool operator==(const Register&) const = default;
};

struct Boolean : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    value_or_link<bool> Value;
    std::optional<std::int64_t> OnValue;
    std::optional<std::int64_t> OffValue;
    links pSelected;

    bool operator==(const Boolean&) const = default;
};

struct String : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    value_or_link<std::string> Value;

    bool operator==(const String&) const = default;
};

struct Command : node_base {
    using node_base::node_base;
    links pInvalidator;
    value_or_link<std::int64_t> Value{std::int64_t{0}};
    value_or_link<std::int64_t> CommandValue{std::int64_t{1}};
    std::optional<std::uint64_t> PollingTime;

    bool operator==(const Command&) const = default;
};

struct Integer : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    links pValueCopyBefore;                // pValueCopy elements in front of pValue
    value_or_link<std::int64_t> Value;
    links pValueCopyAfter;                 // pValueCopy elements behind pValue
    value_or_link<std::int64_t> Min;
    value_or_link<std::int64_t> Max;
    value_or_link<std::int64_t> Inc;
    std::string Unit;
    std::optional<int_representation> Representation;
    std::vector<std::int64_t> ValidValueSet;
    links pSelected;

    bool operator==(const Integer&) const = default;
};

struct Float : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    value_or_link<double> Value;
    value_or_link<double> Min;
    value_or_link<double> Max;
    value_or_link<double> Inc;
    std::string Unit;
    std::optional<float_representation> Representation;
    std::optional<display_notation> DisplayNotation;
    std::optional<std::int64_t> DisplayPrecision;

    bool operator==(const Float&) const = default;
};

struct EnumEntry : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::int64_t Value = 0;
    std::optional<double> NumericValue;
    std::string Symbolic;
    std::optional<yes_no> IsSelfClearing;

    bool operator==(const EnumEntry&) const = default;
};

struct Enumeration : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    std::vector<EnumEntry> entries;
    value_or_link<std::int64_t> Value;
    links pSelected;
    std::optional<std::uint64_t> PollingTime;

    // Appends an entry (no duplicate check) and returns the stored entry,
    // valid until the next change of the entry list.
    EnumEntry& add_entry(std::string name, std::string display_name, std::int64_t value);
    // Keeps the entries whose Name is listed, in their own order.
    void retain_entries(const std::vector<std::string>& names);

    bool operator==(const Enumeration&) const = default;
};

struct Category : node_base {
    using node_base::node_base;
    links pInvalidator;
    links pFeature;                        // in display order

    // Appends the name unless it is listed already.
    void add_feature(std::string_view name);
    // Inserts the names in front of the first member equal to `before`, or
    // at the end when there is none; no duplicate check.
    void insert_features(std::string_view before, const std::vector<std::string>& names);

    bool operator==(const Category&) const = default;
};

struct IntConverter : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    std::vector<formula_variable> pVariable;
    std::vector<formula_constant<std::int64_t>> Constant;
    std::vector<formula_expression> Expression;
    std::string FormulaTo;
    std::string FormulaFrom;
    std::string pValue;
    std::string Unit;
    std::optional<int_representation> Representation;
    std::optional<slope> Slope;

    bool operator==(const IntConverter&) const = default;
};

struct Converter : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    std::vector<formula_variable> pVariable;
    std::vector<formula_constant<double>> Constant;
    std::vector<formula_expression> Expression;
    std::string FormulaTo;
    std::string FormulaFrom;
    std::string pValue;
    std::string Unit;
    std::optional<float_representation> Representation;
    std::optional<display_notation> DisplayNotation;
    std::optional<std::int64_t> DisplayPrecision;
    std::optional<slope> Slope;
    std::optional<yes_no> IsLinear;

    bool operator==(const Converter&) const = default;
};

struct IntSwissKnife : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    std::vector<formula_variable> pVariable;
    std::vector<formula_constant<std::int64_t>> Constant;
    std::vector<formula_expression> Expression;
    std::string Formula;
    std::string Unit;
    std::optional<int_representation> Representation;

    bool operator==(const IntSwissKnife&) const = default;
};

struct SwissKnife : node_base {
    using node_base::node_base;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    std::vector<formula_variable> pVariable;
    std::vector<formula_constant<double>> Constant;
    std::vector<formula_expression> Expression;
    std::string Formula;
    std::string Unit;
    std::optional<float_representation> Representation;
    std::optional<display_notation> DisplayNotation;
    std::optional<std::int64_t> DisplayPrecision;

    bool operator==(const SwissKnife&) const = default;
};

// The alternative index is the kind's number; the reader's element-name
// lookup and every per-kind dispatch use the same order.
using node_variant = std::variant<Port, IntReg, FloatReg, StringReg, MaskedIntReg, Register, Boolean, String,
                                  Command, Integer, Float, Enumeration, Category, IntConverter, Converter,
                                  IntSwissKnife, SwissKnife>;

inline constexpr std::size_t node_kind_count = std::variant_size_v<node_variant>;

namespace detail {
template <class K, std::size_t I = 0>
constexpr std::size_t kind_index_of_type() noexcept
{
    if constexpr (I == node_kind_count)
        return I;
    else if constexpr (std::is_same_v<K, std::variant_alternative_t<I, node_variant>>)
        return I;
    else
        return kind_index_of_type<K, I + 1>();
}
} // namespace detail

// The kind number of a record type; node_kind_count for other types.
template <class K>
inline constexpr std::size_t kind_index_v = detail::kind_index_of_type<K>();

template <class K>
concept node_kind = kind_index_v<K> < node_kind_count;

template <class K>
concept register_kind = node_kind<K> && std::is_base_of_v<register_base, K>;

// The element name of a kind ("IntReg", ...); empty for an index out of range.
std::string_view kind_element_name(std::size_t kind_index) noexcept;
// The kind of an element name; nothing for names that are not a node kind.
std::optional<std::size_t> kind_index_of(std::string_view element_name) noexcept;

template <node_kind K>
link_elem make_link_elem(const K& node)
{
    return link_elem{node.Name};
}

// A view of the node's Name; never copies.
std::string_view node_name(const node_variant& node);
node_base& base_of(node_variant& node);
const node_base& base_of(const node_variant& node);

// Presentation data handed to the builders; moved into the new node.
struct node_description {
    std::optional<name_space> NameSpace;
    std::string ToolTip;
    std::string Description;
    std::string DisplayName;
    std::optional<visibility> Visibility;
    std::optional<std::uint64_t> EventID;
    std::string pIsImplemented;
    std::string pIsAvailable;
    std::string pIsLocked;
    std::optional<access_mode> ImposedAccessMode;
};

struct boolean_description : node_description {
    value_or_link<bool> Value;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    links pSelected;
};

struct category_description : node_description {
    links pInvalidator;
    links pFeature;
};

} // namespace genicam_gen
