/*
 * Checks the document as a whole: rejected XML, root attributes, lookup by name and type, node
 * walks, the root category, event delivery, streamable nodes and option bits. Tests load XML
 * through the fixture, or call create_genicam_doc directly where the root element or the text
 * buffer itself matters. They then compare what the document returns with the log lines and
 * callbacks the fixture recorded. Two tests cast the document to its implementation types to reach
 * state and services that nodes use.
 */
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "genicam_doc_fixture.h"
#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/genicam_doc.h"

namespace {

using namespace GenICam;

class Document : public GenICamDocTest {};

struct broken_xml_row {
    const char* name;
    const char* text;
};

const broken_xml_row k_broken_xml[] = {
    {"mismatched_end_tag", "<RegisterDescription><Integer Name=\"X\"></RegisterDescription>"},
    {"empty_text", ""},
    {"declaration_only", "<?xml version=\"1.0\"?>"},
    {"text_without_element", "just text"},
};

class BrokenXml : public GenICamDocTest, public ::testing::WithParamInterface<broken_xml_row> {};

// The expected message is not written out here. The same text is parsed with pugixml directly, and
// its description and offset are put into the message the library should log.
TEST_P(BrokenXml, GivesNoDocumentAndLogsWhereParsingStopped)
{
    const std::string text = GetParam().text;
    pugi::xml_document reference;
    const auto expected = reference.load_buffer(text.data(), text.size());
    // Guards the table: a row whose text pugixml accepts would have no error to compare with.
    ASSERT_FALSE(expected);

    // Failure shows as a null document and a single line at level 1, not as an exception.
    EXPECT_EQ(create_genicam_doc(text, 0), nullptr);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].level, 1);
    EXPECT_EQ(g_logged[0].text, fmt::format("The XML document does contain errors : {} @ offset={}.",
                                            expected.description(), expected.offset));
}

INSTANTIATE_TEST_SUITE_P(All, BrokenXml, ::testing::ValuesIn(k_broken_xml),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Document, TextIsCopiedSoTheCallersBufferMayGo)
{
    auto text = std::make_unique<std::string>(
        wrap_document("<Integer Name=\"CopiedName\"><Value>3</Value></Integer>"));
    m_doc = create_genicam_doc(text->data(), text->size(), 0);
    // Assigning the same number of characters overwrites the existing buffer in place before it is
    // freed. A document still pointing into it would then be likely to show x characters instead
    // of the name and value checked below.
    text->assign(text->size(), 'x');
    text.reset();
    ASSERT_NE(m_doc, nullptr);
    auto* node = find<IInteger>("CopiedName");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name(), "CopiedName");
    EXPECT_EQ(node->get_val(0), 3);
}

TEST_F(Document, DocumentInfoOfBareRootHasDefaults)
{
    // load() is not used because its wrapper puts ModelName and VendorName on the root, and this
    // test needs a root with no attributes.
    m_doc = create_genicam_doc("<RegisterDescription/>", 0);
    ASSERT_NE(m_doc, nullptr);
    const auto info = m_doc->get_document_info();
    EXPECT_EQ(info.ModelName, "");
    EXPECT_EQ(info.VendorName, "");
    EXPECT_EQ(info.ToolTip, "");
    EXPECT_EQ(info.StandardNameSpace, StandardNameSpace_t::None);
    // The schema version of a bare root defaults to 1.1.0, whereas the document's own version
    // defaults to 0.0.0.
    EXPECT_EQ(info.SchemaMajorVersion, 1u);
    EXPECT_EQ(info.SchemaMinorVersion, 1u);
    EXPECT_EQ(info.SchemaSubMinorVersion, 0u);
    EXPECT_EQ(info.MajorVersion, 0u);
    EXPECT_EQ(info.MinorVersion, 0u);
    EXPECT_EQ(info.SubMinorVersion, 0u);
    EXPECT_EQ(info.ProductGuid, guid_t{});
    EXPECT_EQ(info.VersionGuid, guid_t{});
    EXPECT_TRUE(m_doc->get_streamable_nodes().empty());
    EXPECT_EQ(m_doc->get_text(), "");
}

TEST_F(Document, DocumentInfoReadsRootAttributes)
{
    m_doc = create_genicam_doc(
        "<RegisterDescription ModelName=\"Cam\" VendorName=\"Brumo\" ToolTip=\"tip\" "
        "StandardNameSpace=\"GEV\""
        " SchemaMajorVersion=\"1\" SchemaMinorVersion=\"0x2\" SchemaSubMinorVersion=\"3\" MajorVersion=\"4\""
        " MinorVersion=\"5\" SubMinorVersion=\"junk\" ProductGuid=\"12345678-1234-1234-1234-123456789abc\""
        " VersionGuid=\"not-a-guid\"/>",
        0);
    ASSERT_NE(m_doc, nullptr);
    const auto info = m_doc->get_document_info();
    EXPECT_EQ(info.ModelName, "Cam");
    EXPECT_EQ(info.VendorName, "Brumo");
    EXPECT_EQ(info.ToolTip, "tip");
    EXPECT_EQ(info.StandardNameSpace, StandardNameSpace_t::GEV);
    EXPECT_EQ(info.SchemaMajorVersion, 1u);
    // The attribute is "0x2", so hexadecimal notation is accepted beside plain decimal.
    EXPECT_EQ(info.SchemaMinorVersion, 2u);
    EXPECT_EQ(info.SchemaSubMinorVersion, 3u);
    EXPECT_EQ(info.MajorVersion, 4u);
    EXPECT_EQ(info.MinorVersion, 5u);
    // The text "junk" is not a number and gives 0, the same value as a missing attribute.
    EXPECT_EQ(info.SubMinorVersion, 0u);
    const std::string product(info.ProductGuid.begin(), info.ProductGuid.end());
    EXPECT_EQ(product, "12345678-1234-1234-1234-123456789abc");
    // Malformed text leaves the GUID equal to a value-initialized one, so callers cannot tell it
    // from an absent attribute.
    EXPECT_EQ(info.VersionGuid, guid_t{});
}

TEST_F(Document, LookupByNameAndType)
{
    load("<Integer Name=\"LookedUpInt\"><Value>1</Value></Integer>"
         "<Integer><Value>2</Value></Integer>");
    INode* node = m_doc->find_node("LookedUpInt");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->node_type(), NodeType_t::Integer);
    EXPECT_EQ(m_doc->find_node("LookedUpInt", NodeType_t::Integer), node);
    // The type narrows the match: a node of the right name but another type is reported as not
    // found.
    EXPECT_EQ(m_doc->find_node("LookedUpInt", NodeType_t::Float), nullptr);
    EXPECT_EQ(m_doc->find_node("Unknown"), nullptr);
    // A node without a Name exists, yet an empty name never finds anything.
    std::size_t nodes = 0;
    m_doc->for_each_node([&](INode*) { ++nodes; });
    EXPECT_EQ(nodes, 2u);
    EXPECT_EQ(m_doc->find_node(""), nullptr);
    EXPECT_EQ(m_doc->find_node("", NodeType_t::Integer), nullptr);
}

// The name lookup and the node walk differ on duplicates. The first node keeps the name, and the
// later one is still built and visited but cannot be reached by name.
TEST_F(Document, DuplicateNameKeepsFirstNodeAndLogsTheLaterOne)
{
    load("<Integer Name=\"Twice\"><Value>1</Value></Integer>"
         "<Float Name=\"Twice\"><Value>2.5</Value></Float>");
    auto* first = find<IInteger>("Twice");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_val(0), 1);
    // Asking for the later node's own type does not reach it either, as the name leads only to the
    // first node.
    EXPECT_EQ(m_doc->find_node("Twice", NodeType_t::Float), nullptr);
    EXPECT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(
        times_logged("Failed to insert element 'Float ('Twice')' in lookup-map because an element with the "
                     "same name is already registered."),
        1u);

    std::vector<NodeType_t> visited;
    m_doc->for_each_node([&](INode* node) { visited.push_back(node->node_type()); });
    EXPECT_EQ(visited, (std::vector<NodeType_t>{NodeType_t::Integer, NodeType_t::Float}));
}

TEST_F(Document, ForEachNodeWithEmptyFunctionThrowsOnlyWhenThereAreNodes)
{
    load("");
    // With no nodes the empty function is never called, so nothing throws. The second load()
    // supplies one node, and calling an empty std::function throws bad_function_call.
    EXPECT_NO_THROW(m_doc->for_each_node({}));
    load("<Integer Name=\"Any\"><Value>1</Value></Integer>");
    EXPECT_THROW(m_doc->for_each_node({}), std::bad_function_call);
}

struct root_row {
    const char* name;
    const char* body;
    bool has_root;
};

// In the last row Root lists Sub and then Width, and Sub lists Height. Width is defined before
// Height, which makes the category order differ from the document order.
const root_row k_root_rows[] = {
    {"no_root", "<Integer Name=\"Width\"><Value>1</Value></Integer>", false},
    {"root_is_not_a_category", "<Integer Name=\"Root\"><Value>1</Value></Integer>", false},
    {"root_category",
     "<Category Name=\"Root\"><pFeature>Sub</pFeature><pFeature>Width</pFeature></Category>"
     "<Category Name=\"Sub\"><pFeature>Height</pFeature></Category>"
     "<Integer Name=\"Width\"><Value>1</Value></Integer><Integer Name=\"Height\"><Value>2</Value></Integer>",
     true},
};

class RootCategory : public GenICamDocTest, public ::testing::WithParamInterface<root_row> {};

TEST_P(RootCategory, IsFoundOnlyWhenRootIsACategory)
{
    load(GetParam().body);
    // A node named Root that is not a category counts the same as no Root at all: null category
    // and an empty feature list.
    if (!GetParam().has_root) {
        EXPECT_EQ(m_doc->get_root_category(), nullptr);
        EXPECT_TRUE(m_doc->get_root_features().empty());
        return;
    }
    ASSERT_NE(m_doc->get_root_category(), nullptr);
    EXPECT_EQ(m_doc->get_root_category()->name(), "Root");
    // Sub is replaced by its own features at the place where it is listed, so Height comes before
    // Width and Sub itself does not appear.
    EXPECT_EQ(m_doc->get_root_features(), (std::vector<INode*>{find_node("Height"), find_node("Width")}));
}

INSTANTIATE_TEST_SUITE_P(All, RootCategory, ::testing::ValuesIn(k_root_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Document, EventInvalidatesRegisteredNodeAndItsReaders)
{
    load("<Integer Name=\"EventCounter\"><EventID>9A01</EventID><Value>0</Value></Integer>"
         "<Integer Name=\"ReadsEventCounter\"><pValue>EventCounter</pValue></Integer>"
         "<Integer Name=\"Unrelated\"><Value>0</Value></Integer>");
    // Unrelated is recorded too, so that its absence from m_changes below proves it was left
    // alone.
    record_changes_of({"EventCounter", "ReadsEventCounter", "Unrelated"});
    // EventID text is read as hexadecimal without a prefix: "9A01" becomes 0x9A01, which is 39425.
    EXPECT_EQ(find_node("EventCounter")->event_id(), 0x9A01u);

    const std::byte payload[4]{};
    // An ID that no node registered returns false and runs no callback.
    EXPECT_FALSE(m_doc->deliver_event(0x9A02, payload));
    EXPECT_TRUE(m_changes.empty());

    EXPECT_TRUE(m_doc->deliver_event(0x9A01, payload));
    // The reader has no EventID; it is reached through its pValue link and reported after the node
    // it reads.
    EXPECT_EQ(m_changes, (std::vector<std::string>{"EventCounter", "ReadsEventCounter"}));
}

TEST_F(Document, StreamableNodesInConstructionOrder)
{
    // Only the exact text "Yes" makes a node streamable. "No" and a missing element leave it out
    // silently, while the lower-case "yes" leaves it out and logs a parse failure.
    load("<Integer Name=\"StreamedFirst\"><Streamable>Yes</Streamable><Value>1</Value></Integer>"
         "<Integer Name=\"NotStreamed\"><Streamable>No</Streamable><Value>1</Value></Integer>"
         "<Integer Name=\"NoStreamableElement\"><Value>1</Value></Integer>"
         "<Integer Name=\"BadStreamable\"><Streamable>yes</Streamable><Value>1</Value></Integer>"
         "<Float Name=\"StreamedSecond\"><Streamable>Yes</Streamable><Value>1</Value></Float>");
    const auto streamable = m_doc->get_streamable_nodes();
    ASSERT_EQ(streamable.size(), 2u);
    EXPECT_EQ(streamable[0]->name(), "StreamedFirst");
    EXPECT_EQ(streamable[1]->name(), "StreamedSecond");
    EXPECT_FALSE(find_node("BadStreamable")->is_streamable());
    EXPECT_EQ(
        times_logged("Integer ('BadStreamable'). Failed to parse 'Streamable' xml node contents 'yes'."), 1u);
}

struct option_row {
    const char* name;
    std::uint32_t options;
    bool no_cache;
    std::uint8_t byte0;
};

// The low byte and the bit above it are independent. In the last row 0x17F splits into 0x100,
// which turns caching off, and 0x7F, which is kept as byte 0.
const option_row k_option_rows[] = {
    {"none", 0x0, false, 0},
    {"no_cache", 0x100, true, 0},
    {"byte0_kept", 0x2A, false, 0x2A},
    {"both", 0x17F, true, 0x7F},
};

class DocumentOptions : public GenICamDocTest, public ::testing::WithParamInterface<option_row> {};

TEST_P(DocumentOptions, SecondByteSelectsNoCacheAndFirstByteIsKept)
{
    load("", GetParam().options);
    // These casts go from the public interface to implementation types and give null if the object
    // does not have them, so both are asserted before use.
    auto* services = dynamic_cast<impl::document_services*>(m_doc.get());
    auto* document = dynamic_cast<impl::genicam_doc*>(m_doc.get());
    ASSERT_NE(services, nullptr);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(services->default_to_no_cache, GetParam().no_cache);
    EXPECT_EQ(document->option_byte0(), GetParam().byte0);
}

INSTANTIATE_TEST_SUITE_P(All, DocumentOptions, ::testing::ValuesIn(k_option_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Document, NodesSharingAnEventIdAreHandledInRegistrationOrder)
{
    // "5" and "0005" are the same ID, because the text is compared as a number.
    load("<Integer Name=\"RegisteredFirst\"><EventID>5</EventID><Value>0</Value></Integer>"
         "<Integer Name=\"RegisteredSecond\"><EventID>0005</EventID><Value>0</Value></Integer>");
    // Callbacks are set in the reverse of document order. The sequence in m_changes therefore has
    // to come from how the nodes were registered for the event, not from when their callbacks were
    // set.
    record_changes_of({"RegisteredSecond", "RegisteredFirst"});
    const std::byte payload[1]{};
    EXPECT_TRUE(m_doc->deliver_event(5, payload));
    EXPECT_EQ(m_changes, (std::vector<std::string>{"RegisteredFirst", "RegisteredSecond"}));
}

TEST_F(Document, ServicesLookupIsTheDocumentLookup)
{
    // The second Integer has no Name, so a node with an empty name exists when the empty lookup
    // below must still return null.
    load("<Integer Name=\"SeenByNodes\"><Value>0</Value></Integer><Integer><Value>0</Value></Integer>");
    auto* services = dynamic_cast<impl::document_services*>(m_doc.get());
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(services->find_node("SeenByNodes"), m_doc->find_node("SeenByNodes"));
    EXPECT_EQ(services->find_node(""), nullptr);
}

} // namespace
