/*
 * Checks a node collection in four roles: as a store searched by name and kind, as a writer of
 * XML, as a source of nodes merged into an existing document, and as a filter for names that lead
 * nowhere. The collection keeps insertion order and accepts repeated names, and many expectations
 * rest on that. The round-trip tests serialise nodes, parse the text, read the elements back and
 * compare, allowing for the defaults the writer adds to registers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "all_kinds_fixture.h"
#include "genicam_generator/node_collection.h"
#include "genicam_generator/xml_reader.h"
#include "schema_check.h"

namespace {

using namespace genicam_gen;
using names = std::vector<std::string>;

document_info collection_named_info()
{
    document_info info;
    info.ModelName = "Model";
    info.VendorName = "Vendor";
    return info;
}

// Lists the direct children as kind:name, in document order. pugixml returns an empty string for a
// missing attribute, so a Group without a Name shows up as "Group:", and what is inside it needs a
// call of its own.
std::vector<std::string> child_summary(pugi::xml_node element)
{
    std::vector<std::string> out;
    for (auto child : element.children())
        out.push_back(std::string(child.name()) + ":" + child.attribute("Name").value());
    return out;
}

TEST(NodeCollection, EmptyCollectionSerialisesToDeclarationAndBareHeader)
{
    node_collection nodes;
    const auto text = nodes.serialize(collection_named_info());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The space after the element name requires attributes to follow.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<RegisterDescription ", 0), 0u);
    auto document = parse_xml_document(text);
    ASSERT_TRUE(document);
    EXPECT_FALSE((*document)->child("RegisterDescription").first_child());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
}

TEST(NodeCollection, LookupsByKindAndByNameTakeTheFirstMatch)
{
    node_collection nodes;
    Float gain("Gain");
    gain.Value = 1.0;
    // A Float and an Integer both get the name Gain, since adding does not reject duplicates. The
    // lookups below depend on this pair.
    auto& stored = nodes.add_node_copy(gain);
    Integer second("Gain");
    nodes.add_node(std::move(second));
    nodes.add_variant(node_variant(Category("Root")));

    // A lookup with a kind steps over nodes of other kinds: the Float named Gain comes first, yet
    // the Integer behind it is found. The address is compared to show that the stored node itself
    // is returned, not a copy.
    EXPECT_EQ(nodes.find_node<Integer>("Gain"), &std::get<Integer>(*std::next(nodes.begin())));
    EXPECT_EQ(nodes.find_node<Float>("Gain"), &stored);
    // Root exists, but as a Category, so the name alone is not enough here.
    EXPECT_EQ(nodes.find_node<Integer>("Root"), nullptr);
    ASSERT_NE(nodes.find_node("Gain"), nullptr);
    EXPECT_EQ(nodes.find_node("Gain")->index(), kind_index_v<Float>);
    EXPECT_TRUE(nodes.contains("Root"));
    EXPECT_FALSE(nodes.contains("root"));
    EXPECT_FALSE(nodes.contains("Gai"));
    EXPECT_EQ(gain.Value.value, 1.0);   // the copy left the source alone

    pugi::xml_document document;
    nodes.write_xml(collection_named_info(), document);
    EXPECT_EQ(child_summary(document.child("RegisterDescription")),
              (names{"Float:Gain", "Integer:Gain", "Category:Root"}));
}

TEST(NodeCollection, ReferencesStayValidWhileNodesAreAdded)
{
    node_collection nodes;
    // This reference is held across a hundred further additions and then used for an edit. Storage
    // that moves its elements when it grows would leave it dangling.
    auto& first = nodes.add_node(Category("Root"));
    for (int i = 0; i < 100; ++i)
        nodes.add_node(Integer("I" + std::to_string(i)));
    first.add_feature("I7");
    EXPECT_EQ(nodes.find_node<Category>("Root"), &first);
    EXPECT_EQ(nodes.find_node<Category>("Root")->pFeature, (names{"I7"}));
    EXPECT_EQ(nodes.size(), 101u);
}

// Gain sits inside a Group so that the merge has to search below the top level, and Other and Tail
// show whether the neighbours keep their places.
const char* const k_merge_target = R"(<RegisterDescription ModelName="M" VendorName="V">
  <Category Name="Root"><pFeature>Gain</pFeature></Category>
  <Group Comment="g">
    <Integer Name="Gain"><Value>1</Value></Integer>
    <Integer Name="Other"><Value>2</Value></Integer>
  </Group>
  <Integer Name="Tail"><Value>3</Value></Integer>
</RegisterDescription>)";

TEST(NodeCollection, MergeReplacesInPlaceInsideGroupsAndAppendsNewNames)
{
    auto parsed = parse_xml_document(k_merge_target);
    ASSERT_TRUE(parsed);
    // The document belongs to parsed, which has to outlive this reference and the element handles
    // taken from it.
    auto& document = **parsed;

    node_collection nodes;
    Float gain("Gain");
    gain.Value = 2.5;
    nodes.add_node(std::move(gain));
    nodes.add_node(Integer("Fresh"));
    Integer duplicate("Fresh");
    duplicate.Value = std::int64_t{9};
    nodes.add_node(std::move(duplicate));
    nodes.merge_into_xml(document);

    auto root = document.child("RegisterDescription");
    // Tail is the first Integer directly under the root, so its next sibling, read at the end of
    // the test, is the appended Fresh.
    EXPECT_EQ(child_summary(root), (names{"Category:Root", "Group:", "Integer:Tail", "Integer:Fresh"}));
    EXPECT_EQ(child_summary(root.child("Group")), (names{"Float:Gain", "Integer:Other"}));
    EXPECT_STREQ(root.child("Group").child("Float").child("Value").text().get(), "2.5");
    // the later node of the same Name overwrote the element the first one appended
    EXPECT_STREQ(root.child("Integer").next_sibling().child("Value").text().get(), "9");
}

TEST(NodeCollection, MergeFindsTheRootBehindADeclarationOrWhenHandedTheRoot)
{
    pugi::xml_document document;
    // pugixml drops the XML declaration by default. Keeping it makes it the first child of the
    // document, so a merge that took the first child as the root would fail here.
    ASSERT_TRUE(document.load_string("<?xml version=\"1.0\"?><RegisterDescription><Integer Name=\"Old\"/>"
                                     "</RegisterDescription>",
                                     pugi::parse_default | pugi::parse_declaration));
    node_collection nodes;
    nodes.add_node(Integer("New"));
    nodes.merge_into_xml(document);
    auto root = document.child("RegisterDescription");
    EXPECT_EQ(child_summary(root), (names{"Integer:Old", "Integer:New"}));

    node_collection more;
    // Only the name decides what gets replaced: this Category takes the place of the Integer named
    // Old and keeps its position, while Newer matches nothing and is appended.
    more.add_node(Category("Old"));
    more.add_node(Category("Newer"));
    more.merge_into_xml(root);
    EXPECT_EQ(child_summary(root), (names{"Category:Old", "Integer:New", "Category:Newer"}));
}

TEST(NodeCollection, RemoveDanglingLinksFiltersOnlyFeatureAndSelectedLists)
{
    node_collection nodes;
    auto& root = nodes.add_node(Category("Root"));
    // A appears twice on purpose. Filtering drops Missing but keeps order and duplicates, giving
    // A, B, A.
    root.pFeature = {"A", "Missing", "B", "A"};
    root.pInvalidator = {"Missing"};
    auto& a = nodes.add_node(Integer("A"));
    // EntryName is an entry of the enumeration B, not a node, so it counts as dangling and is
    // removed, even from the list of B itself.
    a.pSelected = {"B", "EntryName"};
    // Neither invalidators nor value links are filtered, so this name and the link to Nowhere must
    // survive.
    a.pInvalidator = {"Gone"};
    a.Value = make_link_elem("Nowhere");
    auto& b = nodes.add_node(Enumeration("B"));
    b.add_entry("EntryName", "", 0);
    b.pSelected = {"EntryName", "A"};
    auto& masked = nodes.add_node(MaskedIntReg("M"));
    masked.pSelected = {"X"};
    nodes.remove_dangling_links();

    EXPECT_EQ(root.pFeature, (names{"A", "B", "A"}));
    EXPECT_EQ(root.pInvalidator, (names{"Missing"}));
    EXPECT_EQ(a.pSelected, (names{"B"}));
    EXPECT_EQ(a.pInvalidator, (names{"Gone"}));
    EXPECT_EQ(a.Value.link.Name, "Nowhere");
    EXPECT_EQ(b.pSelected, (names{"A"}));
    EXPECT_TRUE(masked.pSelected.empty());
}

// What the writer puts down for fields the reader reads back differently.
node_variant as_written(node_variant node)
{
    // The node came in by value, so filling in the defaults leaves the caller's original
    // unchanged.
    std::visit(
        [](auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            // For kinds that are not registers the block is discarded at compile time, so they
            // need not have these members.
            if constexpr (register_kind<K>) {
                if (kind.pPort.empty())
                    kind.pPort = "Device";
                if (kind.Length.state == value_state::none)
                    kind.Length = std::uint64_t{0};
                // Address 0 is filled in only when the register has no other source for its
                // address. With pAddress or pIndex set, the list stays empty.
                if (kind.Address.empty() && kind.pAddress.empty() && kind.pIndex.empty())
                    kind.Address = {0};
            }
        },
        node);
    return node;
}

TEST(NodeCollection, EveryKindSurvivesWriteReadWrite)
{
    const auto originals = genicam_gen_test::all_kinds_nodes();
    node_collection nodes;
    // Copies go into the collection because the originals are needed again for the comparison
    // below.
    for (const auto& node : originals)
        nodes.add_variant(node_variant(node));
    const auto text = nodes.serialize(genicam_gen_test::fixture_info());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));

    auto parsed = parse_xml_document(text);
    ASSERT_TRUE(parsed);
    node_collection reread;
    for (auto element : (*parsed)->child("RegisterDescription").children()) {
        auto node = read_node(element);
        ASSERT_TRUE(node) << element.name();
        reread.add_variant(std::move(*node));
    }
    // This has to stop the test on a mismatch: the loop below advances through reread in step with
    // originals and would run past the end if fewer nodes came back.
    ASSERT_EQ(reread.size(), originals.size());
    auto it = reread.begin();
    for (const auto& original : originals) {
        EXPECT_TRUE(*it == as_written(original)) << node_name(original);
        ++it;
    }
    // The first text already contains the register defaults, so writing the nodes read from it
    // must add nothing and give identical text.
    EXPECT_EQ(reread.serialize(genicam_gen_test::fixture_info()), text);
}

TEST(NodeCollection, DefaultRegistersReadBackWithTheDocumentedDifferences)
{
    node_collection nodes;
    nodes.add_node(IntReg("R"));
    MaskedIntReg lsb_only("M");
    lsb_only.Bits = single_bit{3};
    nodes.add_node(std::move(lsb_only));
    auto parsed = parse_xml_document(nodes.serialize(collection_named_info()));
    ASSERT_TRUE(parsed);
    auto reg = read_node_as<IntReg>(**parsed, "R");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->pPort, "Device");
    EXPECT_EQ(reg->Address, (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(reg->Length.is_value());
    // A length that was never set is written as 0 and comes back as a real value, so the unset
    // state does not survive the trip.
    EXPECT_EQ(reg->Length.value, 0u);
    // The variants are equal only if they hold the same alternative, so bit 3 must come back as a
    // single bit and not as a range.
    EXPECT_EQ(read_node_as<MaskedIntReg>(**parsed, "M")->Bits, mask_bits(single_bit{3}));
}

} // namespace
