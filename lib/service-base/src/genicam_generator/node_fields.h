/*
 * Builds compile-time tuples whose items pair an element name and a pointer to member with a
 * codec, so that one walk over a tuple fills a record from XML or appends it to XML. A complete
 * node takes k_node_base first, then k_register_base when the kind is a register, then k_kind<K>;
 * read_all and write_all handle one table per call. The items keep nothing but name and pointer,
 * so the values live in the record alone. Tuple order is the order of the written elements, so
 * moving a line changes the output.
 */
#pragma once
// One description per node kind: the kind's elements in the schema's order,
// each a member of the record with its element name and value kind (see
// node_field_codecs.h, which also says whether an element is always written
// or only when set). The XML reader and writer both walk these tables, so a
// field of a kind is added, renamed or moved in one place. The attributes
// and the Extension of node_base stay with the reader and writer.
// The tables are constant; any thread may walk them.
#include <tuple>
#include <type_traits>

#include <pugixml.hpp>

#include "genicam_generator/node_field_codecs.h"
#include "genicam_generator/node_records.h"

namespace genicam_gen::fields {

// One member of a record with its element name and value kind.
template <class Codec, class Owner, class Member>
struct member_field {
    // Only the pointer is kept, so the text must outlive the table; the string literals used below
    // do.
    const char* name;
    // Owner may be a base of the record being walked: &node_base::ToolTip works on an IntReg too,
    // because .* accepts an object of a derived class.
    Member Owner::*member;

    template <class Record>
    void read(pugi::xml_node element, Record& record) const
    {
        // The codec takes the member by non-const reference, so a codec of the wrong value type
        // does not compile. The error appears once a table is walked for reading, not where the
        // table is defined.
        Codec::read(element, name, record.*member);
    }
    template <class Record>
    void write(pugi::xml_node element, const Record& record) const
    {
        // The codecs take a const reference here, which may bind to a converted temporary: an
        // optional<uint64_t> would pass as an optional<int64_t>. It is the read side that pins the
        // exact member type.
        Codec::write(element, name, record.*member);
    }
};

// Elements that depend on each other, read and written from the whole record.
template <class Codec>
struct record_field {
    template <class Record>
    void read(pugi::xml_node element, Record& record) const
    {
        // Passing the record converts it to the base the codec asks for: register_address takes a
        // register_base and so serves each register kind, while integer_value accepts an Integer
        // only.
        Codec::read(element, record);
    }
    template <class Record>
    void write(pugi::xml_node element, const Record& record) const
    {
        Codec::write(element, record);
    }
};

// Only Codec is spelled out by the caller; Owner and Member are deduced from the pointer. For
// &IntReg::Sign they become IntReg and std::optional<sign>.
template <class Codec, class Owner, class Member>
constexpr member_field<Codec, Owner, Member> field(const char* name, Member Owner::*member) noexcept
{
    return {name, member};
}

// Takes neither name nor member because the codec knows its own elements. The empty item still
// counts: its place in the tuple decides where those elements are written.
template <class Codec>
constexpr record_field<Codec> whole() noexcept
{
    return {};
}

// An Enumeration's EnumEntry children; reading also finds entries inside
// Group elements. Read by the reader, written by the writer.
struct enum_entries {
    // The signatures match those of the codecs, which is what lets enum_entries stand as the Codec
    // of a field.
    static void read(pugi::xml_node element, const char* name, std::vector<EnumEntry>& entries);
    static void write(pugi::xml_node element, const char* name, const std::vector<EnumEntry>& entries);
};

namespace c = codec;

// The elements of every node, after the attributes and the Extension.
inline constexpr auto k_node_base = std::tuple{
    field<c::text>("ToolTip", &node_base::ToolTip),
    field<c::text>("Description", &node_base::Description),
    field<c::text>("DisplayName", &node_base::DisplayName),
    field<c::optional_enum>("Visibility", &node_base::Visibility),
    field<c::text>("DocuURL", &node_base::DocuURL),
    field<c::optional_enum>("IsDeprecated", &node_base::IsDeprecated),
    field<c::optional_bare_hex>("EventID", &node_base::EventID),
    field<c::text>("pIsImplemented", &node_base::pIsImplemented),
    field<c::text>("pIsAvailable", &node_base::pIsAvailable),
    field<c::text>("pIsLocked", &node_base::pIsLocked),
    field<c::text>("pBlockPolling", &node_base::pBlockPolling),
    field<c::optional_enum>("ImposedAccessMode", &node_base::ImposedAccessMode),
    field<c::link_list>("pError", &node_base::pError),
    field<c::text>("pAlias", &node_base::pAlias),
    field<c::text>("pCastAlias", &node_base::pCastAlias),
};

// The register part, after the node part.
inline constexpr auto k_register_base = std::tuple{
    field<c::optional_enum>("Streamable", &register_base::Streamable),
    whole<c::register_address>(),
    field<c::link_list>("pAddress", &register_base::pAddress),
    field<c::index_links>("pIndex", &register_base::pIndex),
    field<c::register_length>("Length", &register_base::Length),
    field<c::required_enum>("AccessMode", &register_base::AccessMode),
    field<c::port_name>("pPort", &register_base::pPort),
    field<c::optional_enum>("Cachable", &register_base::Cachable),
    field<c::optional_unsigned>("PollingTime", &register_base::PollingTime),
    field<c::link_list>("pInvalidator", &register_base::pInvalidator),
};

// The kind's own elements, after the node part (and the register part).
constexpr auto of(std::type_identity<Port>) noexcept
{
    // Port is not a register kind, so it lists pInvalidator itself; the register kinds get theirs
    // from k_register_base.
    return std::tuple{
        field<c::link_list>("pInvalidator", &Port::pInvalidator),
        field<c::bare_hex_value_or_link>("ChunkID", &Port::ChunkID),
        field<c::optional_enum>("CacheChunkData", &Port::CacheChunkData),
    };
}

constexpr auto of(std::type_identity<IntReg>) noexcept
{
    // Sign is left out when unset, but Endianess has no unset state: a record nobody touched is
    // written with LittleEndian.
    return std::tuple{
        field<c::optional_enum>("Sign", &IntReg::Sign),
        field<c::required_enum>("Endianess", &IntReg::Endianess),
        field<c::text>("Unit", &IntReg::Unit),
        field<c::optional_enum>("Representation", &IntReg::Representation),
        field<c::link_list>("pSelected", &IntReg::pSelected),
    };
}

constexpr auto of(std::type_identity<FloatReg>) noexcept
{
    // Representation here is a float_representation. The enum codec deduces the type from the
    // member, so the same codec reads PureNumber as 2 here and as 3 in an IntReg.
    return std::tuple{
        field<c::required_enum>("Endianess", &FloatReg::Endianess),
        field<c::text>("Unit", &FloatReg::Unit),
        field<c::optional_enum>("Representation", &FloatReg::Representation),
        field<c::optional_enum>("DisplayNotation", &FloatReg::DisplayNotation),
        field<c::optional_signed>("DisplayPrecision", &FloatReg::DisplayPrecision),
    };
}

constexpr auto of(std::type_identity<StringReg>) noexcept
{
    // Nothing beyond the node and register parts. The empty tuple keeps the kind walkable like the
    // others, since a comma fold over no fields is valid and does nothing.
    return std::tuple{};
}

constexpr auto of(std::type_identity<MaskedIntReg>) noexcept
{
    // One item covers both forms of the selection: Bits is a variant, so a record holds either a
    // single bit or a range and cannot carry Bit together with LSB and MSB.
    return std::tuple{
        field<c::masked_bits>("Bit", &MaskedIntReg::Bits),
        field<c::optional_enum>("Sign", &MaskedIntReg::Sign),
        field<c::required_enum>("Endianess", &MaskedIntReg::Endianess),
        field<c::text>("Unit", &MaskedIntReg::Unit),
        field<c::optional_enum>("Representation", &MaskedIntReg::Representation),
        field<c::link_list>("pSelected", &MaskedIntReg::pSelected),
    };
}

constexpr auto of(std::type_identity<Register>) noexcept
{
    // Has the same fields as StringReg; the two kinds differ only in record type and element name.
    return std::tuple{};
}

constexpr auto of(std::type_identity<Boolean>) noexcept
{
    // OnValue and OffValue are separate optionals, so an explicit 0 stays distinct from an absent
    // element.
    return std::tuple{
        field<c::link_list>("pInvalidator", &Boolean::pInvalidator),
        field<c::optional_enum>("Streamable", &Boolean::Streamable),
        field<c::bool_value_or_link>("Value", &Boolean::Value),
        field<c::optional_signed>("OnValue", &Boolean::OnValue),
        field<c::optional_signed>("OffValue", &Boolean::OffValue),
        field<c::link_list>("pSelected", &Boolean::pSelected),
    };
}

constexpr auto of(std::type_identity<String>) noexcept
{
    return std::tuple{
        field<c::link_list>("pInvalidator", &String::pInvalidator),
        field<c::optional_enum>("Streamable", &String::Streamable),
        field<c::text_value_or_link>("Value", &String::Value),
    };
}

constexpr auto of(std::type_identity<Command>) noexcept
{
    // A new Command already holds the constants 0 for Value and 1 for CommandValue, in state value
    // rather than none, so both elements are written unless the record is changed.
    return std::tuple{
        field<c::link_list>("pInvalidator", &Command::pInvalidator),
        field<c::int_value_or_link>("Value", &Command::Value),
        field<c::int_value_or_link>("CommandValue", &Command::CommandValue),
        field<c::optional_unsigned>("PollingTime", &Command::PollingTime),
    };
}

constexpr auto of(std::type_identity<Integer>) noexcept
{
    // The value needs a codec of the whole record because three members share this place:
    // pValueCopyBefore, Value and pValueCopyAfter. Separate fields could not tell on reading which
    // side of pValue a copy stood on.
    return std::tuple{
        field<c::link_list>("pInvalidator", &Integer::pInvalidator),
        field<c::optional_enum>("Streamable", &Integer::Streamable),
        whole<c::integer_value>(),
        field<c::int_value_or_link>("Min", &Integer::Min),
        field<c::int_value_or_link>("Max", &Integer::Max),
        field<c::int_value_or_link>("Inc", &Integer::Inc),
        field<c::text>("Unit", &Integer::Unit),
        field<c::optional_enum>("Representation", &Integer::Representation),
        field<c::int_list>("ValidValueSet", &Integer::ValidValueSet),
        field<c::link_list>("pSelected", &Integer::pSelected),
    };
}

constexpr auto of(std::type_identity<Float>) noexcept
{
    return std::tuple{
        field<c::link_list>("pInvalidator", &Float::pInvalidator),
        field<c::optional_enum>("Streamable", &Float::Streamable),
        field<c::float_value_or_link>("Value", &Float::Value),
        field<c::float_value_or_link>("Min", &Float::Min),
        field<c::float_value_or_link>("Max", &Float::Max),
        field<c::float_value_or_link>("Inc", &Float::Inc),
        field<c::text>("Unit", &Float::Unit),
        field<c::optional_enum>("Representation", &Float::Representation),
        field<c::optional_enum>("DisplayNotation", &Float::DisplayNotation),
        field<c::optional_signed>("DisplayPrecision", &Float::DisplayPrecision),
    };
}

// An Enumeration's entries; they have no kind number of their own.
constexpr auto of(std::type_identity<EnumEntry>) noexcept
{
    // Value is written even when it is 0, the default. EnumEntry is no alternative of
    // node_variant, so kind_index_v gives node_kind_count for it, yet k_kind<EnumEntry> works like
    // any other table.
    return std::tuple{
        field<c::link_list>("pInvalidator", &EnumEntry::pInvalidator),
        field<c::required_signed>("Value", &EnumEntry::Value),
        field<c::optional_six_decimals>("NumericValue", &EnumEntry::NumericValue),
        field<c::text>("Symbolic", &EnumEntry::Symbolic),
        field<c::optional_enum>("IsSelfClearing", &EnumEntry::IsSelfClearing),
    };
}

constexpr auto of(std::type_identity<Enumeration>) noexcept
{
    // The entries are nested nodes rather than plain values, and their place in the tuple puts
    // them between Streamable and the Enumeration's own Value.
    return std::tuple{
        field<c::link_list>("pInvalidator", &Enumeration::pInvalidator),
        field<c::optional_enum>("Streamable", &Enumeration::Streamable),
        field<enum_entries>("EnumEntry", &Enumeration::entries),
        field<c::int_value_or_link>("Value", &Enumeration::Value),
        field<c::link_list>("pSelected", &Enumeration::pSelected),
        field<c::optional_unsigned>("PollingTime", &Enumeration::PollingTime),
    };
}

constexpr auto of(std::type_identity<Category>) noexcept
{
    // The order of pFeature is the display order, so the list must pass through in sequence,
    // unsorted.
    return std::tuple{
        field<c::link_list>("pInvalidator", &Category::pInvalidator),
        field<c::link_list>("pFeature", &Category::pFeature),
    };
}

// What the four formula kinds begin with; Constants is the codec of their
// constants' number kind.
template <class K, class Constants>
constexpr auto formula_head() noexcept
{
    // Constants has to match the element type of K::Constant: int_formula_constants for
    // std::int64_t, float_formula_constants for double.
    return std::tuple{
        field<c::link_list>("pInvalidator", &K::pInvalidator),
        field<c::optional_enum>("Streamable", &K::Streamable),
        field<c::formula_variables>("pVariable", &K::pVariable),
        field<Constants>("Constant", &K::Constant),
        field<c::formula_expressions>("Expression", &K::Expression),
    };
}

// DisplayNotation, DisplayPrecision and IsLinear of a Converter are kept
// too, so that rewriting a camera's node keeps them.
constexpr auto of(std::type_identity<IntConverter>) noexcept
{
    // tuple_cat flattens both parts into one tuple, so a walk sees a single list with the
    // variables, constants and expressions ahead of the formulas. The formulas are required texts:
    // an empty one still yields its element.
    return std::tuple_cat(formula_head<IntConverter, c::int_formula_constants>(), std::tuple{
        field<c::required_text>("FormulaTo", &IntConverter::FormulaTo),
        field<c::required_text>("FormulaFrom", &IntConverter::FormulaFrom),
        field<c::text>("pValue", &IntConverter::pValue),
        field<c::text>("Unit", &IntConverter::Unit),
        field<c::optional_enum>("Representation", &IntConverter::Representation),
        field<c::optional_enum>("Slope", &IntConverter::Slope),
    });
}

constexpr auto of(std::type_identity<Converter>) noexcept
{
    // Unlike IntConverter, the constants are doubles and Representation comes from the float set.
    return std::tuple_cat(formula_head<Converter, c::float_formula_constants>(), std::tuple{
        field<c::required_text>("FormulaTo", &Converter::FormulaTo),
        field<c::required_text>("FormulaFrom", &Converter::FormulaFrom),
        field<c::text>("pValue", &Converter::pValue),
        field<c::text>("Unit", &Converter::Unit),
        field<c::optional_enum>("Representation", &Converter::Representation),
        field<c::optional_enum>("DisplayNotation", &Converter::DisplayNotation),
        field<c::optional_signed>("DisplayPrecision", &Converter::DisplayPrecision),
        field<c::optional_enum>("Slope", &Converter::Slope),
        field<c::optional_enum>("IsLinear", &Converter::IsLinear),
    });
}

constexpr auto of(std::type_identity<IntSwissKnife>) noexcept
{
    // A knife has one Formula and no pValue, where a converter has a formula for each direction.
    return std::tuple_cat(formula_head<IntSwissKnife, c::int_formula_constants>(), std::tuple{
        field<c::required_text>("Formula", &IntSwissKnife::Formula),
        field<c::text>("Unit", &IntSwissKnife::Unit),
        field<c::optional_enum>("Representation", &IntSwissKnife::Representation),
    });
}

constexpr auto of(std::type_identity<SwissKnife>) noexcept
{
    return std::tuple_cat(formula_head<SwissKnife, c::float_formula_constants>(), std::tuple{
        field<c::required_text>("Formula", &SwissKnife::Formula),
        field<c::text>("Unit", &SwissKnife::Unit),
        field<c::optional_enum>("Representation", &SwissKnife::Representation),
        field<c::optional_enum>("DisplayNotation", &SwissKnife::DisplayNotation),
        field<c::optional_signed>("DisplayPrecision", &SwissKnife::DisplayPrecision),
    });
}

// The type_identity tag selects a table without building a record, and keeps a derived kind from
// matching a base's overload. This must stay below the overloads: argument-dependent lookup
// searches genicam_gen and std, not this nested namespace, so an overload added further down would
// not be found.
template <class K>
inline constexpr auto k_kind = of(std::type_identity<K>{});

// Reads every field of the table from the element into the record.
template <class Table, class Record>
void read_all(const Table& table, pugi::xml_node element, Record& record)
{
    // Fields are read one at a time into the same record, so a member that its codec leaves alone
    // keeps what the record held before the call.
    std::apply([&](const auto&... fields) { (fields.read(element, record), ...); }, table);
}

// Appends every field of the table, in the table's order.
template <class Table, class Record>
void write_all(const Table& table, pugi::xml_node element, const Record& record)
{
    // The comma fold runs strictly left to right, which is what guarantees the element order.
    // Calling this twice on one element appends the fields twice.
    std::apply([&](const auto&... fields) { (fields.write(element, record), ...); }, table);
}

} // namespace genicam_gen::fields
