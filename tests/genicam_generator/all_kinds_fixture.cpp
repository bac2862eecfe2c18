/*
 * Builds by hand a list of 25 node records, a sample document header, and the XML text made from
 * both. A record passes through up to three steps: full_base fills the fields common to the kinds,
 * fill_register or fill_formula adds those of registers or formulas, and all_kinds_nodes sets the
 * rest. Where a field takes either a constant or a link, a second, sparse record of the kind often
 * holds the other form. Nodes refer to each other by plain name, so renaming one here means
 * renaming it in each link that uses it.
 */
#include "all_kinds_fixture.h"

#include <pugixml.hpp>

#include "genicam_generator/xml_writer.h"

namespace genicam_gen_test {

using namespace genicam_gen;

namespace {

// The links set here name ImplFlag, IndexInt and ErrorEnum, which all_kinds_nodes must therefore
// contain. Those three nodes are built with this function too and so point at themselves, which is
// enough for names that merely have to resolve.
template <class K>
K full_base(std::string name)
{
    K node(std::move(name));
    node.NameSpace = name_space::Custom;
    node.MergePriority = merge_priority::plus_one;
    node.ExposeStatic = yes_no::No;
    // The second pair has an empty text, so that an extension without content is covered as well.
    node.Extension = {{"VendorHint", "1"}, {"Empty", ""}};
    // The texts are built from node.Name because the parameter has been moved from by now.
    node.ToolTip = "Tip of " + node.Name;
    node.Description = "Description of " + node.Name;
    node.DisplayName = "Display " + node.Name;
    node.Visibility = visibility::Guru;
    node.DocuURL = "http://example.com/doc.html";
    node.IsDeprecated = yes_no::No;
    node.EventID = 0x1A2B;
    node.pIsImplemented = "ImplFlag";
    node.pIsAvailable = "ImplFlag";
    node.pIsLocked = "IndexInt";
    node.pBlockPolling = "IndexInt";
    node.ImposedAccessMode = access_mode::RO;
    node.pError = {"ErrorEnum"};
    node.pAlias = "IndexInt";
    node.pCastAlias = "IndexInt";
    return node;
}

// Fills what the register kinds share. Length is set as a link here, and kinds that need a number
// overwrite it after the call.
template <class K>
void fill_register(K& reg)
{
    reg.Streamable = yes_no::Yes;
    // Two constant addresses, one of them negative, stand next to the linked address and the
    // indexes below, so each way of giving an address occurs.
    reg.Address = {0x1000, -16};
    reg.pAddress = {"IndexInt"};
    // The first index carries a number, the second leaves the number out and names a node in its
    // place.
    reg.pIndex = {{"IndexInt", 8, ""}, {"IndexInt", std::nullopt, "IndexInt"}};
    reg.Length = value_or_link<std::uint64_t>(make_link_elem("IndexInt"));
    reg.AccessMode = access_mode::RO;
    // Names the Port that all_kinds_nodes puts first.
    reg.pPort = "Device";
    reg.Cachable = cachable::NoCache;
    reg.PollingTime = 100;
    reg.pInvalidator = {"IndexInt"};
}

// The type of constant is left open because the integer kinds pass std::int64_t and the floating
// ones double.
template <class K>
void fill_formula(K& node, auto constant)
{
    node.pInvalidator = {"IndexInt"};
    node.Streamable = yes_no::Yes;
    // The expression uses V and C. C is defined on the next line, while V has to come from the
    // pVariable that the caller sets.
    node.Expression = {{"E", "V+C"}};
    node.Constant = {{"C", constant}};
}

} // namespace

// The position in the list matters: the round trip test picks nodes by index and has the count 25
// written out, so a node added here needs that number raised there.
std::vector<node_variant> all_kinds_nodes()
{
    std::vector<node_variant> nodes;

    auto port = full_base<Port>("Device");
    port.pInvalidator = {"IndexInt"};
    port.ChunkID = std::uint64_t{0x4000};
    port.CacheChunkData = yes_no::Yes;
    nodes.emplace_back(std::move(port));

    Port chunk_port("ChunkPort");
    // The link form of ChunkID; the full port above has the number.
    chunk_port.ChunkID = make_link_elem("TextValue");
    nodes.emplace_back(std::move(chunk_port));

    auto int_reg = full_base<IntReg>("IntRegFull");
    fill_register(int_reg);
    int_reg.Sign = sign::Unsigned;
    int_reg.Endianess = endianess::BigEndian;
    int_reg.Unit = "ms";
    int_reg.Representation = int_representation::HexNumber;
    int_reg.pSelected = {"FloatSrc"};
    nodes.emplace_back(std::move(int_reg));

    auto float_reg = full_base<FloatReg>("FloatRegFull");
    fill_register(float_reg);
    // Replaces the link from fill_register with 8 bytes, the size of a double.
    float_reg.Length = std::uint64_t{8};
    float_reg.Endianess = endianess::BigEndian;
    float_reg.Unit = "dB";
    float_reg.Representation = float_representation::Logarithmic;
    float_reg.DisplayNotation = display_notation::Fixed;
    float_reg.DisplayPrecision = 3;
    nodes.emplace_back(std::move(float_reg));

    auto string_reg = full_base<StringReg>("TextReg");
    fill_register(string_reg);
    nodes.emplace_back(std::move(string_reg));

    auto masked = full_base<MaskedIntReg>("MaskedBits");
    fill_register(masked);
    masked.Length = std::uint64_t{4};   // the schema has no pLength here
    // A range of bits here, and a single bit in the next record, are the two forms that Bits can
    // take.
    masked.Bits = bit_range{2, 5};
    masked.Sign = sign::Signed;
    masked.Endianess = endianess::BigEndian;
    masked.Unit = "px";
    masked.Representation = int_representation::PureNumber;
    masked.pSelected = {"IndexInt"};
    nodes.emplace_back(std::move(masked));

    MaskedIntReg masked_bit("MaskedBit");
    masked_bit.Address = {0x20};
    masked_bit.Length = std::uint64_t{4};
    // The highest bit number in a register of 4 bytes: 4 * 8 - 1 = 31.
    masked_bit.Bits = single_bit{31};
    nodes.emplace_back(std::move(masked_bit));

    auto raw = full_base<Register>("RawReg");
    fill_register(raw);
    nodes.emplace_back(std::move(raw));

    // The target of the pIsImplemented and pIsAvailable links from full_base, so the name is
    // fixed.
    auto flag = full_base<Boolean>("ImplFlag");
    flag.pInvalidator = {"IndexInt"};
    flag.Streamable = yes_no::No;
    flag.Value = true;
    flag.OnValue = 1;
    flag.OffValue = -1;
    flag.pSelected = {"IndexInt"};
    nodes.emplace_back(std::move(flag));

    Boolean linked_flag("LinkedFlag");
    linked_flag.Value = make_link_elem("IndexInt");
    nodes.emplace_back(std::move(linked_flag));

    auto text = full_base<String>("TextValue");
    text.pInvalidator = {"IndexInt"};
    text.Streamable = yes_no::Yes;
    // Contains the characters that have a meaning in XML, so the text survives only if it is
    // escaped on writing and restored on reading.
    text.Value = std::string("hello <world> & \"you\"");
    nodes.emplace_back(std::move(text));

    String linked_text("LinkedText");
    linked_text.Value = make_link_elem("TextReg");
    nodes.emplace_back(std::move(linked_text));

    auto command = full_base<Command>("Trigger");
    command.pInvalidator = {"IndexInt"};
    command.Value = make_link_elem("IndexInt");
    // Value is a link and CommandValue a number here; the next command gives CommandValue as a
    // link.
    command.CommandValue = std::int64_t{-5};
    command.PollingTime = 10;
    nodes.emplace_back(std::move(command));

    Command linked_command("TriggerLinked");
    linked_command.CommandValue = make_link_elem("IndexInt");
    nodes.emplace_back(std::move(linked_command));

    // The target of most links in this list. Its own pInvalidator names another node, IntRegFull.
    auto integer = full_base<Integer>("IndexInt");
    integer.pInvalidator = {"IntRegFull"};
    integer.Streamable = yes_no::Yes;
    integer.Value = std::int64_t{7};
    integer.Min = std::int64_t{-5};
    integer.Max = std::int64_t{100};
    integer.Inc = std::int64_t{2};
    integer.Unit = "Hz";
    integer.Representation = int_representation::Linear;
    integer.ValidValueSet = {1, -5, 9};
    integer.pSelected = {"FloatSrc", "IntRegFull"};
    nodes.emplace_back(std::move(integer));

    Integer copied("CopiedInt");
    // Copy targets stand both before and after the value, and the second list has two names so
    // that their order counts.
    copied.pValueCopyBefore = {"IndexInt"};
    copied.Value = make_link_elem("IntRegFull");
    copied.pValueCopyAfter = {"MaskedBits", "MaskedBit"};
    copied.Min = make_link_elem("IndexInt");
    copied.Max = make_link_elem("IndexInt");
    copied.Inc = make_link_elem("IndexInt");
    nodes.emplace_back(std::move(copied));

    auto floating = full_base<Float>("FloatSrc");
    floating.pInvalidator = {"IndexInt"};
    floating.Streamable = yes_no::No;
    // Neither 0.1 nor the 1.0 / 3.0 below is exact in binary, and -1.5e300 needs an exponent, so
    // these values show whether numbers are printed with enough digits to read back the same.
    floating.Value = 0.1;
    floating.Min = -1.5e300;
    floating.Max = 1.0 / 3.0;
    floating.Inc = 0.25;
    floating.Unit = "s";
    floating.Representation = float_representation::PureNumber;
    floating.DisplayNotation = display_notation::Scientific;
    floating.DisplayPrecision = 4;
    nodes.emplace_back(std::move(floating));

    Float linked_float("FloatLinked");
    linked_float.Value = make_link_elem("FloatRegFull");
    linked_float.Min = make_link_elem("FloatSrc");
    linked_float.Max = make_link_elem("FloatSrc");
    linked_float.Inc = make_link_elem("FloatSrc");
    nodes.emplace_back(std::move(linked_float));

    auto enumeration = full_base<Enumeration>("ErrorEnum");
    enumeration.pInvalidator = {"IndexInt"};
    enumeration.Streamable = yes_no::Yes;
    // The reference is used only before the second add_entry, so nothing here depends on entries
    // staying in place when another is added.
    auto& entry = enumeration.add_entry("EntryFull", "Entry full", -1);
    entry.ToolTip = "Entry tip";
    entry.pIsAvailable = "ImplFlag";
    entry.pInvalidator = {"IndexInt"};
    entry.NumericValue = 1.5;
    entry.Symbolic = "Sym";
    entry.IsSelfClearing = yes_no::Yes;
    enumeration.add_entry("EntryPlain", "", 4);
    enumeration.Value = make_link_elem("IndexInt");
    enumeration.pSelected = {"IndexInt"};
    enumeration.PollingTime = 50;
    nodes.emplace_back(std::move(enumeration));

    Enumeration constant_enum("ConstantEnum");
    constant_enum.add_entry("Only", "Only", 0);
    // The number form of Value, equal to the value of the one entry; ErrorEnum above has the link
    // form.
    constant_enum.Value = std::int64_t{0};
    nodes.emplace_back(std::move(constant_enum));

    // Lists four features by name, and those nodes are part of this list too.
    auto category = full_base<Category>("Root");
    category.pInvalidator = {"IndexInt"};
    category.pFeature = {"IndexInt", "FloatSrc", "ErrorEnum", "Trigger"};
    nodes.emplace_back(std::move(category));

    auto int_converter = full_base<IntConverter>("IntConv");
    fill_formula(int_converter, std::int64_t{-3});
    // Supplies the V that the expression from fill_formula refers to.
    int_converter.pVariable = {{"V", "IndexInt"}};
    // The two formulas undo each other: 3 becomes 6 on the way to the device side and 3 again on
    // the way back.
    int_converter.FormulaTo = "FROM*2";
    int_converter.FormulaFrom = "TO/2";
    int_converter.pValue = "IndexInt";
    int_converter.Unit = "mm";
    int_converter.Representation = int_representation::Logarithmic;
    int_converter.Slope = slope::Increasing;
    nodes.emplace_back(std::move(int_converter));

    auto converter = full_base<Converter>("FloatConv");
    fill_formula(converter, 2.5);
    converter.pVariable = {{"V", "FloatSrc"}};
    converter.FormulaTo = "FROM*2";
    converter.FormulaFrom = "TO/2";
    converter.pValue = "FloatSrc";
    converter.Unit = "mm";
    converter.Representation = float_representation::Linear;
    converter.DisplayNotation = display_notation::Automatic;
    converter.DisplayPrecision = 2;
    converter.Slope = slope::Varying;
    converter.IsLinear = yes_no::Yes;
    nodes.emplace_back(std::move(converter));

    // The knives have a single Formula and no pValue. With V linked to IndexInt, whose value is 7,
    // and C = 4, the formula V*C stands for 28.
    auto int_knife = full_base<IntSwissKnife>("IntKnife");
    fill_formula(int_knife, std::int64_t{4});
    int_knife.pVariable = {{"V", "IndexInt"}};
    int_knife.Formula = "V*C";
    int_knife.Unit = "ms";
    int_knife.Representation = int_representation::MACAddress;
    nodes.emplace_back(std::move(int_knife));

    auto knife = full_base<SwissKnife>("FloatKnife");
    fill_formula(knife, -0.5);
    knife.pVariable = {{"V", "FloatSrc"}};
    knife.Formula = "V*C";
    knife.Unit = "ms";
    knife.Representation = float_representation::Logarithmic;
    knife.DisplayNotation = display_notation::Fixed;
    knife.DisplayPrecision = 6;
    nodes.emplace_back(std::move(knife));

    return nodes;
}

document_info fixture_info()
{
    document_info info;
    info.ModelName = "Fixture Model";
    info.VendorName = "Brumo";
    info.ToolTip = "Every node kind";
    info.StandardNameSpace = standard_name_space::GEV;
    // Three different numbers, so that a mix-up between them would be visible in the text.
    info.MajorVersion = 2;
    info.MinorVersion = 3;
    info.SubMinorVersion = 4;
    return info;
}

// Goes through the same header and node writers as real documents, so what the schema check sees
// is their output.
std::string write_document(const document_info& info, const std::vector<node_variant>& nodes)
{
    pugi::xml_document document;
    // The declaration is appended first because it has to precede the root element in the text.
    auto declaration = document.append_child(pugi::node_declaration);
    declaration.set_name("xml");
    declaration.append_attribute("version").set_value("1.0");
    auto root = document.append_child("RegisterDescription");
    // The header goes onto the root before the nodes are appended. Each node element starts out as
    // "Node" and gets the name of its kind from write_node.
    write_document_header(root, info);
    for (const auto& node : nodes)
        write_node(root.append_child("Node"), node);
    return serialize_to_string(document);
}

} // namespace genicam_gen_test
