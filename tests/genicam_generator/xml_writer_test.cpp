/*
 * Checks the XML that write_node, write_document_header and the serialiser produce. The node tests
 * append a placeholder element to a fresh pugixml document, let write_node fill it, and compare
 * its name, attributes and children as plain strings. A table of single-value cases drives one
 * parameterised test for number and enum texts, while the header tests share a helper that starts
 * from an element with old content. The last group compares whole document texts, covering
 * indentation, schema validity and independence from the process locale, which one test changes
 * and a guard restores.
 */
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <unistd.h>

#include "all_kinds_fixture.h"
#include "genicam_generator/xml_writer.h"
#include "schema_check.h"

namespace {

using namespace genicam_gen;

// "Name=text" of every child element, in order.
std::vector<std::string> children_of(pugi::xml_node element)
{
    std::vector<std::string> out;
    // children() visits comments as well as elements, and text().get() gives an empty string where
    // there is no text. An element without text therefore appears as "Name=", and a comment as a
    // lone "=", so neither can go unnoticed in a comparison.
    for (auto child : element.children())
        out.push_back(std::string(child.name()) + "=" + child.text().get());
    return out;
}

// The returned node is only a handle into the document, so the document must outlive it. Calling
// this several times on one document is fine: each call appends its own top-level element and
// returns that one.
template <class K>
pugi::xml_node write_into(pugi::xml_document& document, const K& node)
{
    // The placeholder name is meant to disappear, since write_node renames the element after the
    // node's kind.
    auto element = document.append_child("Placeholder");
    write_node(element, node_variant(node));
    return element;
}

struct default_kind_case {
    // Serves both as the trace label and as the element name that write_node must set.
    const char* name;
    node_variant node;
    std::vector<std::string> children;
};

// What a register kind writes when only its name is set. The port text is Device although the
// record names no port.
const std::vector<std::string> k_register_defaults = {"Address=0x0", "Length=0", "AccessMode=RW", "pPort=Device"};

// Both lists are taken by value, so the shared defaults stay unchanged. For IntReg the four
// register defaults plus one Endianess entry make five expected children, in that order.
std::vector<std::string> plus(std::vector<std::string> list, std::vector<std::string> more)
{
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

TEST(XmlWriter, DefaultRecordOfEachKindWritesOnlyItsFixedChildren)
{
    const std::vector<default_kind_case> cases = {
        {"Port", Port("N"), {}},
        {"IntReg", IntReg("N"), plus(k_register_defaults, {"Endianess=LittleEndian"})},
        {"FloatReg", FloatReg("N"), plus(k_register_defaults, {"Endianess=LittleEndian"})},
        {"StringReg", StringReg("N"), k_register_defaults},
        {"MaskedIntReg", MaskedIntReg("N"), plus(k_register_defaults, {"Bit=0x0", "Endianess=LittleEndian"})},
        {"Register", Register("N"), k_register_defaults},
        {"Boolean", Boolean("N"), {}},
        {"String", String("N"), {}},
        {"Command", Command("N"), {"Value=0", "CommandValue=1"}},
        {"Integer", Integer("N"), {}},
        {"Float", Float("N"), {}},
        {"Enumeration", Enumeration("N"), {}},
        {"Category", Category("N"), {}},
        {"IntConverter", IntConverter("N"), {"FormulaTo=", "FormulaFrom="}},
        {"Converter", Converter("N"), {"FormulaTo=", "FormulaFrom="}},
        {"IntSwissKnife", IntSwissKnife("N"), {"Formula="}},
        {"SwissKnife", SwissKnife("N"), {"Formula="}},
    };
    // Ties the table to the number of node kinds, so that adding a kind fails here until it gets a
    // row of its own.
    ASSERT_EQ(cases.size(), node_kind_count);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document document;
        auto element = document.append_child("Placeholder");
        write_node(element, c.node);
        EXPECT_STREQ(element.name(), c.name);
        EXPECT_EQ(children_of(element), c.children);
        // Name must be the first attribute and, for a default record, the only one. The optional
        // attributes may appear only once they are set.
        ASSERT_TRUE(element.first_attribute());
        EXPECT_STREQ(element.first_attribute().name(), "Name");
        EXPECT_FALSE(element.first_attribute().next_attribute());
    }
}

TEST(XmlWriter, CommonPartIsWrittenInSchemaOrderWithAttributesFirst)
{
    const auto nodes = genicam_gen_test::all_kinds_nodes();
    pugi::xml_document document;
    // The fixture must keep its Port at the front: std::get throws if the first node holds another
    // kind.
    auto element = write_into(document, std::get<Port>(nodes.front()));
    std::vector<std::string> names;
    for (auto child : element.children())
        names.emplace_back(child.name());
    // Compared as a whole list, so a missing, extra or swapped child fails the test. The order
    // matters because the schema prescribes it.
    const std::vector<std::string> expected = {
        "Extension", "ToolTip",        "Description",  "DisplayName", "Visibility",    "DocuURL",
        "IsDeprecated", "EventID",     "pIsImplemented", "pIsAvailable", "pIsLocked",  "pBlockPolling",
        "ImposedAccessMode", "pError", "pAlias",        "pCastAlias",  "pInvalidator", "ChunkID",
        "CacheChunkData"};
    EXPECT_EQ(names, expected);
    std::vector<std::string> attributes;
    for (auto attribute : element.attributes())
        attributes.push_back(std::string(attribute.name()) + "=" + attribute.value());
    // Attribute order is checked too, and the merge priority must keep its explicit plus sign.
    EXPECT_EQ(attributes, (std::vector<std::string>{"Name=Device", "NameSpace=Custom", "MergePriority=+1",
                                                    "ExposeStatic=No"}));
    // The extension's own children are carried over, including one without any text, which shows
    // as "Empty=".
    EXPECT_EQ(children_of(element.child("Extension")), (std::vector<std::string>{"VendorHint=1", "Empty="}));
}

// Value has three states here: a constant written as Value, a link written as pValue, and unset,
// which writes neither. In each state the copies set before it must come first and those set after
// it last.
TEST(XmlWriter, ValueCopiesStandAroundTheValueWhateverItsState)
{
    Integer constant("C");
    constant.pValueCopyBefore = {"A"};
    constant.Value = std::int64_t{3};
    // The empty second name must not be dropped; it is expected as a pValueCopy element with no
    // text.
    constant.pValueCopyAfter = {"B", ""};
    Integer linked("L");
    linked.pValueCopyBefore = {"A"};
    linked.Value = make_link_elem("V");
    Integer none("N");
    none.pValueCopyBefore = {"A"};
    none.pValueCopyAfter = {"B"};

    pugi::xml_document document;
    EXPECT_EQ(children_of(write_into(document, constant)),
              (std::vector<std::string>{"pValueCopy=A", "Value=3", "pValueCopy=B", "pValueCopy="}));
    EXPECT_EQ(children_of(write_into(document, linked)), (std::vector<std::string>{"pValueCopy=A", "pValue=V"}));
    EXPECT_EQ(children_of(write_into(document, none)), (std::vector<std::string>{"pValueCopy=A", "pValueCopy=B"}));
}

struct number_case {
    // Becomes the suffix of the test name, so it must be unique in the table and use only letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    node_variant node;
    const char* element;   // child holding the text; "@attr" reads pIndex's attribute
    const char* text;      // nullptr: the element must be absent
};

// K is given explicitly and F is deduced from the lambda. The node is built as its concrete type,
// so that the lambda can set kind-specific fields, and turns into a node_variant only on return.
template <class K, class F>
node_variant make(F fill)
{
    K node("N");
    fill(node);
    return node;
}

// Each row pins one text format. Address 255 becomes 0xFF, but -16 stays decimal; Length is
// decimal up to the largest 64-bit value; EventID and ChunkID are upper-case hex without a prefix,
// so 0xabc gives ABC. A Float's value and limits use up to 17 significant digits, whereas
// NumericValue and a SwissKnife Constant have six fixed decimals, so 1.5 gives 1.500000. An enum
// value outside its range still writes the element, with empty text.
const number_case k_number_cases[] = {
    {"negative_address", make<IntReg>([](auto& n) { n.Address = {-16}; }), "Address", "-16"},
    {"hex_address", make<IntReg>([](auto& n) { n.Address = {255}; }), "Address", "0xFF"},
    {"negative_offset", make<IntReg>([](auto& n) { n.pIndex = {{"I", -8, ""}}; }), "@Offset", "-8"},
    {"hex_offset", make<IntReg>([](auto& n) { n.pIndex = {{"I", 16, ""}}; }), "@Offset", "0x10"},
    {"pindex_only_has_no_address", make<IntReg>([](auto& n) { n.pIndex = {{"I", {}, ""}}; }), "Address", nullptr},
    {"length_max", make<Register>([](auto& n) { n.Length = std::numeric_limits<std::uint64_t>::max(); }), "Length",
     "18446744073709551615"},
    {"plength", make<Register>([](auto& n) { n.Length = make_link_elem("L"); }), "pLength", "L"},
    {"empty_pport_is_device", make<Register>([](auto&) {}), "pPort", "Device"},
    {"event_id_bare_hex", make<Integer>([](auto& n) { n.EventID = 0xabcU; }), "EventID", "ABC"},
    {"chunk_id_bare_hex", make<Port>([](auto& n) { n.ChunkID = std::uint64_t{0x4000}; }), "ChunkID", "4000"},
    {"bit_hex", make<MaskedIntReg>([](auto& n) { n.Bits = single_bit{10}; }), "Bit", "0xA"},
    {"msb_hex", make<MaskedIntReg>([](auto& n) { n.Bits = bit_range{1, 31}; }), "MSB", "0x1F"},
    {"int_min", make<Integer>([](auto& n) { n.Value = std::numeric_limits<std::int64_t>::min(); }), "Value",
     "-9223372036854775808"},
    {"float_17_digits", make<Float>([](auto& n) { n.Value = 0.1; }), "Value", "0.10000000000000001"},
    {"float_negative_exponent", make<Float>([](auto& n) { n.Min = -2.5e-300; }), "Min", "-2.5e-300"},
    {"float_integral", make<Float>([](auto& n) { n.Max = 1000.0; }), "Max", "1000"},
    {"numeric_value_six_decimals",
     make<Enumeration>([](auto& n) { n.add_entry("E", "", 1).NumericValue = 1.5; }), "EnumEntry/NumericValue",
     "1.500000"},
    {"enum_entry_negative_value", make<Enumeration>([](auto& n) { n.add_entry("E", "", -7); }), "EnumEntry/Value",
     "-7"},
    {"float_constant_six_decimals", make<SwissKnife>([](auto& n) { n.Constant = {{"C", -0.25}}; }), "Constant",
     "-0.250000"},
    {"int_constant", make<IntSwissKnife>([](auto& n) { n.Constant = {{"C", -3}}; }), "Constant", "-3"},
    {"valid_value_set_list", make<Integer>([](auto& n) { n.ValidValueSet = {1, 5, 9}; }), "ValidValueSet", "1;5;9"},
    {"valid_value_set_single", make<Integer>([](auto& n) { n.ValidValueSet = {3}; }), "ValidValueSet", "3"},
    {"valid_value_set_negative", make<Integer>([](auto& n) { n.ValidValueSet = {-1, 2}; }), "ValidValueSet", "-1;2"},
    {"valid_value_set_empty", make<Integer>([](auto&) {}), "ValidValueSet", nullptr},
    {"boolean_true", make<Boolean>([](auto& n) { n.Value = true; }), "Value", "1"},
    {"boolean_false", make<Boolean>([](auto& n) { n.Value = false; }), "Value", "0"},
    {"polling_time", make<Command>([](auto& n) { n.PollingTime = 20U; }), "PollingTime", "20"},
    {"display_precision", make<Float>([](auto& n) { n.DisplayPrecision = -1; }), "DisplayPrecision", "-1"},
    {"visibility_out_of_range", make<Integer>([](auto& n) { n.Visibility = static_cast<visibility>(9); }),
     "Visibility", ""},
    {"representation_out_of_range",
     make<Float>([](auto& n) { n.Representation = static_cast<float_representation>(3); }), "Representation", ""},
    {"float_pure_number", make<Float>([](auto& n) { n.Representation = float_representation::PureNumber; }),
     "Representation", "PureNumber"},
    {"int_pure_number", make<Integer>([](auto& n) { n.Representation = int_representation::PureNumber; }),
     "Representation", "PureNumber"},
};

class XmlWriterNumbers : public ::testing::TestWithParam<number_case> {};

TEST_P(XmlWriterNumbers, WritesTheText)
{
    const auto& c = GetParam();
    pugi::xml_document document;
    auto element = document.append_child("Placeholder");
    write_node(element, c.node);
    const std::string path = c.element;
    // An "@Offset" row drops the first character and reads the Offset attribute of the first
    // pIndex child. Such a row cannot ask for absence, because the attribute must exist before its
    // text is compared.
    if (path.front() == '@') {
        auto attribute = element.child("pIndex").attribute(path.substr(1).c_str());
        ASSERT_TRUE(attribute);
        EXPECT_STREQ(attribute.value(), c.text);
        return;
    }
    // The path is relative to the written element and may have several steps, as in
    // EnumEntry/NumericValue. If a step is missing the result is a null handle, which is what a
    // nullptr text expects.
    auto target = element.first_element_by_path(path.c_str());
    if (c.text == nullptr) {
        EXPECT_FALSE(target);
        return;
    }
    // Needed before the comparison: a null handle reads as empty text, so the out-of-range enum
    // rows would otherwise pass even with the element missing.
    ASSERT_TRUE(target);
    EXPECT_STREQ(target.text().get(), c.text);
}

INSTANTIATE_TEST_SUITE_P(All, XmlWriterNumbers, ::testing::ValuesIn(k_number_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XmlWriter, FloatTextsReadBackToTheSameValue)
{
    // The values are chosen to need full precision: 1/3 has no finite binary form, and 5e-324 is
    // the smallest positive double. Exact equality is intended, since 17 significant digits are
    // enough to restore any double.
    for (double value : {0.1, 1.0 / 3.0, -1.5e300, 5e-324, 123456789.123456789}) {
        Float node("F");
        node.Value = value;
        pugi::xml_document document;
        auto element = write_into(document, node);
        // strtod follows the process locale, so this relies on a point being the decimal sign.
        EXPECT_EQ(std::strtod(element.child("Value").text().get(), nullptr), value);
    }
}

TEST(XmlWriter, RewritingAnExistingElementKeepsItsPlaceButNoneOfItsContent)
{
    pugi::xml_document document;
    auto root = document.append_child("Root");
    root.append_child("Before");
    auto old = root.append_child("Integer");
    // The old element gets one of each thing that must vanish: an outdated Name, an attribute the
    // new record lacks, a child and a comment.
    old.append_attribute("Name").set_value("Old");
    old.append_attribute("Stale").set_value("1");
    old.append_child("Value").text().set("9");
    old.append_child(pugi::node_comment).set_value("comment");
    root.append_child("After");

    Float replacement("New");
    replacement.Value = 2.0;
    // The kind changes from Integer to Float, yet the same handle is used afterwards: the element
    // is refilled in place, not removed and appended again, which would move it behind After.
    write_node(old, node_variant(replacement));

    EXPECT_STREQ(old.name(), "Float");
    EXPECT_STREQ(old.previous_sibling().name(), "Before");
    EXPECT_STREQ(old.next_sibling().name(), "After");
    // A leftover comment would show up here as an extra "=" entry.
    EXPECT_EQ(children_of(old), (std::vector<std::string>{"Value=2"}));
    EXPECT_STREQ(old.attribute("Name").value(), "New");
    EXPECT_FALSE(old.attribute("Stale"));
}

// Starts from an element with a wrong name, an old attribute and a child, so every header test
// also proves that earlier content is cleared. The old attribute would turn up in the returned
// list.
std::vector<std::string> header_attributes(const document_info& info)
{
    pugi::xml_document document;
    auto element = document.append_child("Anything");
    element.append_attribute("Stale").set_value("1");
    element.append_child("Child");
    write_document_header(element, info);
    // EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
    // function that returns a list.
    EXPECT_STREQ(element.name(), "RegisterDescription");
    EXPECT_FALSE(element.first_child());
    std::vector<std::string> out;
    for (auto attribute : element.attributes())
        out.push_back(std::string(attribute.name()) + "=" + attribute.value());
    return out;
}

TEST(DocumentHeader, AttributesInFixedOrderWithDefaults)
{
    // The empty model and vendor names are still written, while an unset ToolTip is left out. The
    // last entry is one attribute made of two joined literals: the namespace and the schema
    // location, separated by a space.
    const std::vector<std::string> expected = {
        "ModelName=",
        "VendorName=",
        "StandardNameSpace=None",
        "SchemaMajorVersion=1",
        "SchemaMinorVersion=1",
        "SchemaSubMinorVersion=0",
        "MajorVersion=1",
        "MinorVersion=0",
        "SubMinorVersion=0",
        "ProductGuid=0A3E0E66-BB08-4FA1-B58F-03215305DDFE",
        "VersionGuid=06C692DE-385C-4C1C-A997-C68F8CF841E7",
        "xmlns=http://www.genicam.org/GenApi/Version_1_1",
        "xmlns:xsi=http://www.w3.org/2001/XMLSchema-instance",
        "xsi:schemaLocation=http://www.genicam.org/GenApi/Version_1_1 "
        "http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd",
    };
    EXPECT_EQ(header_attributes(document_info{}), expected);
}

TEST(DocumentHeader, NamesAreSanitisedAndToolTipAndNameSpaceFollowTheRecord)
{
    auto info = genicam_gen_test::fixture_info();
    info.ModelName = "3D Camera";
    const auto attributes = header_attributes(info);
    ASSERT_GE(attributes.size(), 4u);
    // The name must not start with a digit or contain a space, so a z goes in front and the space
    // becomes an underscore.
    EXPECT_EQ(attributes[0], "ModelName=z3D_Camera");
    // The ToolTip takes position 2, which moves StandardNameSpace from 2 to 3 and MajorVersion
    // from 6 to 7 compared with the default header.
    EXPECT_EQ(attributes[2], "ToolTip=Every node kind");
    EXPECT_EQ(attributes[3], "StandardNameSpace=GEV");
    EXPECT_EQ(attributes[7], "MajorVersion=2");

    info.StandardNameSpace = static_cast<standard_name_space>(9);
    EXPECT_EQ(header_attributes(info)[3], "StandardNameSpace=");
}

TEST(SerializeToString, DeclarationFirstTabIndentedAndNoByteOrderMark)
{
    Integer node("Width");
    node.Value = std::int64_t{640};
    document_info info;
    info.ModelName = "Model";
    info.VendorName = "Vendor";
    const auto text = genicam_gen_test::write_document(info, {node});
    // Has to stop the test, because calling front() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '<');   // no byte-order mark
    // rfind with start position 0 can match only at the beginning, which makes this a "starts
    // with" check.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<RegisterDescription ModelName=\"Model\"", 0), 0u) << text;
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    EXPECT_NE(text.find("\n\t<Integer Name=\"Width\">\n\t\t<Value>640</Value>\n\t</Integer>\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("encoding"), std::string::npos);

    // The serialiser adds no declaration of its own: a document without one is printed without
    // one.
    pugi::xml_document bare;
    bare.append_child("Alone");
    EXPECT_EQ(serialize_to_string(bare), "<Alone />\n");
}

// Tries the usual comma-decimal locales, then one compiled once into the
// temporary directory (built aside and renamed, so parallel runs never see
// half a locale).
bool set_comma_decimal_locale()
{
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
        // A failed setlocale returns null and leaves the current locale as it was, so trying
        // several names has no side effects.
        if (std::setlocale(LC_ALL, name))
            return true;
    }
    const auto dir = std::filesystem::temp_directory_path() / "genicam_gen_locale";
    const auto target = dir / "de_DE.UTF-8";
    // The error code overloads keep file system failures from throwing. Any failure simply ends in
    // a false result, and the caller skips its comparison.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::exists(target)) {
        const auto aside = dir / ("build-" + std::to_string(::getpid()));
        const auto command = "localedef -i de_DE -f UTF-8 '" + aside.string() + "' >/dev/null 2>&1";
        // If another run has put its locale there first, the rename fails quietly, the other copy
        // stays in use and this one is removed below.
        if (std::system(command.c_str()) == 0)
            std::filesystem::rename(aside, target, ec);
        std::filesystem::remove_all(aside, ec);
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    // LOCPATH is set only around this call, so that the C library looks in the temporary directory
    // now and later lookups are not redirected.
    const bool ok = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    return ok;
}

// Puts the "C" locale back however the test ends.
struct c_locale_guard {
    // setlocale acts on the whole process, so without this later tests would format and parse
    // numbers with a comma.
    ~c_locale_guard() { std::setlocale(LC_ALL, "C"); }
};

TEST(SerializeToString, OutputDoesNotDependOnTheProcessLocale)
{
    const c_locale_guard restore;
    const auto nodes = genicam_gen_test::all_kinds_nodes();
    std::setlocale(LC_ALL, "C");
    // The reference text is made under the "C" locale, and the two finds below confirm that it
    // contains both fraction formats, so the later comparison has decimal points to get wrong.
    const auto in_c = genicam_gen_test::write_document(genicam_gen_test::fixture_info(), nodes);
    EXPECT_NE(in_c.find("<Value>0.10000000000000001</Value>"), std::string::npos);
    EXPECT_NE(in_c.find("<NumericValue>1.500000</NumericValue>"), std::string::npos);

    if (!set_comma_decimal_locale())
        GTEST_SKIP() << "no comma-decimal locale available";
    // Makes sure the switch really took effect; with a point as separator the comparison would
    // prove nothing.
    ASSERT_EQ(std::localeconv()->decimal_point[0], ',');
    EXPECT_EQ(genicam_gen_test::write_document(genicam_gen_test::fixture_info(), nodes), in_c);
}

TEST(SerializeToString, WrittenDocumentsPassTheSchema)
{
    Integer node("Width");
    node.Value = std::int64_t{640};
    node.ValidValueSet = {320, 640};
    Category root("Root");
    root.add_feature("Width");
    document_info info;
    info.ModelName = "Model";
    info.VendorName = "Vendor";
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(genicam_gen_test::write_document(info, {root, node})));
    // The same nodes under the fixture's header, which also sets a ToolTip and another standard
    // name space.
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(
        genicam_gen_test::write_document(genicam_gen_test::fixture_info(), {root, node})));
    // The record's defaults leave both names empty, which the schema refuses:
    // builders must name their model and vendor.
    EXPECT_FALSE(genicam_gen_test::is_schema_valid(genicam_gen_test::write_document(document_info{}, {root, node})));
}

} // namespace
