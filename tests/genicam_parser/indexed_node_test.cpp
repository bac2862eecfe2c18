/*
 * Checks Integer and Float nodes whose value is chosen by another node, the pIndex. The fixture
 * loads one document with a constant entry, linked entries and a default, and the tests move the
 * index and then look at values, writes, bounds, units and change notifications. Tests that need a
 * broken or unreadable index, or a Representation, load a document of their own and look their
 * nodes up again, since the fixture's pointers were taken from the first one.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

// Index 1 holds the constant 10, index 2 links N; the default is 0.
constexpr const char* k_indexed_document =
    "<Integer Name=\"Index\"><Value>1</Value></Integer>"
    "<Integer Name=\"N\"><Value>20</Value><Min>-5</Min><Max>50</Max><Unit>ms</Unit></Integer>"
    "<Float Name=\"F\"><Value>1.5</Value></Float>"
    "<Integer Name=\"Indexed\"><pIndex>Index</pIndex><ValueIndexed Index=\"1\">10</ValueIndexed>"
    "<pValueIndexed Index=\"2\">N</pValueIndexed><ValueIndexed Index=\"1\">11</ValueIndexed>"
    "<pValueIndexed Index=\"3\">F</pValueIndexed><ValueDefault>0</ValueDefault></Integer>"
    "<Float Name=\"IndexedFloat\"><pIndex>Index</pIndex><ValueIndexed Index=\"1\">0.5</ValueIndexed>"
    "<pValueIndexed Index=\"3\">F</pValueIndexed><ValueDefault>-1.25</ValueDefault></Float>";

class IndexedNode : public GenICamDocTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run before load, and the nodes can be looked up only after it.
        GenICamDocTest::SetUp();
        load(k_indexed_document);
        m_index = find<IInteger>("Index");
        m_indexed = find<IInteger>("Indexed");
        m_float = find<IFloat>("IndexedFloat");
        ASSERT_NE(m_indexed, nullptr);
        ASSERT_NE(m_float, nullptr);
    }

    // Goes through the normal write of the index node, so dependent nodes are notified just as
    // they would be for a user's write.
    void select(std::int64_t index) { ASSERT_FALSE(m_index->set_val(index, 0)); }

    IInteger* m_index = nullptr;
    IInteger* m_indexed = nullptr;
    IFloat* m_float = nullptr;
};

// One index with the value each of the two indexed nodes must then read.
struct read_case {
    std::int64_t index;
    std::int64_t integer;
    double floating;
};

TEST_F(IndexedNode, ReadsTheEntryOfTheIndexOrTheDefault)
{
    const read_case cases[] = {
        {1, 10, 0.5},  // the first entry of an index wins
        {2, 20, -1.25},
        {3, 2, 1.5},   // a Float link read as an integer, rounded
        {5, 0, -1.25}, // no entry: the default
    };
    // Moving the index between reads also shows that a value read for the previous index isn't
    // reused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        select(c.index);
        EXPECT_EQ(m_indexed->get_val(0), c.integer);
        EXPECT_EQ(m_float->get_val(0), c.floating);
    }
}

TEST_F(IndexedNode, WritesGoToTheSelectedEntryButNeverToTheSharedDefault)
{
    record_changes_of({"Indexed"});
    select(1);
    // Drops whatever selecting the index announced, so the list compared below holds the write
    // alone.
    m_changes.clear();
    ASSERT_FALSE(m_indexed->set_val(12, 0));
    EXPECT_EQ(m_indexed->get_val(0), 12);
    EXPECT_EQ(m_changes, std::vector<std::string>{"Indexed"});

    // Index 2 is a link, so the write lands in N itself; 30 lies within N's limits of -5 to 50.
    select(2);
    ASSERT_FALSE(m_indexed->set_val(30, 0));
    EXPECT_EQ(find<IInteger>("N")->get_val(0), 30);

    // Index 5 matches no entry. All unmatched indexes share one default, so a write through one of
    // them would alter the others; it is refused instead.
    select(5);
    EXPECT_EQ(m_indexed->set_val(7, 0), code(error::access_denied));
    EXPECT_EQ(m_float->set_val(7.0, 0), code(error::access_denied));
    select(6);
    EXPECT_EQ(m_indexed->get_val(0), 0) << "another unmatched index still reads the default";
    // The 12 written earlier belongs to entry 1 and is still there after the index has moved away
    // and back.
    select(1);
    EXPECT_EQ(m_indexed->get_val(0), 12);
}

TEST_F(IndexedNode, ChangeOfTheIndexNotifiesTheIndexedNode)
{
    record_changes_of({"Indexed", "IndexedFloat"});
    // The document starts with index 1, so 2 is a real change. Each dependent node is announced
    // once, although Indexed has several entries.
    select(2);
    EXPECT_EQ(m_changes, (std::vector<std::string>{"Indexed", "IndexedFloat"}));
}

TEST_F(IndexedNode, BoundsComeFromTheSelectedLinkOrTheFullRange)
{
    // Entry 2 links N, so limits and unit are N's, and 60 is refused because N ends at 50.
    select(2);
    EXPECT_EQ(m_indexed->min(0), -5);
    EXPECT_EQ(m_indexed->max(0), 50);
    EXPECT_EQ(m_indexed->unit(), "ms");
    EXPECT_EQ(m_indexed->set_val(60, 0), code(error::out_of_range));
    // Entry 1 is a constant with no node behind it to supply limits: the range is the full 64
    // bits, the increment 1 and the unit empty.
    select(1);
    EXPECT_EQ(m_indexed->min(0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(m_indexed->inc(0), 1);
    EXPECT_EQ(m_indexed->unit(), "");
    EXPECT_EQ(error_of(m_float->inc(0)), code(error::not_implemented));
}

TEST_F(IndexedNode, FailingIndexReadFailsValuesButNotBounds)
{
    // A write-only index can't be read, so the node can't tell which entry applies. Values and
    // writes pass that error on, even though ValueDefault is present.
    load("<Integer Name=\"Index\"><ImposedAccessMode>WO</ImposedAccessMode><Value>1</Value></Integer>"
         "<Integer Name=\"Indexed\"><pIndex>Index</pIndex><ValueDefault>4</ValueDefault></Integer>"
         "<Float Name=\"IndexedFloat\"><pIndex>Index</pIndex><ValueDefault>4</ValueDefault></Float>");
    auto* indexed = find<IInteger>("Indexed");
    auto* floating = find<IFloat>("IndexedFloat");
    EXPECT_EQ(error_of(indexed->get_val(0)), code(error::access_denied));
    EXPECT_EQ(indexed->set_val(4, 0), code(error::access_denied));
    EXPECT_EQ(indexed->min(0), std::numeric_limits<std::int64_t>::min());
    // lowest() is the most negative double; min() would be the smallest positive normal one.
    EXPECT_EQ(floating->min(0), std::numeric_limits<double>::lowest());
    EXPECT_EQ(error_of(floating->get_val(0)), code(error::access_denied));
}

TEST_F(IndexedNode, UnresolvedPIndexAnswersNotImplemented)
{
    // One pIndex names nothing and the other names a Float. Both count as having no index, and the
    // default isn't used in its place.
    load("<Float Name=\"NotAnInteger\"><Value>1</Value></Float>"
         "<Integer Name=\"Dangling\"><pIndex>Nowhere</pIndex><ValueDefault>4</ValueDefault></Integer>"
         "<Float Name=\"WrongType\"><pIndex>NotAnInteger</pIndex><ValueDefault>4</ValueDefault></Float>");
    auto* dangling = find<IInteger>("Dangling");
    auto* wrong = find<IFloat>("WrongType");
    EXPECT_EQ(error_of(dangling->get_val(0)), code(error::not_implemented));
    EXPECT_EQ(dangling->set_val(4, 0), code(error::not_implemented));
    EXPECT_EQ(error_of(wrong->get_val(0)), code(error::not_implemented));
    // Counted after several calls on the node, so the warning isn't repeated with each access.
    EXPECT_EQ(times_logged("Integer ('Dangling'). Invalid or no IInteger base 'pIndex' element."), 1u);
    EXPECT_EQ(times_logged("Float ('WrongType'). Invalid or no IInteger base 'pIndex' element."), 1u);
}

TEST_F(IndexedNode, OwnRepresentationWinsOverTheLinks)
{
    // The index is 2, which selects the link to Hex in both nodes. Own has a valid Representation
    // of its own, while the lower-case hex of Invalid isn't one of the names.
    load("<Integer Name=\"Index\"><Value>2</Value></Integer>"
         "<Integer Name=\"Hex\"><Value>1</Value><Representation>HexNumber</Representation></Integer>"
         "<Integer Name=\"Own\"><pIndex>Index</pIndex><pValueIndexed Index=\"2\">Hex</pValueIndexed>"
         "<ValueDefault>0</ValueDefault><Representation>Linear</Representation></Integer>"
         "<Integer Name=\"Invalid\"><pIndex>Index</pIndex><pValueIndexed Index=\"2\">Hex</pValueIndexed>"
         "<ValueDefault>0</ValueDefault><Representation>hex</Representation></Integer>");
    EXPECT_EQ(find<IInteger>("Own")->representation(), IntRepresentation_t::Linear);
    // With its own text rejected, the node takes HexNumber from the linked node.
    EXPECT_EQ(find<IInteger>("Invalid")->representation(), IntRepresentation_t::HexNumber);
    EXPECT_TRUE(g_logged.empty()) << "an invalid own text falls back silently";
}

} // namespace
