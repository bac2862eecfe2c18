#pragma once
// Validates a generated document against the GenApi 1.1 schema with xmllint.
#include <string_view>

#include <gtest/gtest.h>

namespace genicam_gen_test {

::testing::AssertionResult is_schema_valid(std::string_view xml_text);

} // namespace genicam_gen_test
