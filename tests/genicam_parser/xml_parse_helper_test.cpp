/*
 * Runs the typed XML readers on small GenICam elements and checks both the value they return and
 * the message they log for text they do not accept. The fixture parses a string into its own
 * document and points the library's log at a global list, so a test reads the result and then
 * inspects that list. A table feeds one parameterised test, which builds the XML from a row and
 * compares the number and message. The other tests cover a disabled level, the source location,
 * node descriptions and the plain text accessors.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/log_sink.h"

namespace {

// Holds its own strings, so a captured line stays valid after the sink call that delivered it has
// returned.
struct xml_logged_line {
    int level;
    std::string text;
    std::string function;
    std::string file;
};

// Global because the sink is installed as a plain function address, which leaves no place for
// per-test state. The fixture empties it before a test starts.
std::vector<xml_logged_line> g_lines;

void capture_print(std::source_location location, int level, const std::string& text)
{
    g_lines.push_back({level, text, location.function_name(), location.file_name()});
}

// Loads one element and captures what the library logs while a test runs.
class XmlReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Lines left by an earlier test would otherwise break the size and emptiness checks of
        // this one.
        g_lines.clear();
        GenICam::set_log_sink(&capture_print, nullptr);
    }
    // Detaches the sink, so code running after the fixture is gone no longer appends to the list.
    void TearDown() override { GenICam::set_log_sink(nullptr, nullptr); }

    // The returned node is a handle into m_doc. A further call replaces the document, so nodes
    // obtained earlier must not be used after it.
    pugi::xml_node load(const std::string& xml)
    {
        const auto result = m_doc.load_string(xml.c_str());
        // A parse error is recorded here with its description, but the test carries on with
        // whatever root element the document has.
        EXPECT_TRUE(result) << result.description();
        return m_doc.document_element();
    }

    pugi::xml_document m_doc;
};

// One typed reader, seen as "value as number": absent optionals are -1.
using reader_fn = std::function<std::int64_t(pugi::xml_node)>;

template <class T>
std::int64_t number_of(const T& value)
{
    return static_cast<std::int64_t>(value);
}

// More specialised than the overload above, so optional results land here. An enum inside an
// optional could not be cast directly; it has to be unwrapped first.
template <class T>
std::int64_t number_of(const std::optional<T>& value)
{
    return value ? static_cast<std::int64_t>(*value) : -1;
}

// The reader is a template argument, so readers with different return types all become functions
// of one signature and fit in the same table column.
template <auto Reader>
std::int64_t read_as_number(pugi::xml_node element)
{
    return number_of(Reader(element));
}

struct reader_row {
    const char* name;
    reader_fn read;
    const char* child;          // element name of the child; null: no child
    const char* text;
    // Enum results are compared by their underlying number, so renumbering an enum in the library
    // changes the expected values here.
    std::int64_t expected;
    const char* message;        // null: nothing logged
};

using namespace GenICam::impl;

// Where a reader has both an absent and an invalid row, the two give the same fallback; only the
// invalid one logs. Matching is case-sensitive: "RO" gives 1, "ro" gives 0 and a message. Display
// precision keeps the low 32 bits as a signed number: 4294967297 is 2^32 + 1 and gives 1, while
// 0xFFFFFFFF gives a real -1, not the marker for an empty optional.
const reader_row k_reader_rows[] = {
    {"access_absent", read_as_number<get_element_AccessMode>, nullptr, "", 0, nullptr},
    {"access_ro", read_as_number<get_element_AccessMode>, "AccessMode", "RO", 1, nullptr},
    {"access_empty_text", read_as_number<get_element_AccessMode>, "AccessMode", "", 0, nullptr},
    {"access_invalid", read_as_number<get_element_AccessMode>, "AccessMode", "ro", 0,
     "IntReg ('Width'). Invalid contents of 'AccessMode' node 'ro'."},
    {"imposed_wo", read_as_number<get_element_ImposedAccessMode>, "ImposedAccessMode", "WO", 2, nullptr},
    {"imposed_invalid", read_as_number<get_element_ImposedAccessMode>, "ImposedAccessMode", "XX", 0,
     "IntReg ('Width'). Invalid contents of 'ImposedAccessMode' node 'XX'."},
    {"cachable_absent_is_empty", read_as_number<get_element_Cachable>, nullptr, "", -1, nullptr},
    {"cachable_no_cache", read_as_number<get_element_Cachable>, "Cachable", "NoCache", 2, nullptr},
    {"cachable_invalid_is_empty", read_as_number<get_element_Cachable>, "Cachable", "Never", -1,
     "IntReg ('Width'). Invalid contents of 'Cachable' node 'Never'."},
    {"sign_absent_is_empty", read_as_number<get_element_Sign>, nullptr, "", -1, nullptr},
    {"sign_unsigned", read_as_number<get_element_Sign>, "Sign", "Unsigned", 1, nullptr},
    {"sign_trailing_blank", read_as_number<get_element_Sign>, "Sign", "Signed ", -1,
     "IntReg ('Width'). Invalid contents of 'Sign' node 'Signed '."},
    {"endianess_absent_is_big", read_as_number<get_element_Endianess>, nullptr, "", 1, nullptr},
    {"endianess_little", read_as_number<get_element_Endianess>, "Endianess", "LittleEndian", 0, nullptr},
    {"endianess_invalid_is_big", read_as_number<get_element_Endianess>, "Endianess", "little", 1,
     "IntReg ('Width'). Invalid contents of 'Endianess' node 'little'."},
    {"is_linear_absent_is_no", read_as_number<get_element_IsLinear>, nullptr, "", 1, nullptr},
    {"is_linear_yes", read_as_number<get_element_IsLinear>, "IsLinear", "Yes", 0, nullptr},
    {"is_linear_invalid", read_as_number<get_element_IsLinear>, "IsLinear", "true", 1,
     "IntReg ('Width'). Invalid contents of 'IsLinear' node 'true'."},
    {"notation_absent", read_as_number<get_element_DisplayNotation>, nullptr, "", 0, nullptr},
    {"notation_fixed", read_as_number<get_element_DisplayNotation>, "DisplayNotation", "Fixed", 1, nullptr},
    {"notation_invalid", read_as_number<get_element_DisplayNotation>, "DisplayNotation", "fixed", 0,
     "IntReg ('Width'). Invalid contents 'fixed' of 'DisplayNotation' xml node."},
    {"precision_absent", read_as_number<get_element_DisplayPrecision>, nullptr, "", 6, nullptr},
    {"precision_value", read_as_number<get_element_DisplayPrecision>, "DisplayPrecision", "3", 3, nullptr},
    {"precision_invalid", read_as_number<get_element_DisplayPrecision>, "DisplayPrecision", "abc", 6,
     "IntReg ('Width'). Invalid contents 'abc' of 'DisplayPrecision' xml node."},
    {"precision_wraps_to_32_bits", read_as_number<get_element_DisplayPrecision>, "DisplayPrecision",
     "4294967297", 1, nullptr},
    {"precision_low_half_negative", read_as_number<get_element_DisplayPrecision>, "DisplayPrecision",
     "0xFFFFFFFF", -1, nullptr},
    {"slope_absent", read_as_number<get_element_Slope>, nullptr, "", 3, nullptr},
    {"slope_varying", read_as_number<get_element_Slope>, "Slope", "Varying", 2, nullptr},
    {"slope_invalid", read_as_number<get_element_Slope>, "Slope", "Up", 3,
     "IntReg ('Width'). Invalid contents 'Up' of 'Slope' xml node."},
    {"int_repr_absent", read_as_number<get_element_IntRepresentation>, nullptr, "", 3, nullptr},
    {"int_repr_hex", read_as_number<get_element_IntRepresentation>, "Representation", "HexNumber", 4, nullptr},
    {"int_repr_invalid", read_as_number<get_element_IntRepresentation>, "Representation", "Hex", 3,
     "IntReg ('Width'). Invalid contents 'Hex' of 'IntRepresentation' xml node.)."},
    {"float_repr_absent", read_as_number<get_element_FloatRepresentation>, nullptr, "", 2, nullptr},
    {"float_repr_log", read_as_number<get_element_FloatRepresentation>, "Representation", "Logarithmic", 1,
     nullptr},
    {"float_repr_invalid", read_as_number<get_element_FloatRepresentation>, "Representation", "HexNumber", 2,
     "IntReg ('Width'). Invalid contents 'HexNumber' of 'FloatRepresentation' xml node."},
};

// Takes only the parameter interface, because TestWithParam would bring in the Test base a second
// time.
class TypedReader : public XmlReader, public ::testing::WithParamInterface<reader_row> {};

TEST_P(TypedReader, GivesValueOrDefaultAndLogsOnlyInvalidText)
{
    const auto& row = GetParam();
    std::string xml = "<IntReg Name=\"Width\">";
    // Child "Slope" with text "Up" gives <Slope>Up</Slope> inside the Width element. The text is
    // pasted unescaped, so table entries must be valid XML content.
    if (row.child != nullptr)
        xml += fmt::format("<{0}>{1}</{0}>", row.child, row.text);
    xml += "</IntReg>";

    EXPECT_EQ(row.read(load(xml)), row.expected);

    if (row.message == nullptr) {
        EXPECT_TRUE(g_lines.empty());
        return;
    }
    // Fatal on purpose: the checks below index the first line, which must exist.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].level, 1);
    EXPECT_EQ(g_lines[0].text, row.message);
}

// The row names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, TypedReader, ::testing::ValuesIn(k_reader_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmlReader, InvalidTextIsNotFormattedWhenLevelOneIsDisabled)
{
    // Replaces the sink set by the fixture with one whose level filter refuses everything. The
    // fallback value must still come back.
    GenICam::set_log_sink(&capture_print, [](int) { return false; });
    const auto element = load("<IntReg Name=\"Width\"><Endianess>little</Endianess></IntReg>");

    EXPECT_EQ(get_element_Endianess(element), GenICam::Endianess_t::BigEndian);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(XmlReader, LogLineCarriesTheLibrarySourceLocation)
{
    const auto element = load("<IntReg Name=\"Width\"><Endianess>little</Endianess></IntReg>");

    get_element_Endianess(element);

    ASSERT_EQ(g_lines.size(), 1u);
    // The text of function_name() depends on the compiler and may hold the whole signature, so
    // only the reader's name is searched for. The file is matched by its ending because the
    // leading path depends on the build.
    EXPECT_NE(g_lines[0].function.find("get_element_Endianess"), std::string::npos) << g_lines[0].function;
    EXPECT_TRUE(g_lines[0].file.ends_with("impl/xml_parse_helper.cpp")) << g_lines[0].file;
}

TEST_F(XmlReader, DescribesElementByNameAndNameAttribute)
{
    EXPECT_EQ(describe_xml_node(load("<Float Name=\"Gain\"/>")), "Float ('Gain')");
    // A missing Name attribute still leaves the quotes, with nothing between them.
    EXPECT_EQ(describe_xml_node(load("<Float/>")), "Float ('')");
}

TEST_F(XmlReader, TextAccessorsGiveEmptyViewsForMissingParts)
{
    const auto element = load(
        "<Integer Name=\"N\">body<pSelected>A</pSelected><pSelected>B</pSelected><Unit>ms</Unit>"
        "<PollingTime>0x10</PollingTime><!-- note --></Integer>");

    EXPECT_EQ(get_node_text(element), "body");
    EXPECT_EQ(get_attribute_text(element, "Name"), "N");
    EXPECT_EQ(get_attribute_text(element, "Missing"), "");
    // With two children of the same name, the first in document order wins.
    EXPECT_EQ(get_child_text(element, "pSelected"), "A");
    EXPECT_EQ(get_child_text(element, "Missing"), "");
    EXPECT_EQ(count_children_named(element, "pSelected"), 2u);
    EXPECT_EQ(count_children_named(element, "Missing"), 0u);
    EXPECT_EQ(get_element_Unit(element), "ms");
    // The 0x prefix is honoured: 0x10 is read as 16.
    EXPECT_EQ(get_element_PollingTime(element), 16u);
    EXPECT_EQ(count_children(element), 5u);     // the text counts, the comment is not loaded
    // Must stay last, since this load replaces the document that element points into.
    EXPECT_EQ(get_node_text(load("<Integer/>")), "");
}

// Differs from the readers in the table: invalid text gives an empty result just like a missing
// child, and nothing is logged.
TEST_F(XmlReader, PollingTimeIsEmptyWhenAbsentOrInvalidWithoutMessage)
{
    EXPECT_EQ(get_element_PollingTime(load("<Command/>")), std::nullopt);
    EXPECT_EQ(get_element_PollingTime(load("<Command><PollingTime>soon</PollingTime></Command>")), std::nullopt);
    EXPECT_TRUE(g_lines.empty());
}

} // namespace
