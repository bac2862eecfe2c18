/*
 * Checks the text that belongs to a GenTL error code, row by row from one table. Each row becomes
 * its own test and compares the producer's answer with the expected string. Codes without a text
 * of their own get a fallback message that carries the number. A separate test covers the lookup
 * that reports such a code as absent instead of composing a message.
 */
#include "gentl_producer/default_error_message.h"

#include <string>

#include <gtest/gtest.h>

#include "gentl_producer/gentl_types.h"

namespace {

struct default_text_case {
    const char* name;
    std::int32_t code;
    const char* text;
};

// The last four rows pin the fallback. -1024 lies one below GC_ERR_AMBIGUOUS, 1 lies on the
// positive side, and INT32_MIN checks the number formatting, because its positive counterpart does
// not fit into 32 bits.
const default_text_case k_default_text_cases[] = {
    {"success", GenTL::GC_ERR_SUCCESS, "No Error"},
    {"generic", GenTL::GC_ERR_ERROR, "Generic Error"},
    {"not_initialized", GenTL::GC_ERR_NOT_INITIALIZED, "GCInitLib was not called"},
    {"not_implemented", GenTL::GC_ERR_NOT_IMPLEMENTED, "Function is not implemented"},
    {"resource_in_use", GenTL::GC_ERR_RESOURCE_IN_USE, "Resource in use"},
    {"access_denied", GenTL::GC_ERR_ACCESS_DENIED, "Access Denied"},
    {"invalid_handle", GenTL::GC_ERR_INVALID_HANDLE, "Invalid Handle"},
    {"invalid_id", GenTL::GC_ERR_INVALID_ID, "Invalid ID specified"},
    {"no_data", GenTL::GC_ERR_NO_DATA, "No Data"},
    {"invalid_parameter", GenTL::GC_ERR_INVALID_PARAMETER, "Invalid Parameter"},
    {"io", GenTL::GC_ERR_IO, "IO Error"},
    {"timeout", GenTL::GC_ERR_TIMEOUT, "Timeout"},
    {"abort", GenTL::GC_ERR_ABORT, "Operation Aborted"},
    {"invalid_buffer", GenTL::GC_ERR_INVALID_BUFFER, "Invalid Buffer"},
    {"not_available", GenTL::GC_ERR_NOT_AVAILABLE, "Not Available"},
    {"invalid_address", GenTL::GC_ERR_INVALID_ADDRESS, "Invalid Address"},
    {"buffer_too_small", GenTL::GC_ERR_BUFFER_TOO_SMALL, "Buffer too small"},
    {"invalid_index", GenTL::GC_ERR_INVALID_INDEX, "Invalid Index"},
    {"parsing_chunk_data", GenTL::GC_ERR_PARSING_CHUNK_DATA, "Error parsing chunk data"},
    {"invalid_value", GenTL::GC_ERR_INVALID_VALUE, "Invalid Value specified"},
    {"resource_exhausted", GenTL::GC_ERR_RESOURCE_EXHAUSTED, "Resource Exhausted"},
    {"out_of_memory", GenTL::GC_ERR_OUT_OF_MEMORY, "Out of memory"},
    {"busy", GenTL::GC_ERR_BUSY, "Busy"},
    {"ambiguous", GenTL::GC_ERR_AMBIGUOUS, "Ambiguous"},
    {"just_below_the_table", -1024, "Unknown Error ID: -1024"},
    {"positive", 1, "Unknown Error ID: 1"},
    {"producer_custom_code", GenTL::GC_ERR_CUSTOM_ID, "Unknown Error ID: -10000"},
    {"lowest_int", INT32_MIN, "Unknown Error ID: -2147483648"},
};

class DefaultErrorMessage : public ::testing::TestWithParam<default_text_case> {};

TEST_P(DefaultErrorMessage, GivesTheCodesText)
{
    EXPECT_EQ(GenTL::Producer::default_error_message(GetParam().code), GetParam().text);
}

// The row's name becomes the end of the test name, as in
// All/DefaultErrorMessage.GivesTheCodesText/busy, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, DefaultErrorMessage, ::testing::ValuesIn(k_default_text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StandardErrorText, KnowsOnlyTheStandardCodes)
{
    // An empty result would compare unequal to the literal, so this line also proves that a text
    // is present.
    EXPECT_EQ(GenTL::Producer::standard_error_text(GenTL::GC_ERR_BUSY), "Busy");
    EXPECT_FALSE(GenTL::Producer::standard_error_text(GenTL::GC_ERR_CUSTOM_ID).has_value());
}

} // namespace
