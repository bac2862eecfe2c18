#include "gentl_producer/module_path.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "gds_helper/process_helpers.h"

namespace {

TEST(ModulePath, IsTheFileTheLoaderNamesForThisCode)
{
    const auto path = GenTL::Producer::get_module_path();
    EXPECT_EQ(path, gds_helper::get_module_path());
    ASSERT_FALSE(path.empty());
    // Linked statically into this test program, the code lives in the program.
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

} // namespace
