/*
 * Checks which node object, if any, a document builds for an element, and in what order nodes come
 * out. A table of XML snippets drives one parameterized test, which loads a snippet, looks up the
 * node named "Built" and examines the object behind its get_eval(). The other tests load their own
 * bodies through the fixture and then search by name or walk the result with for_each_node.
 * Captured log lines count as part of the outcome: several cases require none at all, and one
 * requires exact messages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"
#include "genicam_parser/impl/boolean_node.h"
#include "genicam_parser/impl/category_node.h"
#include "genicam_parser/impl/float_node.h"
#include "genicam_parser/impl/integer_node.h"

namespace {

using namespace GenICam;

class DocumentBuild : public GenICamDocTest {};

// The cast is made on what get_eval() returns, not on the node, which separates forms that share a
// node type, such as the constant and the writable Integer. A class derived from Class would pass
// too. The node must not be null.
template <class Class>
bool is_class(INode* node)
{
    return dynamic_cast<Class*>(node->get_eval()) != nullptr;
}

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// and underscores.
struct selection_row {
    const char* name;
    const char* element;               // one element named "Built" plus what it refers to
    bool (*is_expected_class)(INode*); // null: no node
};

// Together the rows fix which source wins. An Integer with both Value and pValue uses Value, while
// a Boolean with both uses pValue. ImposedAccessMode RO turns a Value into the constant form, but
// WO does not. A pValueCopy changes the class chosen for an Integer, not for a Float.
const selection_row k_selection_rows[] = {
    {"integer_value_is_writable_form", "<Integer Name=\"Built\"><Value>5</Value></Integer>",
     is_class<impl::integer_floating_value_type>},
    {"integer_value_imposed_ro_is_constant",
     "<Integer Name=\"Built\"><ImposedAccessMode>RO</ImposedAccessMode><Value>5</Value></Integer>",
     is_class<impl::integer_constant_value_type>},
    {"integer_value_imposed_wo_is_writable_form",
     "<Integer Name=\"Built\"><ImposedAccessMode>WO</ImposedAccessMode><Value>5</Value></Integer>",
     is_class<impl::integer_floating_value_type>},
    {"integer_value_beats_pvalue",
     "<Integer Name=\"Built\"><Value>5</Value><pValue>Other</pValue></Integer>"
     "<Integer Name=\"Other\"><Value>1</Value></Integer>",
     is_class<impl::integer_floating_value_type>},
    {"integer_pvalue_and_copy",
     "<Integer Name=\"Built\"><pValue>Other</pValue><pValueCopy>Other</pValueCopy></Integer>"
     "<Integer Name=\"Other\"><Value>1</Value></Integer>",
     is_class<impl::integer_pValueCopy_type>},
    {"integer_pvalue",
     "<Integer Name=\"Built\"><pValue>Other</pValue></Integer>"
     "<Integer Name=\"Other\"><Value>1</Value></Integer>",
     is_class<impl::integer_pValue_type>},
    {"integer_without_value_source_has_no_node", "<Integer Name=\"Built\"><Min>1</Min></Integer>", nullptr},
    {"float_value_is_writable_form", "<Float Name=\"Built\"><Value>5</Value></Float>",
     is_class<impl::float_floating_value_type>},
    {"float_value_imposed_ro_is_constant",
     "<Float Name=\"Built\"><ImposedAccessMode>RO</ImposedAccessMode><Value>5</Value></Float>",
     is_class<impl::float_constant_value_type>},
    {"float_pvalue_copy_is_plain_pvalue",
     "<Float Name=\"Built\"><pValue>Other</pValue><pValueCopy>Other</pValueCopy></Float>"
     "<Float Name=\"Other\"><Value>1</Value></Float>",
     is_class<impl::float_pValue_type>},
    {"float_without_value_source_has_no_node", "<Float Name=\"Built\"/>", nullptr},
    {"boolean_pvalue_beats_value",
     "<Boolean Name=\"Built\"><Value>true</Value><pValue>Other</pValue></Boolean>"
     "<Integer Name=\"Other\"><Value>1</Value></Integer>",
     is_class<impl::boolean_pValue_type>},
    {"boolean_value", "<Boolean Name=\"Built\"><Value>true</Value></Boolean>",
     is_class<impl::boolean_Value_type>},
    {"boolean_without_value_source_has_no_node", "<Boolean Name=\"Built\"><OnValue>1</OnValue></Boolean>",
     nullptr},
    {"category", "<Category Name=\"Built\"/>", is_class<impl::category_type>},
    {"element_name_is_case_sensitive", "<integer Name=\"Built\"><Value>5</Value></integer>", nullptr},
    {"unknown_element", "<Extension Name=\"Built\"><Value>5</Value></Extension>", nullptr},
};

class ElementSelection : public GenICamDocTest, public ::testing::WithParamInterface<selection_row> {};

TEST_P(ElementSelection, FirstMatchingFormDecidesTheNodeClass)
{
    load(GetParam().element);
    INode* node = find_node("Built");
    if (GetParam().is_expected_class == nullptr) {
        EXPECT_EQ(node, nullptr);
        // An element that gives no node is passed over silently; a log line here would fail the
        // row.
        EXPECT_TRUE(g_logged.empty());
        return;
    }
    // Has to be an ASSERT, because is_class dereferences the node.
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(GetParam().is_expected_class(node));
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(g_logged.empty()) << g_logged.front().text;
}

INSTANTIATE_TEST_SUITE_P(All, ElementSelection, ::testing::ValuesIn(k_selection_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DocumentBuild, InvalidImposedAccessModeCountsAsWritable)
{
    // The text "ro" differs from the accepted "RO" only in case. It must not select the constant
    // form, so the node stays the writable one and reports RW.
    load("<Integer Name=\"BadImposedMode\">"
         "<ImposedAccessMode>ro</ImposedAccessMode><Value>5</Value></Integer>");
    INode* node = find_node("BadImposedMode");
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(is_class<impl::integer_floating_value_type>(node));
    EXPECT_EQ(node->access_mode(), Access_t::RW);
    // One bad value gives two separate messages, each expected exactly once.
    EXPECT_EQ(times_logged("Integer ('BadImposedMode'). Invalid contents of 'ImposedAccessMode' node 'ro'."),
              1u);
    EXPECT_EQ(
        times_logged("Integer ('BadImposedMode'). Failed to parse 'ImposedAccessMode' node contents: 'ro'."),
        1u);
}

TEST_F(DocumentBuild, GroupMembersAreBuiltInDocumentOrder)
{
    // AfterInnerGroup is the telling member: it follows a nested group, so the walk has to come
    // back to the outer group's remaining children before it moves on to StructReg and AfterGroup.
    load("<Integer Name=\"BeforeGroup\"><Value>1</Value></Integer>"
         "<Group Comment=\"outer\">"
         "  <Integer Name=\"InOuterGroup\"><Value>2</Value></Integer>"
         "  <Group Comment=\"inner\"><Float Name=\"InInnerGroup\"><Value>3</Value></Float></Group>"
         "  <Integer Name=\"AfterInnerGroup\"><Value>4</Value></Integer>"
         "</Group>"
         "<StructReg Comment=\"walked like a group\"><Integer Name=\"InStructReg\"><Value>5</Value></Integer>"
         "</StructReg>"
         "<Integer Name=\"AfterGroup\"><Value>6</Value></Integer>");
    std::vector<std::string> order;
    m_doc->for_each_node([&](INode* node) { order.emplace_back(node->name()); });
    EXPECT_EQ(order, (std::vector<std::string>{"BeforeGroup", "InOuterGroup", "InInnerGroup",
                                               "AfterInnerGroup", "InStructReg", "AfterGroup"}));
    ASSERT_NE(find<IFloat>("InInnerGroup"), nullptr);
    EXPECT_EQ(find<IFloat>("InInnerGroup")->get_val(0), 3.0);
}

TEST_F(DocumentBuild, ContainersMakeNoNodeOfTheirOwn)
{
    load("<Group Name=\"NamedGroup\"/><StructReg Name=\"NamedStructReg\"/>");
    EXPECT_EQ(find_node("NamedGroup"), nullptr);
    EXPECT_EQ(find_node("NamedStructReg"), nullptr);
    // Counting the nodes also catches one that was built but cannot be found by name.
    std::size_t nodes = 0;
    m_doc->for_each_node([&](INode*) { ++nodes; });
    EXPECT_EQ(nodes, 0u);
}

TEST_F(DocumentBuild, LinkMayNameANodeDefinedLater)
{
    // The pValue target does not exist yet when the reading element comes up in document order, so
    // the link cannot depend on the target having been built first.
    load("<Integer Name=\"ReadsLaterNode\"><pValue>DefinedLater</pValue></Integer>"
         "<Integer Name=\"DefinedLater\"><Value>42</Value></Integer>");
    auto* reader = find<IInteger>("ReadsLaterNode");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->get_val(0), 42);
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(DocumentBuild, DeeplyNestedGroupsDoNotExhaustTheStack)
{
    // A walk that recursed once per level would need 100000 nested calls here.
    constexpr int depth = 100000;
    std::string body;
    // Each level adds 7 characters for the opening tag and 8 for the closing one, 15 in all.
    // Reserving 16 leaves 100000 characters spare for the Integer in the middle, so the string
    // does not reallocate while it grows.
    body.reserve(depth * 16);
    for (int i = 0; i < depth; ++i)
        body += "<Group>";
    body += "<Integer Name=\"DeepestNode\"><Value>7</Value></Integer>";
    for (int i = 0; i < depth; ++i)
        body += "</Group>";
    load(body);
    auto* deepest = find<IInteger>("DeepestNode");
    ASSERT_NE(deepest, nullptr);
    EXPECT_EQ(deepest->get_val(0), 7);
}

} // namespace
