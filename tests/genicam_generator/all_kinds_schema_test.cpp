/*
 * Checks the XML writer and reader against the hand-built list of node records. The list is
 * written once as a whole document for the schema, and then each node goes alone through write,
 * read, write, read. Nodes are picked by index, so the length of the list is part of the contract
 * between this code and the fixture.
 */
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "all_kinds_fixture.h"
#include "genicam_generator/xml_reader.h"
#include "genicam_generator/xml_writer.h"
#include "schema_check.h"

namespace {

using namespace genicam_gen;

// The node written alone into its own document, printed with tabs.
std::string written_node_text(const node_variant& node)
{
    // write_node renames the placeholder to the element name of the node's kind, which is what
    // lets read_node recognize it later.
    pugi::xml_document document;
    write_node(document.append_child("Placeholder"), node);
    return serialize_to_string(document);
}

TEST(AllKindsDocument, EveryKindWithEveryOptionalChildPassesTheSchema)
{
    const auto nodes = genicam_gen_test::all_kinds_nodes();
    ASSERT_EQ(nodes.size(), 25u);
    const auto text = genicam_gen_test::write_document(genicam_gen_test::fixture_info(), nodes);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
}

TEST(AllKindsDocument, FixtureHoldsEveryNodeKind)
{
    // Holds variant indexes, so two records of one kind count once.
    std::set<std::size_t> kinds;
    for (const auto& node : genicam_gen_test::all_kinds_nodes())
        kinds.insert(node.index());
    EXPECT_EQ(kinds.size(), node_kind_count);
}

// The parameter is an index into all_kinds_nodes.
class AllKindsRoundTrip : public ::testing::TestWithParam<std::size_t> {};

// Empty when the text does not parse or when read_node gives nothing.
std::optional<node_variant> read_node_text(const std::string& text)
{
    pugi::xml_document parsed;
    if (!parsed.load_string(text.c_str()))
        return std::nullopt;
    return read_node(parsed.document_element());
}

// Write, read, write, read: the bytes and the record read come back the
// same. (The first record may differ where the writer fills in a default,
// such as pPort "Device".)
TEST_P(AllKindsRoundTrip, RewritesTheSameBytesAndReadsTheSameRecord)
{
    const auto nodes = genicam_gen_test::all_kinds_nodes();
    ASSERT_LT(GetParam(), nodes.size());
    const auto& node = nodes[GetParam()];
    SCOPED_TRACE(std::string(kind_element_name(node.index())) + " " + std::string(node_name(node)));

    const auto first = written_node_text(node);
    const auto read = read_node_text(first);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->index(), node.index());
    EXPECT_EQ(node_name(*read), node_name(node));
    const auto second = written_node_text(*read);
    EXPECT_EQ(second, first);
    const auto read_again = read_node_text(second);
    ASSERT_TRUE(read_again.has_value());
    EXPECT_TRUE(*read_again == *read);
}

// The end is exclusive, so this runs 0 to 24. It must follow the size of the list, which is
// asserted above.
INSTANTIATE_TEST_SUITE_P(EveryFixtureNode, AllKindsRoundTrip, ::testing::Range<std::size_t>(0, 25));

} // namespace
