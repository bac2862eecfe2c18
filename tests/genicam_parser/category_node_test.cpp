/*
 * Checks how categories list their features, both directly and flattened through nested
 * categories. The tests load a small XML body, then compare node names in order, so a wrong order
 * fails as well as a wrong set. The direct list keeps the order and duplicates of the XML, while
 * the flattened one replaces each nested category by its contents and keeps only the first
 * appearance of a node. The remaining tests cover unresolved names, cycles, very deep nesting and
 * the absence of change notifications.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class CategoryNode : public GenICamDocTest {
protected:
    std::vector<std::string> names_of(const std::vector<INode*>& nodes) const
    {
        std::vector<std::string> names;
        for (INode* node : nodes)
            names.emplace_back(node->name());
        return names;
    }
    // Copies the features into a vector first, so that both kinds of list pass through names_of
    // and compare as plain strings.
    std::vector<std::string> feature_names(const char* category)
    {
        const auto features = find<ICategory>(category)->features();
        return names_of(std::vector<INode*>(features.begin(), features.end()));
    }
    std::vector<std::string> all_feature_names(const char* category)
    {
        return names_of(find<ICategory>(category)->all_features());
    }
};

constexpr const char* k_features = R"(
<Integer Name="X"><Value>1</Value></Integer>
<Integer Name="Y"><Value>2</Value></Integer>
<Integer Name="Z"><Value>3</Value></Integer>
)";

TEST_F(CategoryNode, FeatureNamingNoNodeIsLeftOutWithAWarning)
{
    load(std::string(k_features) +
         "<Category Name=\"WithMissing\"><pFeature>X</pFeature><pFeature>Missing</pFeature>"
         "<pFeature>Y</pFeature></Category>");
    EXPECT_EQ(feature_names("WithMissing"), (std::vector<std::string>{"X", "Y"}));
    // The message is expected at level 2, and level 1 must stay empty: one bad name costs only
    // that feature, and Y after it is still linked.
    EXPECT_EQ(logged_texts(2), std::vector<std::string>{
                                   "Category ('WithMissing'). Failed to resolve 'pFeature' name: Missing."});
    EXPECT_TRUE(logged_texts(1).empty());
}

TEST_F(CategoryNode, SubCategoriesAreFlattenedInPlace)
{
    // Inner is defined after Outer refers to it, so names must be resolved independently of their
    // order in the XML.
    load(std::string(k_features) +
         "<Category Name=\"Outer\"><pFeature>X</pFeature><pFeature>Inner</pFeature><pFeature>Y</pFeature>"
         "</Category><Category Name=\"Inner\"><pFeature>Y</pFeature><pFeature>Z</pFeature></Category>");
    EXPECT_EQ(feature_names("Outer"), (std::vector<std::string>{"X", "Inner", "Y"}));
    // X comes first, then Inner expands to Y and Z at its own place; the Y that Outer lists last
    // is dropped as already seen. The category Inner itself does not appear.
    EXPECT_EQ(all_feature_names("Outer"), (std::vector<std::string>{"X", "Y", "Z"}));
    EXPECT_EQ(find_node("Outer")->access_mode(), Access_t::RW);
}

TEST_F(CategoryNode, EmptyCategoryHasNoFeatures)
{
    load("<Category Name=\"Empty\"/>");
    EXPECT_TRUE(find<ICategory>("Empty")->features().empty());
    EXPECT_TRUE(find<ICategory>("Empty")->all_features().empty());
}

TEST_F(CategoryNode, FeatureNamedTwiceStandsTwiceButIsFlattenedOnce)
{
    load(std::string(k_features) +
         "<Category Name=\"Twice\"><pFeature>X</pFeature><pFeature>X</pFeature></Category>");
    EXPECT_EQ(feature_names("Twice"), (std::vector<std::string>{"X", "X"}));
    EXPECT_EQ(all_feature_names("Twice"), (std::vector<std::string>{"X"}));
}

// LoopA and LoopB contain each other, and LoopB also contains itself. Starting from LoopB, LoopA
// is expanded first and gives X, its link back to LoopB is skipped, and then Y follows. Without
// remembering visited categories the walk would not end.
TEST_F(CategoryNode, CategoryContainingItselfIsFlattenedOnce)
{
    load(std::string(k_features) +
         "<Category Name=\"LoopA\"><pFeature>X</pFeature><pFeature>LoopB</pFeature></Category>"
         "<Category Name=\"LoopB\"><pFeature>LoopA</pFeature><pFeature>Y</pFeature><pFeature>LoopB</pFeature>"
         "</Category>");
    EXPECT_EQ(all_feature_names("LoopA"), (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(all_feature_names("LoopB"), (std::vector<std::string>{"X", "Y"}));
}

TEST_F(CategoryNode, DeepCategoryTreeIsFlattenedWithoutRecursion)
{
    // A walk that called itself once per level would need 50001 nested calls and could exhaust the
    // stack. Level50000 closes the chain with the only real feature.
    constexpr int depth = 50000;
    std::string body = "<Integer Name=\"Leaf\"><Value>1</Value></Integer>";
    for (int i = 0; i < depth; ++i)
        body += fmt::format("<Category Name=\"Level{}\"><pFeature>Level{}</pFeature></Category>", i, i + 1);
    body += fmt::format("<Category Name=\"Level{}\"><pFeature>Leaf</pFeature></Category>", depth);
    load(body);
    EXPECT_EQ(all_feature_names("Level0"), std::vector<std::string>{"Leaf"});
}

TEST_F(CategoryNode, FeaturesAreConnectedButNeverNotifyTheCategory)
{
    load(std::string(k_features) +
         "<Category Name=\"Holder\"><pFeature>X</pFeature><pFeature>Y</pFeature></Category>");
    EXPECT_EQ(names_of(find_node("Holder")->connected_nodes()), (std::vector<std::string>{"X", "Y"}));
    record_changes_of({"Holder"});
    // X really changes from 1 to 5, so the empty record cannot be explained by a write that left
    // the value as it was.
    ASSERT_FALSE(find<IInteger>("X")->set_val(5, 0));
    EXPECT_TRUE(m_changes.empty());
    // The connection runs one way: the category lists X, but X does not list the category.
    EXPECT_TRUE(find_node("X")->connected_nodes().empty());
}

} // namespace
