#include "genicam_generator/xml_writer.h"

#include <array>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "genicam_generator/node_name.h"

namespace genicam_gen {

namespace {

template <class E, std::size_t N>
std::string_view enum_text(E value, const std::array<std::string_view, N>& texts) noexcept
{
    // Values outside the list are written as an empty text.
    const auto raw = static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(value));
    if (raw < 0 || raw >= static_cast<std::int64_t>(N))
        return {};
    return texts[static_cast<std::size_t>(raw)];
}

constexpr std::array<std::string_view, 2> k_yes_no = {"Yes", "No"};
constexpr std::array<std::string_view, 2> k_name_space = {"Custom", "Standard"};
constexpr std::array<std::string_view, 3> k_merge_priority = {"-1", "0", "+1"};
constexpr std::array<std::string_view, 4> k_visibility = {"Beginner", "Expert", "Guru", "Invisible"};
constexpr std::array<std::string_view, 3> k_access_mode = {"RW", "RO", "WO"};
constexpr std::array<std::string_view, 3> k_cachable = {"WriteThrough", "WriteAround", "NoCache"};
constexpr std::array<std::string_view, 2> k_sign = {"Signed", "Unsigned"};
constexpr std::array<std::string_view, 2> k_endianess = {"LittleEndian", "BigEndian"};
constexpr std::array<std::string_view, 7> k_int_representation = {
    "Linear", "Logarithmic", "Boolean", "PureNumber", "HexNumber", "IPV4Address", "MACAddress"};
constexpr std::array<std::string_view, 3> k_float_representation = {"Linear", "Logarithmic", "PureNumber"};
constexpr std::array<std::string_view, 3> k_display_notation = {"Automatic", "Fixed", "Scientific"};
constexpr std::array<std::string_view, 4> k_slope = {"Increasing", "Decreasing", "Varying", "Automatic"};
constexpr std::array<std::string_view, 7> k_standard_name_space = {"None", "IIDC", "GEV", "CL",
                                                                   "U3V",  "CXP",  "CLHS"};

std::string_view text_of(yes_no v) noexcept { return enum_text(v, k_yes_no); }
std::string_view text_of(name_space v) noexcept { return enum_text(v, k_name_space); }
std::string_view text_of(merge_priority v) noexcept { return enum_text(v, k_merge_priority); }
std::string_view text_of(visibility v) noexcept { return enum_text(v, k_visibility); }
std::string_view text_of(access_mode v) noexcept { return enum_text(v, k_access_mode); }
std::string_view text_of(cachable v) noexcept { return enum_text(v, k_cachable); }
std::string_view text_of(sign v) noexcept { return enum_text(v, k_sign); }
std::string_view text_of(endianess v) noexcept { return enum_text(v, k_endianess); }
std::string_view text_of(int_representation v) noexcept { return enum_text(v, k_int_representation); }
std::string_view text_of(float_representation v) noexcept { return enum_text(v, k_float_representation); }
std::string_view text_of(display_notation v) noexcept { return enum_text(v, k_display_notation); }
std::string_view text_of(slope v) noexcept { return enum_text(v, k_slope); }
std::string_view text_of(standard_name_space v) noexcept { return enum_text(v, k_standard_name_space); }

std::string signed_text(std::int64_t v) { return fmt::format("{}", v); }
std::string unsigned_text(std::uint64_t v) { return fmt::format("{}", v); }
std::string address_text(std::int64_t v) { return v < 0 ? fmt::format("{}", v) : fmt::format("0x{:X}", v); }
std::string prefixed_hex_text(std::uint64_t v) { return fmt::format("0x{:X}", v); }
std::string bare_hex_text(std::uint64_t v) { return fmt::format("{:X}", v); }
// 17 significant digits: every double reads back to the same bits.
std::string float_text(double v) { return fmt::format("{:.17g}", v); }
std::string six_decimals_text(double v) { return fmt::format("{:f}", v); }
std::string bool_text(bool v) { return v ? "1" : "0"; }
std::string plain_text(const std::string& v) { return v; }

pugi::xml_node append_element(pugi::xml_node parent, std::string_view name, std::string_view text)
{
    auto child = parent.append_child(std::string(name).c_str());
    child.text().set(std::string(text).c_str());
    return child;
}

void append_if_not_empty(pugi::xml_node parent, std::string_view name, const std::string& text)
{
    if (!text.empty())
        append_element(parent, name, text);
}

template <class E>
void append_enum_if_set(pugi::xml_node parent, std::string_view name, const std::optional<E>& value)
{
    if (value)
        append_element(parent, name, text_of(*value));
}

void append_signed_if_set(pugi::xml_node parent, std::string_view name, const std::optional<std::int64_t>& value)
{
    if (value)
        append_element(parent, name, signed_text(*value));
}

void append_unsigned_if_set(pugi::xml_node parent, std::string_view name, const std::optional<std::uint64_t>& value)
{
    if (value)
        append_element(parent, name, unsigned_text(*value));
}

void append_list(pugi::xml_node parent, std::string_view name, const links& list)
{
    for (const auto& member : list)
        append_element(parent, name, member);
}

void append_attribute(pugi::xml_node element, const char* name, std::string_view value)
{
    element.append_attribute(name).set_value(std::string(value).c_str());
}

// The constant element X in state value, pX in state link, nothing in state none.
template <class T, class Format>
void append_value_or_link(pugi::xml_node parent, std::string_view name, const value_or_link<T>& field, Format format)
{
    if (field.state == value_state::value)
        append_element(parent, name, format(field.value));
    else if (field.state == value_state::link)
        append_element(parent, fmt::format("p{}", name), field.link.Name);
}

template <class Constant, class Format>
void append_formula_variables(pugi::xml_node parent, const std::vector<formula_variable>& variables,
                              const std::vector<Constant>& constants, const std::vector<formula_expression>& expressions,
                              Format format_constant)
{
    for (const auto& variable : variables)
        append_attribute(append_element(parent, "pVariable", variable.link), "Name", variable.Name);
    for (const auto& constant : constants)
        append_attribute(append_element(parent, "Constant", format_constant(constant.value)), "Name", constant.Name);
    for (const auto& expression : expressions)
        append_attribute(append_element(parent, "Expression", expression.text), "Name", expression.Name);
}

void clear_element(pugi::xml_node element)
{
    element.remove_attributes();
    element.remove_children();
}

template <node_kind K>
void begin_node(pugi::xml_node element, const K& node)
{
    clear_element(element);
    write_node_base(element, kind_element_name(kind_index_v<K>), node);
}

template <register_kind K>
void begin_register_node(pugi::xml_node element, const K& node)
{
    begin_node(element, node);
    write_register_base(element, node);
}

void write_enum_entry(pugi::xml_node parent, const EnumEntry& entry)
{
    auto element = parent.append_child("EnumEntry");
    write_node_base(element, "EnumEntry", entry);
    append_list(element, "pInvalidator", entry.pInvalidator);
    append_element(element, "Value", signed_text(entry.Value));
    if (entry.NumericValue)
        append_element(element, "NumericValue", six_decimals_text(*entry.NumericValue));
    append_if_not_empty(element, "Symbolic", entry.Symbolic);
    append_enum_if_set(element, "IsSelfClearing", entry.IsSelfClearing);
}

} // namespace

void write_node_base(pugi::xml_node element, std::string_view element_name, const node_base& node)
{
    element.set_name(std::string(element_name).c_str());
    append_attribute(element, "Name", node.Name);
    if (node.NameSpace)
        append_attribute(element, "NameSpace", text_of(*node.NameSpace));
    if (node.MergePriority)
        append_attribute(element, "MergePriority", text_of(*node.MergePriority));
    if (node.ExposeStatic)
        append_attribute(element, "ExposeStatic", text_of(*node.ExposeStatic));
    if (!node.Extension.empty()) {
        auto extension = element.append_child("Extension");
        for (const auto& entry : node.Extension)
            append_element(extension, entry.element, entry.text);
    }
    append_if_not_empty(element, "ToolTip", node.ToolTip);
    append_if_not_empty(element, "Description", node.Description);
    append_if_not_empty(element, "DisplayName", node.DisplayName);
    append_enum_if_set(element, "Visibility", node.Visibility);
    append_if_not_empty(element, "DocuURL", node.DocuURL);
    append_enum_if_set(element, "IsDeprecated", node.IsDeprecated);
    if (node.EventID)
        append_element(element, "EventID", bare_hex_text(*node.EventID));
    append_if_not_empty(element, "pIsImplemented", node.pIsImplemented);
    append_if_not_empty(element, "pIsAvailable", node.pIsAvailable);
    append_if_not_empty(element, "pIsLocked", node.pIsLocked);
    append_if_not_empty(element, "pBlockPolling", node.pBlockPolling);
    append_enum_if_set(element, "ImposedAccessMode", node.ImposedAccessMode);
    append_list(element, "pError", node.pError);
    append_if_not_empty(element, "pAlias", node.pAlias);
    append_if_not_empty(element, "pCastAlias", node.pCastAlias);
}

void write_register_base(pugi::xml_node element, const register_base& node)
{
    append_enum_if_set(element, "Streamable", node.Streamable);
    for (auto address : node.Address)
        append_element(element, "Address", address_text(address));
    if (node.Address.empty() && node.pAddress.empty() && node.pIndex.empty())
        append_element(element, "Address", "0x0");
    append_list(element, "pAddress", node.pAddress);
    for (const auto& index : node.pIndex) {
        auto child = append_element(element, "pIndex", index.index);
        if (index.Offset)
            append_attribute(child, "Offset", address_text(*index.Offset));
        if (!index.pOffset.empty())
            append_attribute(child, "pOffset", index.pOffset);
    }
    if (node.Length.state == value_state::link)
        append_element(element, "pLength", node.Length.link.Name);
    else
        append_element(element, "Length", unsigned_text(node.Length.value));
    append_element(element, "AccessMode", text_of(node.AccessMode));
    append_element(element, "pPort", node.pPort.empty() ? std::string("Device") : node.pPort);
    append_enum_if_set(element, "Cachable", node.Cachable);
    append_unsigned_if_set(element, "PollingTime", node.PollingTime);
    append_list(element, "pInvalidator", node.pInvalidator);
}

void write_node(pugi::xml_node element, const Port& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_value_or_link(element, "ChunkID", node.ChunkID, bare_hex_text);
    append_enum_if_set(element, "CacheChunkData", node.CacheChunkData);
}

void write_node(pugi::xml_node element, const IntReg& node)
{
    begin_register_node(element, node);
    append_enum_if_set(element, "Sign", node.Sign);
    append_element(element, "Endianess", text_of(node.Endianess));
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
    append_list(element, "pSelected", node.pSelected);
}

void write_node(pugi::xml_node element, const FloatReg& node)
{
    begin_register_node(element, node);
    append_element(element, "Endianess", text_of(node.Endianess));
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
    append_enum_if_set(element, "DisplayNotation", node.DisplayNotation);
    append_signed_if_set(element, "DisplayPrecision", node.DisplayPrecision);
}

void write_node(pugi::xml_node element, const StringReg& node)
{
    begin_register_node(element, node);
}

void write_node(pugi::xml_node element, const MaskedIntReg& node)
{
    begin_register_node(element, node);
    if (const auto* bit = std::get_if<single_bit>(&node.Bits)) {
        append_element(element, "Bit", prefixed_hex_text(bit->Bit));
    } else {
        const auto& range = std::get<bit_range>(node.Bits);
        append_element(element, "LSB", prefixed_hex_text(range.LSB));
        append_element(element, "MSB", prefixed_hex_text(range.MSB));
    }
    append_enum_if_set(element, "Sign", node.Sign);
    append_element(element, "Endianess", text_of(node.Endianess));
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
    append_list(element, "pSelected", node.pSelected);
}

void write_node(pugi::xml_node element, const Register& node)
{
    begin_register_node(element, node);
}

void write_node(pugi::xml_node element, const Boolean& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    append_value_or_link(element, "Value", node.Value, bool_text);
    append_signed_if_set(element, "OnValue", node.OnValue);
    append_signed_if_set(element, "OffValue", node.OffValue);
    append_list(element, "pSelected", node.pSelected);
}

void write_node(pugi::xml_node element, const String& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    append_value_or_link(element, "Value", node.Value, plain_text);
}

void write_node(pugi::xml_node element, const Command& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_value_or_link(element, "Value", node.Value, signed_text);
    append_value_or_link(element, "CommandValue", node.CommandValue, signed_text);
    append_unsigned_if_set(element, "PollingTime", node.PollingTime);
}

void write_node(pugi::xml_node element, const Integer& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    append_list(element, "pValueCopy", node.pValueCopyBefore);
    append_value_or_link(element, "Value", node.Value, signed_text);
    append_list(element, "pValueCopy", node.pValueCopyAfter);
    append_value_or_link(element, "Min", node.Min, signed_text);
    append_value_or_link(element, "Max", node.Max, signed_text);
    append_value_or_link(element, "Inc", node.Inc, signed_text);
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
    if (!node.ValidValueSet.empty())
        append_element(element, "ValidValueSet", fmt::format("{}", fmt::join(node.ValidValueSet, ";")));
    append_list(element, "pSelected", node.pSelected);
}

void write_node(pugi::xml_node element, const Float& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    append_value_or_link(element, "Value", node.Value, float_text);
    append_value_or_link(element, "Min", node.Min, float_text);
    append_value_or_link(element, "Max", node.Max, float_text);
    append_value_or_link(element, "Inc", node.Inc, float_text);
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
    append_enum_if_set(element, "DisplayNotation", node.DisplayNotation);
    append_signed_if_set(element, "DisplayPrecision", node.DisplayPrecision);
}

void write_node(pugi::xml_node element, const Enumeration& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    for (const auto& entry : node.entries)
        write_enum_entry(element, entry);
    append_value_or_link(element, "Value", node.Value, signed_text);
    append_list(element, "pSelected", node.pSelected);
    append_unsigned_if_set(element, "PollingTime", node.PollingTime);
}

void write_node(pugi::xml_node element, const Category& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_list(element, "pFeature", node.pFeature);
}

void write_node(pugi::xml_node element, const IntConverter& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    append_formula_variables(element, node.pVariable, node.Constant, node.Expression, signed_text);
    append_element(element, "FormulaTo", node.FormulaTo);
    append_element(element, "FormulaFrom", node.FormulaFrom);
    append_if_not_empty(element, "pValue", node.pValue);
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
    append_enum_if_set(element, "Slope", node.Slope);
}

void write_node(pugi::xml_node element, const Converter& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    append_formula_variables(element, node.pVariable, node.Constant, node.Expression, six_decimals_text);
    append_element(element, "FormulaTo", node.FormulaTo);
    append_element(element, "FormulaFrom", node.FormulaFrom);
    append_if_not_empty(element, "pValue", node.pValue);
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
    append_enum_if_set(element, "DisplayNotation", node.DisplayNotation);
    append_signed_if_set(element, "DisplayPrecision", node.DisplayPrecision);
    append_enum_if_set(element, "Slope", node.Slope);
    append_enum_if_set(element, "IsLinear", node.IsLinear);
}

void write_node(pugi::xml_node element, const IntSwissKnife& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    append_formula_variables(element, node.pVariable, node.Constant, node.Expression, signed_text);
    append_element(element, "Formula", node.Formula);
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
}

void write_node(pugi::xml_node element, const SwissKnife& node)
{
    begin_node(element, node);
    append_list(element, "pInvalidator", node.pInvalidator);
    append_enum_if_set(element, "Streamable", node.Streamable);
    append_formula_variables(element, node.pVariable, node.Constant, node.Expression, six_decimals_text);
    append_element(element, "Formula", node.Formula);
    append_if_not_empty(element, "Unit", node.Unit);
    append_enum_if_set(element, "Representation", node.Representation);
    append_enum_if_set(element, "DisplayNotation", node.DisplayNotation);
    append_signed_if_set(element, "DisplayPrecision", node.DisplayPrecision);
}

void write_node(pugi::xml_node element, const node_variant& node)
{
    std::visit([&](const auto& kind) { write_node(element, kind); }, node);
}

void write_document_header(pugi::xml_node element, const document_info& info)
{
    clear_element(element);
    element.set_name("RegisterDescription");
    append_attribute(element, "ModelName", to_genicam_node_name(info.ModelName));
    append_attribute(element, "VendorName", to_genicam_node_name(info.VendorName));
    if (!info.ToolTip.empty())
        append_attribute(element, "ToolTip", info.ToolTip);
    append_attribute(element, "StandardNameSpace", text_of(info.StandardNameSpace));
    append_attribute(element, "SchemaMajorVersion", "1");
    append_attribute(element, "SchemaMinorVersion", "1");
    append_attribute(element, "SchemaSubMinorVersion", "0");
    append_attribute(element, "MajorVersion", unsigned_text(info.MajorVersion));
    append_attribute(element, "MinorVersion", unsigned_text(info.MinorVersion));
    append_attribute(element, "SubMinorVersion", unsigned_text(info.SubMinorVersion));
    append_attribute(element, "ProductGuid", std::string_view(info.ProductGuid.data(), info.ProductGuid.size()));
    append_attribute(element, "VersionGuid", std::string_view(info.VersionGuid.data(), info.VersionGuid.size()));
    append_attribute(element, "xmlns", genapi_namespace);
    append_attribute(element, "xmlns:xsi", xml_schema_instance_namespace);
    append_attribute(element, "xsi:schemaLocation", genapi_schema_location);
}

void xml_string_writer::write(const void* data, std::size_t size)
{
    m_text.append(static_cast<const char*>(data), size);
}

std::string serialize_to_string(const pugi::xml_node& document)
{
    xml_string_writer writer;
    document.print(writer, "\t", pugi::format_default, pugi::encoding_utf8, 0);
    return writer.take();
}

} // namespace genicam_gen
