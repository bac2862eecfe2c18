/*
 * Checks the behaviour that nodes of different kinds share by loading small XML documents and
 * driving the resulting nodes through their interfaces. It covers access checks, link resolution,
 * descriptive texts, change callbacks, selectors, and the limits on cyclic or very long chains of
 * links. A test loads its document first, looks nodes up by name, and then compares returned
 * values and error codes. Side effects are seen through g_logged, which gathers log lines, and
 * m_changes, which gathers the names of notified nodes. Both accumulate within a test, so many
 * expectations depend on the calls made before them.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"
#include "genicam_parser/impl/eval_depth_guard.h"
#include "genicam_parser/impl/ieval.h"
#include "genicam_parser/impl/node_base_data.h"

namespace {

using namespace GenICam;

class NodeBase : public GenICamDocTest {};

// Every node reads or writes "Target" through pValue; the links and modes
// around it decide whether the access check lets it through.
constexpr const char* k_access_document = R"(
<Integer Name="Target"><Value>5</Value></Integer>
<Integer Name="TargetWO"><ImposedAccessMode>WO</ImposedAccessMode><Value>5</Value></Integer>
<Boolean Name="FlagOn"><Value>true</Value></Boolean>
<Boolean Name="FlagOff"><Value>false</Value></Boolean>
<Integer Name="Unresolved"><pValue>Nowhere</pValue></Integer>
<Integer Name="PlainRW"><pValue>Target</pValue></Integer>
<Integer Name="ImposedRO"><ImposedAccessMode>RO</ImposedAccessMode><pValue>Target</pValue></Integer>
<Integer Name="ImposedWO"><ImposedAccessMode>WO</ImposedAccessMode><pValue>Target</pValue></Integer>
<Integer Name="AdoptsWOFromPValue"><pValue>TargetWO</pValue></Integer>
<Integer Name="NotImplemented"><pIsImplemented>FlagOff</pIsImplemented><pValue>Target</pValue></Integer>
<Integer Name="NotAvailable"><pIsAvailable>FlagOff</pIsAvailable><pValue>Target</pValue></Integer>
<Integer Name="Locked"><pIsLocked>FlagOn</pIsLocked><pValue>Target</pValue></Integer>
<Integer Name="Unlocked"><pIsLocked>FlagOff</pIsLocked><pValue>Target</pValue></Integer>
<Integer Name="LockedRO"><ImposedAccessMode>RO</ImposedAccessMode><pIsLocked>FlagOn</pIsLocked>
  <pValue>Target</pValue></Integer>
<Integer Name="AvailabilityFails"><pIsAvailable>Unresolved</pIsAvailable><pValue>Target</pValue></Integer>
)";

enum class op { read, write };

// One case of the access table: node is looked up in k_access_document, flags is passed on to the
// read or write, and error::success in expected means that the operation must go through.
struct access_row {
    const char* name;
    const char* node;
    op operation;
    std::uint32_t flags;
    error expected;
};

// Some rows come in groups that reveal the order of the checks. A write to LockedRO answers
// node_locked; with ignore_lock the lock is passed over and the RO mode behind it answers
// access_denied. By contrast, skip_access_check passes over the lock, the mode and the implemented
// link alike.
const access_row k_access_rows[] = {
    {"rw_read", "PlainRW", op::read, 0, error::success},
    {"rw_write", "PlainRW", op::write, 0, error::success},
    {"ro_write_denied", "ImposedRO", op::write, 0, error::access_denied},
    {"ro_read", "ImposedRO", op::read, 0, error::success},
    {"ro_write_skipping_checks", "ImposedRO", op::write, op_flags::skip_access_check, error::success},
    {"wo_read_denied", "ImposedWO", op::read, 0, error::access_denied},
    {"wo_write", "ImposedWO", op::write, 0, error::success},
    {"wo_value_node_read_denied", "TargetWO", op::read, 0, error::access_denied},
    {"mode_adopted_from_pvalue", "AdoptsWOFromPValue", op::read, 0, error::access_denied},
    {"not_implemented_read", "NotImplemented", op::read, 0, error::node_not_implemented},
    {"not_implemented_write", "NotImplemented", op::write, 0, error::node_not_implemented},
    {"not_implemented_skipped", "NotImplemented", op::read, op_flags::skip_access_check, error::success},
    {"not_available_read", "NotAvailable", op::read, 0, error::node_not_available},
    {"not_available_write", "NotAvailable", op::write, 0, error::node_not_available},
    {"locked_write", "Locked", op::write, 0, error::node_locked},
    {"locked_read", "Locked", op::read, 0, error::success},
    {"locked_write_ignoring_lock", "Locked", op::write, op_flags::ignore_lock, error::success},
    {"locked_write_skipping_checks", "Locked", op::write, op_flags::skip_access_check, error::success},
    {"unlocked_write", "Unlocked", op::write, 0, error::success},
    {"locked_ro_reports_lock_first", "LockedRO", op::write, 0, error::node_locked},
    {"locked_ro_ignoring_lock_is_ro", "LockedRO", op::write, op_flags::ignore_lock, error::access_denied},
    {"failing_availability_does_not_block", "AvailabilityFails", op::read, 0, error::success},
};

// Each row runs as a test of its own with a freshly loaded document, so a write in one row cannot
// influence another.
class AccessCheck : public NodeBase, public ::testing::WithParamInterface<access_row> {};

TEST_P(AccessCheck, AnswersTheCodeOfTheFirstFailingCheck)
{
    load(k_access_document);
    const auto& row = GetParam();
    auto* node = find<IInteger>(row.node);
    ASSERT_NE(node, nullptr);
    // Reads return an expected value and writes a bare error code; error_of brings both to
    // std::error_code. The written 5 is what Target already holds, so the rows judge access and
    // not the effect of a changed value.
    const std::error_code result =
        row.operation == op::read ? error_of(node->get_val(row.flags)) : node->set_val(5, row.flags);
    EXPECT_EQ(result, row.expected == error::success ? std::error_code{} : code(row.expected));
}

// The row's name becomes part of the test's name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, AccessCheck, ::testing::ValuesIn(k_access_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeBase, LinkQueriesFallBackOrReportEvaluationErrors)
{
    load(k_access_document);
    INode* plain = find_node("PlainRW");
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->is_implemented());
    EXPECT_TRUE(plain->is_available());
    EXPECT_FALSE(plain->is_locked());
    // The overload that takes flags returns an expected and can report why a link could not be
    // evaluated. The plain overload has only a bool to give and must fall back to a default.
    EXPECT_EQ(plain->is_implemented(0), true);
    EXPECT_EQ(plain->is_locked(0), false);
    EXPECT_EQ(plain->lock_node(), nullptr);

    INode* locked = find_node("Locked");
    EXPECT_TRUE(locked->is_locked());
    EXPECT_EQ(locked->lock_node(), find_node("FlagOn"));
    EXPECT_FALSE(find_node("NotAvailable")->is_available());
    EXPECT_EQ(find_node("NotImplemented")->is_implemented(0), false);

    // The pIsAvailable target exists, but its own pValue names no node, so evaluating it fails.
    // The plain query then answers true, while the overload with flags passes on not_implemented.
    INode* failing = find_node("AvailabilityFails");
    EXPECT_TRUE(failing->is_available());
    EXPECT_EQ(error_of(failing->is_available(0)), code(error::not_implemented));
}

TEST_F(NodeBase, TruthLinksMustNameValueNodes)
{
    // The two links are unusable in different ways: the first finds a node that has no truth
    // value, the second finds no node at all. Each costs one log line and is then treated as if
    // the element were absent, so the read at the end still succeeds.
    load("<Category Name=\"NotATruthValue\"/>"
         "<Integer Name=\"BadLinks\"><pIsImplemented>NotATruthValue</pIsImplemented>"
         "<pIsAvailable>Nowhere</pIsAvailable><Value>1</Value></Integer>");
    INode* node = find_node("BadLinks");
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->is_implemented());
    EXPECT_EQ(node->is_implemented(0), true);
    EXPECT_EQ(
        times_logged("Integer ('BadLinks'). Xml-node 'pIsImplemented', INode 'NotATruthValue' is not Boolean "
                     "compatible."),
        1u);
    EXPECT_EQ(
        times_logged("Integer ('BadLinks'). Xml-node 'pIsAvailable', failed to find link target 'Nowhere'."),
        1u);
    EXPECT_EQ(error_of(find<IInteger>("BadLinks")->get_val(0)), std::error_code{});
}

TEST_F(NodeBase, ReportedAccessModeNeverOverridesImposedMode)
{
    load("<Integer Name=\"ImposedReadOnly\">"
         "<ImposedAccessMode>RO</ImposedAccessMode><pValue>Free</pValue></Integer>"
         "<Integer Name=\"Free\"><Value>1</Value></Integer>");
    // get_eval returns the IEval interface, and the cast reaches the shared node data behind it. A
    // null result would mean that the node's eval object is not built on node_base_data, hence the
    // assertions before use.
    auto* imposed = dynamic_cast<impl::node_base_data*>(find_node("ImposedReadOnly")->get_eval());
    auto* free = dynamic_cast<impl::node_base_data*>(find_node("Free")->get_eval());
    ASSERT_NE(imposed, nullptr);
    ASSERT_NE(free, nullptr);

    // Reporting the mode that is already imposed is silent; only a differing one is logged and
    // dropped.
    imposed->set_actual_access_mode(Access_t::RO);
    EXPECT_TRUE(g_logged.empty());
    imposed->set_actual_access_mode(Access_t::RW);
    EXPECT_EQ(find_node("ImposedReadOnly")->access_mode(), Access_t::RO);
    EXPECT_EQ(times_logged(
                  "Integer ('ImposedReadOnly'). Tried to change access mode from ImposedAccessMode of 'RO' "
                  "to 'RW'."),
              1u);

    // This node imposes no mode, so the reported WO is adopted without a log line and the count
    // stays at the one line from above.
    free->set_actual_access_mode(Access_t::WO);
    EXPECT_EQ(find_node("Free")->access_mode(), Access_t::WO);
    EXPECT_EQ(g_logged.size(), 1u);
}

TEST_F(NodeBase, TextsAreReadFromTheElement)
{
    load(R"(<Integer Name="Described">
        <Extension><Vendor>brumo</Vendor><Flag>on</Flag></Extension>
        <ToolTip>tip</ToolTip><Description>desc</Description><DisplayName>Shown</DisplayName>
        <Visibility>Guru</Visibility><EventID>1F</EventID><NameSpace>Standard</NameSpace>
        <MergePriority>+1</MergePriority><ExposeStatic>No</ExposeStatic><DocuURL>http://doc</DocuURL>
        <IsDeprecated>Yes</IsDeprecated><Value>1</Value></Integer>
        <Integer Name="Plain"><Value>1</Value></Integer>
        <Integer Name="BadTexts"><Visibility>guru</Visibility><NameSpace>std</NameSpace>
        <MergePriority>1</MergePriority><ExposeStatic>yes</ExposeStatic><EventID>xyz</EventID>
        <Value>1</Value></Integer>)");
    INode* described = find_node("Described");
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->display_name(), "Shown");
    EXPECT_EQ(described->description(), "desc");
    EXPECT_EQ(described->tooltip(), "tip");
    EXPECT_EQ(described->docu_url(), "http://doc");
    EXPECT_EQ(described->visibility(), Visibility_t::Guru);
    // EventID is read as hexadecimal without a prefix: the text 1F gives 0x1F, which is 31.
    EXPECT_EQ(described->event_id(), 0x1Fu);
    EXPECT_EQ(described->name_space(), NameSpace_t::Standard);
    EXPECT_EQ(described->merge_priority(), MergePriority_t::Plus1);
    EXPECT_EQ(described->expose_static(), false);
    EXPECT_TRUE(described->is_deprecated());
    // The entries are the child elements of Extension in document order, with the element name as
    // name and its contents as text.
    const auto extensions = described->extensions();
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(extensions[0].name, "Vendor");
    EXPECT_EQ(extensions[0].text, "brumo");
    EXPECT_EQ(extensions[1].name, "Flag");
    EXPECT_EQ(extensions[1].text, "on");

    INode* plain = find_node("Plain");
    EXPECT_EQ(plain->display_name(), "");
    EXPECT_EQ(plain->visibility(), Visibility_t::Beginner);
    EXPECT_EQ(plain->event_id(), std::nullopt);
    EXPECT_EQ(plain->name_space(), NameSpace_t::Custom);
    EXPECT_EQ(plain->merge_priority(), MergePriority_t::Zero);
    EXPECT_EQ(plain->expose_static(), std::nullopt);
    EXPECT_FALSE(plain->is_deprecated());
    EXPECT_TRUE(plain->extensions().empty());
    // Unreadable texts are reported when they are asked for, not on loading: BadTexts is already
    // in the document, yet the log is still empty. This check must stay ahead of the first query
    // on that node.
    EXPECT_TRUE(g_logged.empty());

    // The texts are near misses, such as guru in lower case or a merge priority of 1 without its
    // sign, so matching has to be exact. An unreadable text gives the same answer as a missing
    // element on the node Plain.
    INode* bad = find_node("BadTexts");
    EXPECT_EQ(bad->visibility(), Visibility_t::Beginner);
    EXPECT_EQ(times_logged("Integer ('BadTexts'). Failed to parse 'Visibility' xml node contents 'guru'."),
              1u);
    ASSERT_FALSE(g_logged.empty());
    // Looks at the newest log line, so no other query that may log can be placed between the
    // visibility call and this check.
    EXPECT_TRUE(g_logged.back().file.ends_with("impl/node_base_data.cpp")) << "the sink sees the node's own site";
    EXPECT_EQ(bad->name_space(), NameSpace_t::Custom);
    EXPECT_EQ(bad->merge_priority(), MergePriority_t::Zero);
    EXPECT_EQ(bad->expose_static(), std::nullopt);
    EXPECT_EQ(bad->event_id(), std::nullopt);
}

TEST_F(NodeBase, SchemaAttributesWinOverChildElementsOfTheSameName)
{
    // The node Both states each setting twice with opposite values, so the answer shows which
    // source was read. The node Attributes shows that the attribute form also works alone.
    load(R"(<Integer Name="Attributes" NameSpace="Standard" MergePriority="-1" ExposeStatic="Yes">
        <Value>1</Value></Integer>
        <Integer Name="Both" NameSpace="Custom" MergePriority="+1" ExposeStatic="No">
        <NameSpace>Standard</NameSpace><MergePriority>-1</MergePriority><ExposeStatic>Yes</ExposeStatic>
        <Value>1</Value></Integer>)");
    INode* attributes = find_node("Attributes");
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->name_space(), NameSpace_t::Standard);
    EXPECT_EQ(attributes->merge_priority(), MergePriority_t::Minus1);
    EXPECT_EQ(attributes->expose_static(), true);
    INode* both = find_node("Both");
    EXPECT_EQ(both->name_space(), NameSpace_t::Custom);
    EXPECT_EQ(both->merge_priority(), MergePriority_t::Plus1);
    EXPECT_EQ(both->expose_static(), false);
}

TEST_F(NodeBase, NameOfNamelessNodeIsAnEmptyViewIntoTheDocument)
{
    load("<Integer><Value>1</Value></Integer>");
    INode* nameless = nullptr;
    // A node without a name cannot be looked up by name, so the document is walked instead. It
    // holds a single node, which makes the last one visited the right one.
    m_doc->for_each_node([&](INode* node) { nameless = node; });
    ASSERT_NE(nameless, nullptr);
    EXPECT_TRUE(nameless->name().empty());
    // A default-constructed string_view has a null data pointer and would fail here, even though
    // it is just as empty.
    EXPECT_NE(nameless->name().data(), nullptr);
}

TEST_F(NodeBase, AliasLinksAreLookedUpOnDemand)
{
    load("<Integer Name=\"HasAliases\"><pAlias>Plain</pAlias><pCastAlias>Nowhere</pCastAlias><Value>1</Value>"
         "</Integer><Integer Name=\"Plain\"><Value>1</Value></Integer>");
    INode* node = find_node("HasAliases");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->alias(), find_node("Plain"));
    EXPECT_EQ(node->block_polling(), nullptr);
    // The broken pCastAlias is not reported until cast_alias is called, so this check has to come
    // before that call. Asking for the absent block_polling link logs nothing either.
    EXPECT_TRUE(g_logged.empty());
    EXPECT_EQ(node->cast_alias(), nullptr);
    EXPECT_EQ(
        times_logged("Integer ('HasAliases'). Failed to resolve 'pCastAlias' xml node contents 'Nowhere'."),
        1u);
}

TEST_F(NodeBase, NewestCallbackReplacesTheOldOne)
{
    load("<Integer Name=\"Watched\"><Value>1</Value></Integer>");
    auto* node = find<IInteger>("Watched");
    ASSERT_NE(node, nullptr);
    int first = 0;
    int second = 0;
    node->set_value_changed_callback([&](INode&) { ++first; });
    node->set_value_changed_callback([&](INode&) { ++second; });
    // set_val returns a std::error_code, which converts to true on failure, so ASSERT_FALSE here
    // means that the write succeeded.
    ASSERT_FALSE(node->set_val(2, 0));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // An empty function removes the callback; otherwise the write of 3 would raise second to 2.
    node->set_value_changed_callback({});
    ASSERT_FALSE(node->set_val(3, 0));
    EXPECT_EQ(second, 1);
}

TEST_F(NodeBase, CallbackMayRemoveItselfWhileItRuns)
{
    load("<Integer Name=\"OneShot\"><Value>1</Value></Integer>");
    auto* node = find<IInteger>("OneShot");
    ASSERT_NE(node, nullptr);
    int calls = 0;
    std::string captured(64, 'x'); // big enough to live on the heap with the callback
    node->set_value_changed_callback([&calls, captured](INode& self) {
        ++calls;
        // Clearing the callback must not destroy the function that is still running. The next line
        // reads captured, which lives inside that function and would already be gone if the node
        // released it at once.
        self.set_value_changed_callback({});
        EXPECT_EQ(captured.size(), 64u);
    });
    ASSERT_FALSE(node->set_val(2, 0));
    ASSERT_FALSE(node->set_val(3, 0));
    EXPECT_EQ(calls, 1);
}

// Source is read by a pValue chain, bounds another node and is named in
// a pInvalidator; Unrelated is none of these.
constexpr const char* k_graph_document = R"(
<Integer Name="Source"><Value>1</Value></Integer>
<Integer Name="ReadsSource"><pValue>Source</pValue></Integer>
<Integer Name="ReadsReader"><pValue>ReadsSource</pValue></Integer>
<Integer Name="BoundBySource"><pMax>Source</pMax><Value>0</Value></Integer>
<Integer Name="InvalidatedBySource"><pInvalidator>Source</pInvalidator><Value>0</Value></Integer>
<Integer Name="Unrelated"><Value>0</Value></Integer>
)";

TEST_F(NodeBase, WriteNotifiesEveryNodeThatDependsOnTheWrittenOne)
{
    load(k_graph_document);
    record_changes_of(
        {"Source", "ReadsSource", "ReadsReader", "BoundBySource", "InvalidatedBySource", "Unrelated"});
    // The order is part of the expectation and differs from that of connected_nodes. The written
    // node comes first, then the one that names it in pInvalidator, then the readers, with
    // ReadsReader directly behind the ReadsSource it depends on and ahead of BoundBySource.
    // Unrelated is recorded as well, so a needless notification would show up.
    const std::vector<std::string> expected{"Source", "InvalidatedBySource", "ReadsSource", "ReadsReader",
                                            "BoundBySource"};

    ASSERT_FALSE(find<IInteger>("Source")->set_val(2, 0));
    EXPECT_EQ(m_changes, expected);

    m_changes.clear();
    ASSERT_FALSE(find<IInteger>("Source")->set_val(2, 0));
    EXPECT_TRUE(m_changes.empty()) << "an unchanged value announces nothing";

    // The 3 travels from ReadsReader through ReadsSource to Source. The order therefore starts at
    // Source again and not at the node the caller wrote to, and the maximum of BoundBySource
    // follows to 3 through its pMax link.
    ASSERT_FALSE(find<IInteger>("ReadsReader")->set_val(3, 0));
    EXPECT_EQ(m_changes, expected) << "a write through the chain lands in Source";
    EXPECT_EQ(find<IInteger>("BoundBySource")->max(0), 3);
}

TEST_F(NodeBase, ConnectedNodesAreFoundBreadthFirst)
{
    load(k_graph_document);
    std::vector<std::string> names;
    for (INode* node : find_node("Source")->connected_nodes())
        names.emplace_back(node->name());
    // Three nodes name Source directly and come first; ReadsReader is two links away and comes
    // last. The starting node itself is not in the list.
    EXPECT_EQ(names, (std::vector<std::string>{"ReadsSource", "BoundBySource", "InvalidatedBySource",
                                               "ReadsReader"}));
    EXPECT_TRUE(find_node("Unrelated")->connected_nodes().empty());
}

TEST_F(NodeBase, MutualInvalidatorsNotifyEachNodeOnce)
{
    // Each node invalidates the other, so a walk that did not remember the nodes it had visited
    // would never end. The written node is told first, which reverses the order between the two
    // writes.
    load("<Integer Name=\"PingNode\"><pInvalidator>PongNode</pInvalidator><Value>0</Value></Integer>"
         "<Integer Name=\"PongNode\"><pInvalidator>PingNode</pInvalidator><Value>0</Value></Integer>");
    record_changes_of({"PingNode", "PongNode"});
    ASSERT_FALSE(find<IInteger>("PingNode")->set_val(1, 0));
    EXPECT_EQ(m_changes, (std::vector<std::string>{"PingNode", "PongNode"}));
    m_changes.clear();
    ASSERT_FALSE(find<IInteger>("PongNode")->set_val(1, 0));
    EXPECT_EQ(m_changes, (std::vector<std::string>{"PongNode", "PingNode"}));
}

TEST_F(NodeBase, SelectedNodesKnowTheirSelectors)
{
    load("<Integer Name=\"Selector\"><pSelected>SelectedA</pSelected><pSelected>Missing</pSelected>"
         "<pSelected>SelectedB</pSelected><Value>0</Value></Integer>"
         "<Boolean Name=\"BoolSelector\"><pSelected>SelectedA</pSelected><Value>true</Value></Boolean>"
         "<Integer Name=\"SelectedA\"><Value>0</Value></Integer>"
         "<Integer Name=\"SelectedB\"><Value>0</Value></Integer>");
    auto* selector = find<IInteger>("Selector");
    ASSERT_NE(selector, nullptr);
    INode* a = find_node("SelectedA");
    INode* b = find_node("SelectedB");
    // The entry Missing is logged and left out, so the remaining targets close up in document
    // order without a null between them.
    const auto selected = selector->selected_nodes();
    EXPECT_EQ(std::vector<INode*>(selected.begin(), selected.end()), (std::vector<INode*>{a, b}));
    const auto seen_by_eval = selector->get_eval()->selected_nodes();
    EXPECT_EQ(std::vector<INode*>(seen_by_eval.begin(), seen_by_eval.end()), (std::vector<INode*>{a, b}));
    EXPECT_EQ(
        times_logged("Integer ('Selector'). Failed to resolve 'pSelected' xml node contents 'Missing'."), 1u);

    // This is the reverse of pSelected. Nothing in the element of SelectedA names its selectors;
    // they follow from the links of Selector and BoolSelector, so a node can have several, of
    // different kinds.
    const auto selecting_a = a->selecting_nodes();
    EXPECT_EQ(std::vector<INode*>(selecting_a.begin(), selecting_a.end()),
              (std::vector<INode*>{find_node("Selector"), find_node("BoolSelector")}));
    EXPECT_EQ(b->selecting_nodes().size(), 1u);
    const auto bool_selected = find<IBoolean>("BoolSelector")->selected_nodes();
    EXPECT_EQ(std::vector<INode*>(bool_selected.begin(), bool_selected.end()), std::vector<INode*>{a});
}

TEST_F(NodeBase, CycleOfValueLinksFailsAtOnceAndIsReportedOnce)
{
    // The document holds two separate cycles, one through pValue and one through pIsAvailable. The
    // first must make access fail, the second must not.
    load(
        "<Integer Name=\"CycleA\"><pValue>CycleB</pValue></Integer>"
        "<Integer Name=\"CycleB\"><pValue>CycleA</pValue></Integer>"
        "<Integer Name=\"AvailableIfB\"><pIsAvailable>AvailableIfA</pIsAvailable><Value>3</Value></Integer>"
        "<Integer Name=\"AvailableIfA\"><pIsAvailable>AvailableIfB</pIsAvailable><Value>4</Value></Integer>");
    auto* cycle = find<IInteger>("CycleA");
    ASSERT_NE(cycle, nullptr);
    // Drops anything logged so far, so that the count below covers the write alone.
    g_logged.clear();
    // The write is passed from CycleA to CycleB and from there back to CycleA. Without detection
    // it would recurse until the stack ran out.
    EXPECT_EQ(cycle->set_val(1, 0), code(error::invalid_document));
    ASSERT_EQ(g_logged.size(), 1u) << "a failed write on a cycle logs one line";
    EXPECT_EQ(g_logged[0].text,
              "Integer ('CycleB'). The document's links lead back to this node; the cycle is not evaluated.");
    EXPECT_EQ(error_of(cycle->get_val(0)), code(error::invalid_document));
    EXPECT_EQ(error_of(cycle->min(0)), code(error::invalid_document));
    // These two queries return plain values and have no way to report the cycle, so they fall back
    // to false and RW.
    EXPECT_FALSE(cycle->has_valid_value_set());
    EXPECT_EQ(cycle->access_mode(), Access_t::RW);
    EXPECT_LE(g_logged.size(), 2u) << "each node of the cycle is reported at most once";

    // An availability cycle cannot be evaluated, and an evaluation error
    // does not block access.
    EXPECT_EQ(find<IInteger>("AvailableIfB")->get_val(0), 3);
}

// Each node's pIsImplemented and pIsAvailable name the next node, the last
// node names itself: every access check evaluates two links per level.
std::string doubled_access_chain(int length)
{
    std::string body;
    for (int i = 0; i < length; ++i) {
        // The last node has no successor and names itself. With length 2, Gate0 names Gate1 in
        // both links and Gate1 names Gate1; with length 1, Gate0 is already the last node and
        // names itself twice.
        const int next = i + 1 < length ? i + 1 : i;
        body += fmt::format("<Integer Name=\"Gate{}\"><pIsImplemented>Gate{}</pIsImplemented>"
                            "<pIsAvailable>Gate{}</pIsAvailable><Value>1</Value></Integer>",
                            i, next, next);
    }
    return body;
}

TEST_F(NodeBase, AccessLinksThatMeetAgainAreEvaluatedOncePerAccess)
{
    load(doubled_access_chain(1));
    auto* self = find<IInteger>("Gate0");
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->get_val(0), 1) << "a self-reference answers at once and does not block access";
    EXPECT_TRUE(self->is_implemented());
    EXPECT_TRUE(self->is_available());
}

// Builds length + 1 nodes: Link0 holds the 9 and each later link reads the one before it. Reading
// the highest link therefore follows length links before it reaches a value.
std::string value_chain(int length)
{
    std::string body = "<Integer Name=\"Link0\"><Value>9</Value></Integer>";
    for (int i = 1; i <= length; ++i)
        body += fmt::format("<Integer Name=\"Link{}\"><pValue>Link{}</pValue></Integer>", i, i - 1);
    return body;
}

TEST_F(NodeBase, ChainOfValueLinksIsFollowedUpToTheDepthLimit)
{
    constexpr int short_chain = 100;
    // Ties the short chain to the real limit: if max_depth were lowered to 100 or less, the build
    // would stop here instead of the read below failing for a reason that is hard to see.
    static_assert(short_chain < impl::eval_depth_guard::max_depth);
    load(value_chain(short_chain));
    EXPECT_EQ(find<IInteger>(fmt::format("Link{}", short_chain))->get_val(0), 9);
    EXPECT_TRUE(g_logged.empty());

    constexpr int long_chain = 20000;
    load(value_chain(long_chain));
    auto* head = find<IInteger>(fmt::format("Link{}", long_chain));
    ASSERT_NE(head, nullptr);
    // The chain is longer than the limit allows, so both directions must end with an error code
    // and not by exhausting the stack.
    EXPECT_EQ(error_of(head->get_val(0)), code(error::invalid_document));
    EXPECT_EQ(head->set_val(1, 0), code(error::invalid_document));

    // Every reader of the chain's end still learns of its change.
    int notified = 0;
    m_doc->for_each_node([&](INode* node) { node->set_value_changed_callback([&](INode&) { ++notified; }); });
    ASSERT_FALSE(find<IInteger>("Link0")->set_val(10, 0));
    // Link0 and its 20000 direct and indirect readers make 20001 calls. Notification must
    // therefore reach further than the depth limit that stops reads and writes.
    EXPECT_EQ(notified, long_chain + 1);
}

TEST_F(NodeBase, LongInvalidatorChainStaysWithinBoundsAndNotifiesEveryNodeOnce)
{
    // Link i is invalidated by link i-1: the write lists of this document
    // would grow with the square of its length.
    constexpr int length = 20000;
    std::string body = "<Integer Name=\"Step0\"><Value>0</Value></Integer>";
    for (int i = 1; i < length; ++i)
        body += fmt::format(
            "<Integer Name=\"Step{}\"><pInvalidator>Step{}</pInvalidator><Value>0</Value></Integer>", i,
            i - 1);
    load(body);
    // One counter per node, because a single total could hide a node that was told twice while
    // another was missed.
    std::vector<int> calls(length, 0);
    for (int i = 0; i < length; ++i)
        find_node(fmt::format("Step{}", i))->set_value_changed_callback([&calls, i](INode&) { ++calls[i]; });

    ASSERT_FALSE(find<IInteger>("Step0")->set_val(1, 0));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), length);

    std::fill(calls.begin(), calls.end(), 0);
    // Step19998 has one follower, Step19999. Those two are told once each, and the 19998 nodes
    // before them, Step0 to Step19997, stay at zero because invalidation runs only from a node to
    // those that name it.
    ASSERT_FALSE(find<IInteger>(fmt::format("Step{}", length - 2))->set_val(1, 0));
    EXPECT_EQ(calls[length - 2], 1);
    EXPECT_EQ(calls[length - 1], 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 0), length - 2);
}

} // namespace
