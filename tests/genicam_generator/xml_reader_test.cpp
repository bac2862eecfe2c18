/*
 * Pins down how GenICam XML is turned into node structures, above all what happens to odd input:
 * which bad texts become zero, which leave a field unset and which make the whole node refused.
 * Table rows wrap a fragment in an element through read_kind, which parses it and reads the first
 * element as the requested kind. The later tests cover the dispatch by element name, the search by
 * node name through nested Groups, and the size and depth limits of parse_xml_document.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "genicam_generator/xml_reader.h"
#include "genicam_parser/genicam_error.h"

namespace {

using namespace genicam_gen;
using names = std::vector<std::string>;

// A failed parse is recorded and an empty document returned, so callers can dereference the
// pointer either way. Keep the document while its nodes are in use: a pugi node is only a handle
// into it.
std::unique_ptr<pugi::xml_document> parse(const std::string& text)
{
    auto document = parse_xml_document(text);
    EXPECT_TRUE(document.has_value()) << text;
    return document ? std::move(*document) : std::make_unique<pugi::xml_document>();
}

template <class K>
std::optional<K> read_kind(const std::string& element_name, const std::string& inner, const std::string& attrs = " Name=\"N\"")
{
    // attrs is put right behind the element name, so it needs its own leading space; an empty
    // string gives an element without attributes.
    auto document = parse("<" + element_name + attrs + ">" + inner + "</" + element_name + ">");
    return read_xml_as<K>(document->first_child());
}

struct reader_case {
    const char* name;
    // Returns void because the fatal ASSERT macros leave a function with a plain return; a failing
    // one ends this row's check only.
    std::function<void()> check;
};

const reader_case k_reader_cases[] = {
    {"integer_without_name_reads_value",
     [] {
         auto node = read_kind<Integer>("Integer", "<Value>7</Value>", "");
         ASSERT_TRUE(node);
         EXPECT_EQ(node->Name, "");
         EXPECT_TRUE(node->Value.is_value());
         EXPECT_EQ(node->Value.value, 7);
     }},
    {"integer_value_strict_but_min_lenient",
     [] {
         // The same text differs by field: a leading space makes Value 0, while Min skips it and
         // gives 5. Max takes 0x10 as 16, and Inc reads -2x up to the x.
         auto node = read_kind<Integer>("Integer", "<Value> 5</Value><Min> 5</Min><Max>0x10</Max><Inc>-2x</Inc>");
         ASSERT_TRUE(node);
         EXPECT_EQ(node->Value.value, 0);
         EXPECT_EQ(node->Min.value, 5);
         EXPECT_EQ(node->Max.value, 16);
         EXPECT_EQ(node->Inc.value, -2);
         EXPECT_TRUE(node->Inc.is_value());
     }},
    {"library_integer_clamps", [] {
         // A number too small for int64_t is held at the lowest value instead of wrapping or being
         // dropped.
         auto node = read_kind<Integer>("Integer", "<Min>-99999999999999999999</Min><pMax>M</pMax>");
         ASSERT_TRUE(node);
         EXPECT_EQ(node->Min.value, std::numeric_limits<std::int64_t>::min());
         EXPECT_TRUE(node->Max.is_link());
         EXPECT_EQ(node->Max.link.Name, "M");
     }},
    {"float_refusals",
     [] {
         // A refusal is an empty optional. A filled pValueCopy refuses a Float, and a filled
         // pIndex refuses either kind, for the Integer even with a pValue beside it. Empty
         // elements count as absent.
         EXPECT_FALSE(read_kind<Float>("Float", "<pValueCopy>X</pValueCopy><pValue>V</pValue>"));
         EXPECT_FALSE(read_kind<Float>("Float", "<pIndex>I</pIndex>"));
         EXPECT_FALSE(read_kind<Integer>("Integer", "<pIndex>I</pIndex><pValue>V</pValue>"));
         EXPECT_TRUE(read_kind<Float>("Float", "<pValueCopy></pValueCopy><Value>1</Value>"));
         EXPECT_TRUE(read_kind<Integer>("Integer", "<pIndex/>"));
     }},
    {"value_copy_walk",
     [] {
         // Only copies that directly adjoin pValue are kept. Before it, Unit separates Z from A,
         // so just A remains; behind it, Min separates B from C, so just B remains.
         auto node = read_kind<Integer>("Integer", "<pValueCopy>Z</pValueCopy><Unit>u</Unit><pValueCopy>A</pValueCopy>"
                                                   "<pValue>V</pValue><pValueCopy>B</pValueCopy><Min>0</Min>"
                                                   "<pValueCopy>C</pValueCopy>");
         ASSERT_TRUE(node);
         EXPECT_EQ(node->pValueCopyBefore, (names{"A"}));
         EXPECT_EQ(node->Value.link.Name, "V");
         EXPECT_EQ(node->pValueCopyAfter, (names{"B"}));
         // A Value wins over pValue even when it comes later, and without a link the copies are
         // dropped.
         auto constant = read_kind<Integer>("Integer", "<pValueCopy>A</pValueCopy><pValue>V</pValue><Value>3</Value>");
         ASSERT_TRUE(constant);
         EXPECT_TRUE(constant->pValueCopyBefore.empty());
         EXPECT_EQ(constant->Value.value, 3);
     }},
    {"enumerated_texts_exact",
     [] {
         // Texts must match to the letter. Wrong case or a leading space leaves Visibility, Sign
         // and ExposeStatic unset, while AccessMode falls back to RW, so a lower-case ro does not
         // make the node read-only.
         auto node = read_kind<IntReg>("IntReg", "<Visibility>expert</Visibility><AccessMode>ro</AccessMode>"
                                                 "<Endianess>BigEndian</Endianess><Sign> Signed</Sign>"
                                                 "<Cachable>NoCache</Cachable>",
                                       " Name=\"N\" NameSpace=\"Standard\" MergePriority=\"+1\" ExposeStatic=\"no\"");
         ASSERT_TRUE(node);
         EXPECT_FALSE(node->Visibility);
         EXPECT_EQ(node->AccessMode, access_mode::RW);
         EXPECT_EQ(node->Endianess, endianess::BigEndian);
         EXPECT_FALSE(node->Sign);
         EXPECT_EQ(node->Cachable, cachable::NoCache);
         EXPECT_EQ(node->NameSpace, name_space::Standard);
         EXPECT_EQ(node->MergePriority, merge_priority::plus_one);
         EXPECT_FALSE(node->ExposeStatic);
     }},
    {"first_of_two_single_elements",
     [] {
         // Where one element is expected the first wins; a list keeps its elements in order, also
         // an empty one.
         auto node = read_kind<Category>("Category", "<Description>one</Description><Description>two</Description>"
                                                     "<pFeature>A</pFeature><pFeature></pFeature><pFeature>B</pFeature>");
         ASSERT_TRUE(node);
         EXPECT_EQ(node->Description, "one");
         EXPECT_EQ(node->pFeature, (names{"A", "", "B"}));
     }},
    {"length_forms",
     [] {
         // A text that is no number still gives a value, 0. An empty pLength is a link with an
         // empty name, a Length wins over a pLength in front of it, and with neither the state is
         // none.
         EXPECT_EQ(read_kind<Register>("Register", "<Length>0x10</Length>")->Length.value, 16u);
         auto bad = read_kind<Register>("Register", "<Length>abc</Length>");
         EXPECT_TRUE(bad->Length.is_value());
         EXPECT_EQ(bad->Length.value, 0u);
         auto empty_link = read_kind<Register>("Register", "<pLength/>");
         EXPECT_TRUE(empty_link->Length.is_link());
         EXPECT_EQ(empty_link->Length.link.Name, "");
         auto both = read_kind<Register>("Register", "<pLength>L</pLength><Length>4</Length>");
         EXPECT_TRUE(both->Length.is_value());
         EXPECT_EQ(both->Length.value, 4u);
         EXPECT_EQ(read_kind<Register>("Register", "")->Length.state, value_state::none);
     }},
    {"address_forms",
     [] {
         // Unlike Length, an Address without a leading number is dropped and not read as 0, so
         // four elements give three addresses. A bad Offset leaves the field unset, but its pIndex
         // stays in the list.
         auto node = read_kind<IntReg>("IntReg", "<Address>12abc</Address><Address>abc</Address><Address>-4</Address>"
                                                 "<Address>0xFF</Address><pIndex Offset=\"0x8\" pOffset=\"P\">I</pIndex>"
                                                 "<pIndex Offset=\"x\">J</pIndex><pAddress>A</pAddress>");
         ASSERT_TRUE(node);
         EXPECT_EQ(node->Address, (std::vector<std::int64_t>{12, -4, 255}));
         ASSERT_EQ(node->pIndex.size(), 2u);
         EXPECT_EQ(node->pIndex[0].Offset, 8);
         EXPECT_EQ(node->pIndex[0].pOffset, "P");
         EXPECT_EQ(node->pIndex[0].index, "I");
         EXPECT_FALSE(node->pIndex[1].Offset);
         EXPECT_EQ(node->pAddress, (names{"A"}));
     }},
    {"masked_bits",
     [] {
         // LSB alone is one bit, MSB alone is a range from 0, and Bit wins over both. An
         // unreadable Bit becomes bit 0, so the mask still selects something.
         auto bits = [](const char* inner) { return read_kind<MaskedIntReg>("MaskedIntReg", inner)->Bits; };
         EXPECT_EQ(bits("<LSB>3</LSB>"), mask_bits(single_bit{3}));
         EXPECT_EQ(bits("<MSB>7</MSB>"), mask_bits(bit_range{0, 7}));
         EXPECT_EQ(bits("<Bit>2</Bit><LSB>0</LSB><MSB>7</MSB>"), mask_bits(single_bit{2}));
         EXPECT_EQ(bits("<LSB>0x1</LSB><MSB>0x1F</MSB>"), mask_bits(bit_range{1, 31}));
         EXPECT_EQ(bits("<Bit>x</Bit>"), mask_bits(single_bit{0}));
     }},
    {"command_defaults_and_links",
     [] {
         // With no children Value is 0 and CommandValue 1, both marked as values. CommandValue
         // skips the leading space that makes an Integer's Value 0.
         auto plain = read_kind<Command>("Command", "");
         EXPECT_TRUE(plain->Value.is_value());
         EXPECT_EQ(plain->Value.value, 0);
         EXPECT_TRUE(plain->CommandValue.is_value());
         EXPECT_EQ(plain->CommandValue.value, 1);
         auto linked = read_kind<Command>("Command", "<pValue>V</pValue><CommandValue> 5</CommandValue>");
         EXPECT_TRUE(linked->Value.is_link());
         EXPECT_EQ(linked->CommandValue.value, 5);
     }},
    {"boolean_value_texts",
     [] {
         // The text is read as a number: 2 is true, while the word true is no number and so gives
         // false. A bad OnValue is left unset instead of becoming 0.
         EXPECT_TRUE(read_kind<Boolean>("Boolean", "<Value>2</Value>")->Value.value);
         auto word = read_kind<Boolean>("Boolean", "<Value>true</Value><OnValue>x</OnValue><OffValue>-1</OffValue>");
         EXPECT_TRUE(word->Value.is_value());
         EXPECT_FALSE(word->Value.value);
         EXPECT_FALSE(word->OnValue);
         EXPECT_EQ(word->OffValue, -1);
     }},
    {"enum_entries",
     [] {
         // Entries are collected in document order, and a missing or unreadable Value or
         // NumericValue is 0. The last Value is a direct child of Enumeration, so it sets the
         // node's value and not that of an entry.
         auto node = read_kind<Enumeration>(
             "Enumeration", "<EnumEntry Name=\"A\"><NumericValue>abc</NumericValue></EnumEntry>"
                            "<Group Comment=\"g\"><EnumEntry Name=\"B\"><Value>0x2</Value><Symbolic>b</Symbolic>"
                            "<IsSelfClearing>Yes</IsSelfClearing></EnumEntry></Group>"
                            "<EnumEntry><Value>3</Value><NumericValue>1.5</NumericValue></EnumEntry><Value>1</Value>");
         ASSERT_TRUE(node);
         ASSERT_EQ(node->entries.size(), 3u);
         EXPECT_EQ(node->entries[0].Value, 0);
         EXPECT_EQ(node->entries[0].NumericValue, 0.0);
         EXPECT_EQ(node->entries[1].Name, "B");   // inside a Group: kept
         EXPECT_EQ(node->entries[1].Value, 2);
         EXPECT_EQ(node->entries[1].Symbolic, "b");
         EXPECT_EQ(node->entries[1].IsSelfClearing, yes_no::Yes);
         EXPECT_EQ(node->entries[2].Name, "");
         EXPECT_EQ(node->entries[2].NumericValue, 1.5);
         EXPECT_EQ(node->Value.value, 1);
     }},
    {"formula_constants",
     [] {
         // The constant X has no number and is dropped, where a bad Length would become 0.
         auto knife = read_kind<SwissKnife>("SwissKnife", "<pVariable Name=\"V\">F</pVariable><Constant Name=\"X\">x</Constant>"
                                                          "<Constant Name=\"P\">+2.5</Constant><Expression Name=\"E\">V*2</Expression>"
                                                          "<Formula>E+P</Formula><DisplayPrecision>3</DisplayPrecision>");
         ASSERT_TRUE(knife);
         ASSERT_EQ(knife->Constant.size(), 1u);
         EXPECT_EQ(knife->Constant[0].Name, "P");
         EXPECT_EQ(knife->Constant[0].value, 2.5);
         EXPECT_EQ(knife->pVariable, (std::vector<formula_variable>{{"V", "F"}}));
         EXPECT_EQ(knife->Expression, (std::vector<formula_expression>{{"E", "V*2"}}));
         EXPECT_EQ(knife->Formula, "E+P");
         EXPECT_EQ(knife->DisplayPrecision, 3);
         // An integer formula reads its constants as integers: 0x10 is 16, and 1.5x stops at the
         // point with 1. A nameless constant is kept.
         auto integer = read_kind<IntConverter>("IntConverter", "<Constant Name=\"C\">0x10</Constant><Constant>1.5x</Constant>");
         EXPECT_EQ(integer->Constant, (std::vector<formula_constant<std::int64_t>>{{"C", 16}, {"", 1}}));
         EXPECT_EQ(integer->FormulaTo, "");
     }},
    {"valid_value_set_and_chunk_id",
     [] {
         EXPECT_EQ(read_kind<Integer>("Integer", "<ValidValueSet>1;x;3;</ValidValueSet>")->ValidValueSet,
                   (std::vector<std::int64_t>{1, 3}));
         // These IDs are hexadecimal without a prefix, so 4000 is 0x4000, or 16384, and letters
         // may be of either case.
         EXPECT_EQ(read_kind<Port>("Port", "<ChunkID>4000</ChunkID>")->ChunkID.value, 0x4000u);
         EXPECT_EQ(read_kind<Port>("Port", "<pChunkID>C</pChunkID>")->ChunkID.link.Name, "C");
         EXPECT_EQ(read_kind<Integer>("Integer", "<EventID>1a2B</EventID>")->EventID, 0x1A2Bu);
     }},
    {"extension_children",
     [] {
         auto node = read_kind<Port>("Port", "<Extension>stray<A>1</A><B/></Extension>");
         EXPECT_EQ(node->Extension, (std::vector<extension_entry>{{"A", "1"}, {"B", ""}}));
     }},
    {"float_texts_ignore_the_locale",
     [] {
         // The decimal separator is a point whatever the locale, so 1,5 stops at the comma and
         // gives 1. Unlike an Integer, the Value skips a leading space.
         auto node = read_kind<Float>("Float", "<Value> 1.5e3</Value><Min>1,5</Min><Max>0x10</Max><Inc>abc</Inc>");
         ASSERT_TRUE(node);
         EXPECT_EQ(node->Value.value, 1500.0);
         EXPECT_EQ(node->Min.value, 1.0);
         EXPECT_EQ(node->Max.value, 16.0);
         EXPECT_EQ(node->Inc.value, 0.0);
         // Too large becomes infinity with the sign kept, too small becomes 0, and a double sign
         // is no number.
         EXPECT_EQ(read_kind<Float>("Float", "<Value>-1e999</Value>")->Value.value,
                   -std::numeric_limits<double>::infinity());
         EXPECT_EQ(read_kind<Float>("Float", "<Value>1e-999</Value>")->Value.value, 0.0);
         EXPECT_EQ(read_kind<Float>("Float", "<Value>--1</Value>")->Value.value, 0.0);
     }},
    {"converter_keeps_display_fields",
     [] {
         auto node = read_kind<Converter>("Converter", "<DisplayNotation>Fixed</DisplayNotation>"
                                                       "<DisplayPrecision>2</DisplayPrecision><IsLinear>Yes</IsLinear>"
                                                       "<Slope>Varying</Slope><Representation>PureNumber</Representation>");
         EXPECT_EQ(node->DisplayNotation, display_notation::Fixed);
         EXPECT_EQ(node->DisplayPrecision, 2);
         EXPECT_EQ(node->IsLinear, yes_no::Yes);
         EXPECT_EQ(node->Slope, slope::Varying);
         EXPECT_EQ(node->Representation, float_representation::PureNumber);
     }},
};

class XmlReaderCases : public ::testing::TestWithParam<reader_case> {};

TEST_P(XmlReaderCases, Reads)
{
    GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(All, XmlReaderCases, ::testing::ValuesIn(k_reader_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XmlReader, ReadNodeDispatchesOnElementNameAndRefusesOthers)
{
    auto document = parse("<RegisterDescription><Group><EnumEntry Name=\"E\"/></Group><IntSwissKnife Name=\"K\"/>"
                          "<ConfRom Name=\"C\"/><integer Name=\"i\"/></RegisterDescription>");
    auto root = document->first_child();
    EXPECT_FALSE(read_node(root.child("Group")));
    EXPECT_FALSE(read_node(root.child("Group").child("EnumEntry")));
    EXPECT_FALSE(read_node(root.child("ConfRom")));
    EXPECT_FALSE(read_node(root.child("integer")));
    EXPECT_FALSE(read_node(pugi::xml_node()));
    auto knife = read_node(root.child("IntSwissKnife"));
    ASSERT_TRUE(knife);
    // The index follows the order of the node kinds, so inserting or reordering kinds can change
    // this number.
    EXPECT_EQ(knife->index(), 15u);
    EXPECT_EQ(node_name(*knife), "K");
    // read_xml_as ignores the element name
    EXPECT_TRUE(read_xml_as<Category>(root.child("ConfRom")));
}

// Twice is an Integer first and a Float later; Shadowed is an Integer deep in the Groups and a
// Float further down at the top level. Searches by name alone and by name and kind therefore give
// different answers.
const char* const k_search_document = R"(<?xml version="1.0"?>
<RegisterDescription ModelName="M">
  <Integer Name="Twice"><Value>1</Value></Integer>
  <Group Comment="one">
    <Group Comment="two">
      <Group Comment="three">
        <Float Name="Deep"><Value>2.5</Value></Float>
        <Integer Name="Shadowed"><Value>1</Value></Integer>
      </Group>
    </Group>
    <Enumeration Name="Enum"><EnumEntry Name="Entry"><Value>1</Value></EnumEntry></Enumeration>
  </Group>
  <Float Name="Twice"><Value>3</Value></Float>
  <Float Name="Shadowed"><Value>4</Value></Float>
  <Port/>
</RegisterDescription>)";

TEST(XmlSearch, DescendsGroupsAndTakesTheFirstInDocumentOrder)
{
    auto document = parse(k_search_document);
    auto deep = find_xml_node_by_name(*document, "Deep");
    ASSERT_TRUE(deep);
    EXPECT_STREQ(deep.name(), "Float");
    EXPECT_STREQ(find_xml_node_by_name(*document, "Twice").name(), "Integer");
    EXPECT_FALSE(find_xml_node_by_name(*document, "Entry"));   // entries are no nodes
    EXPECT_FALSE(find_xml_node_by_name(*document, "Missing"));
    // An empty name finds the first node without a Name. The Groups have none either, but they are
    // only descended into.
    EXPECT_STREQ(find_xml_node_by_name(*document, "").name(), "Port");
    EXPECT_FALSE(find_xml_node_by_name(*document, "Twic"));

    // read_node_as takes the first node of that name and gives nothing if its kind is wrong;
    // find_xml_node_as goes on to a later node of the right kind.
    EXPECT_FALSE(read_node_as<Float>(*document, "Twice"));
    EXPECT_EQ(read_node_as<Integer>(*document, "Twice")->Value.value, 1);
    auto later = find_xml_node_as<Float>(document->child("RegisterDescription"), "Twice");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->first.Value.value, 3.0);
    EXPECT_EQ(later->second, document->child("RegisterDescription").child("Float"));
    EXPECT_EQ(find_xml_node_as<Float>(document->child("RegisterDescription"), "Shadowed")->first.Value.value, 4.0);
    EXPECT_FALSE(find_xml_node_as<Category>(document->child("RegisterDescription"), "Twice"));
}

TEST(XmlSearch, DeepGroupNestingNeitherRecursesNorFails)
{
    // Deep enough that one nested call per Group would be likely to exhaust the stack, in the node
    // search and in the collecting of entries alike.
    constexpr int depth = 100000;
    std::string text = "<RegisterDescription>";
    for (int i = 0; i < depth; ++i)
        text += "<Group>";
    text += "<Integer Name=\"Bottom\"/>";
    for (int i = 0; i < depth; ++i)
        text += "</Group>";
    text += "<Enumeration Name=\"E\">";
    for (int i = 0; i < depth; ++i)
        text += "<Group>";
    text += "<EnumEntry Name=\"X\"/>";
    for (int i = 0; i < depth; ++i)
        text += "</Group>";
    text += "</Enumeration></RegisterDescription>";
    // Past the parser's depth limit: loaded as any caller's own tree might be.
    auto document = std::make_unique<pugi::xml_document>();
    ASSERT_TRUE(document->load_buffer(text.data(), text.size()));
    EXPECT_TRUE(find_xml_node_by_name(*document, "Bottom"));
    EXPECT_FALSE(find_xml_node_by_name(*document, "Absent"));
    auto enumeration = read_node_as<Enumeration>(*document, "E");
    ASSERT_TRUE(enumeration);
    EXPECT_EQ(enumeration->entries.size(), 1u);
}

TEST(XmlParse, RefusesOversizedAndMalformedTexts)
{
    // One byte past the limit. Blanks alone are no document either, so this error shows that the
    // size is judged before the contents.
    const std::string oversized(max_document_bytes + 1, ' ');
    auto too_big = parse_xml_document(oversized);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), std::make_error_code(std::errc::value_too_large));

    auto broken = parse_xml_document("<RegisterDescription><Integer></RegisterDescription>");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), GenICam::make_error_code(GenICam::error::invalid_document));

    EXPECT_TRUE(parse_xml_document("<RegisterDescription/>"));
}

TEST(XmlParse, RefusesElementsNestedPastTheDepthLimit)
{
    // With RegisterDescription counted, max_document_depth - 1 Groups just reach the limit and one
    // more passes it.
    struct nesting_case {
        std::size_t groups;            // Group levels inside RegisterDescription
        bool accepted;
    };
    // RegisterDescription itself is the first level.
    const nesting_case cases[] = {
        {max_document_depth - 1, true},
        {max_document_depth, false},
        {100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groups);
        std::string text = "<RegisterDescription>";
        // The text and the comment sit inside the deepest Group too and must not count as a level,
        // or the largest accepted case would be refused.
        for (std::size_t i = 0; i < c.groups; ++i)
            text += "<Group>text<!-- comment -->";
        for (std::size_t i = 0; i < c.groups; ++i)
            text += "</Group>";
        text += "<Integer Name=\"Sibling\"/></RegisterDescription>";
        auto parsed = parse_xml_document(text);
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(parsed.error(), std::make_error_code(std::errc::too_many_links));
        }
    }
    // Wide is not deep.
    std::string wide = "<RegisterDescription>";
    // Each Group is closed before the next opens, so the depth stays at three however many there
    // are.
    for (int i = 0; i < 10000; ++i)
        wide += "<Group><Integer Name=\"I\"/></Group>";
    EXPECT_TRUE(parse_xml_document(wide + "</RegisterDescription>"));
}

TEST(XmlSearch, DeclarationInFrontOfTheRootDoesNotHideIt)
{
    pugi::xml_document document;
    // pugixml drops the declaration and the comment by default; with these flags they are nodes in
    // front of the root, so the first child of the document is not the root element.
    ASSERT_TRUE(document.load_string("<?xml version=\"1.0\"?><!-- c --><RegisterDescription><Integer Name=\"I\"/>"
                                     "</RegisterDescription>",
                                     pugi::parse_default | pugi::parse_declaration | pugi::parse_comments));
    EXPECT_TRUE(find_xml_node_by_name(document, "I"));
}

} // namespace
