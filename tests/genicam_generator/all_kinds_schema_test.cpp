#include <gtest/gtest.h>

#include "all_kinds_fixture.h"
#include "schema_check.h"

namespace {

TEST(AllKindsDocument, EveryKindWithEveryOptionalChildPassesTheSchema)
{
    const auto nodes = genicam_gen_test::all_kinds_nodes();
    ASSERT_EQ(nodes.size(), 25u);
    const auto text = genicam_gen_test::write_document(genicam_gen_test::fixture_info(), nodes);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
}

} // namespace
