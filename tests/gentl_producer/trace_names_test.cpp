/*
 * Checks that GenTL::render_value turns a number into trace text: "item = NAME" when the chosen
 * table has a name for it, "item = number" when it has none. A table of cases feeds one
 * parameterised test, which passes each row's table and value to the function and compares the
 * whole string, so prefix and spacing count too. A separate test varies the label before the
 * equals sign, which the rows keep fixed at "item". No state is carried from one case to the next.
 */
#include "gentl_producer/trace_names.h"

#include <string>

#include <gtest/gtest.h>

#include "gentl_producer/gentl_types.h"

namespace {

using GenTL::value_names;

// One row of the sweep: table and value are the inputs, text is the full expected string with its
// label, and name becomes the suffix of the test's name. The strings are plain pointers, which
// holds because the rows use literals.
struct trace_name_case {
    const char* name;
    value_names table;
    std::int64_t value;  // wider than the parameter: large values must come out signed
    const char* text;
};

// The same number means different things in different tables: 10 is TL_INFO_GENTL_VER_MINOR for
// tl_info_cmd, URL_INFO_FILENAME for url_info_cmd and has no name for device_info_cmd. Many of the
// unknown rows sit one past a known value and so pin where a table ends; naming such a value later
// changes the text its row must expect.
const trace_name_case k_trace_name_cases[] = {
    {"gc_error_known", value_names::gc_error, -1006, "item = GC_ERR_INVALID_HANDLE"},
    {"gc_error_success", value_names::gc_error, 0, "item = GC_ERR_SUCCESS"},
    {"gc_error_custom", value_names::gc_error, -10000, "item = GC_ERR_CUSTOM_ID"},
    {"gc_error_below_table", value_names::gc_error, -1024, "item = -1024"},
    {"tl_info_name", value_names::tl_info_cmd, 5, "item = TL_INFO_NAME"},
    {"tl_info_minor", value_names::tl_info_cmd, 10, "item = TL_INFO_GENTL_VER_MINOR"},
    {"tl_info_custom", value_names::tl_info_cmd, 1000, "item = TL_INFO_CUSTOM_ID"},
    {"tl_info_unknown", value_names::tl_info_cmd, 11, "item = 11"},
    {"interface_info_known", value_names::interface_info_cmd, 2, "item = INTERFACE_INFO_TLTYPE"},
    {"interface_info_unknown", value_names::interface_info_cmd, 3, "item = 3"},
    {"device_info_known", value_names::device_info_cmd, 9, "item = DEVICE_INFO_TIMESTAMP_FREQUENCY"},
    {"device_info_unknown", value_names::device_info_cmd, 10, "item = 10"},
    {"stream_info_known", value_names::stream_info_cmd, 15, "item = STREAM_INFO_GENDC_PREFETCH_DESCRIPTOR"},
    {"stream_info_own_1000", value_names::stream_info_cmd, 1000, "item = STREAM_INFO_QRN_NUM_TRANSMISSION_DROP"},
    {"stream_info_own_1001", value_names::stream_info_cmd, 1001,
     "item = STREAM_INFO_QRN_NUM_ANNOUNCED_QUEUED_AWAITDELIVERY"},
    {"stream_info_unknown", value_names::stream_info_cmd, 16, "item = 16"},
    {"buffer_info_known", value_names::buffer_info_cmd, 31, "item = BUFFER_INFO_IS_COMPOSITE"},
    {"buffer_info_custom", value_names::buffer_info_cmd, 1000, "item = BUFFER_INFO_CUSTOM_ID"},
    {"buffer_info_unknown", value_names::buffer_info_cmd, 32, "item = 32"},
    {"port_info_known", value_names::port_info_cmd, 12, "item = PORT_INFO_PORTNAME"},
    {"port_info_unknown", value_names::port_info_cmd, 13, "item = 13"},
    {"url_info_known", value_names::url_info_cmd, 10, "item = URL_INFO_FILENAME"},
    {"url_info_unknown", value_names::url_info_cmd, 11, "item = 11"},
    {"event_type_prefixed", value_names::event_type, 1, "item = EVENT_TYPE::EVENT_NEW_BUFFER"},
    {"event_type_custom", value_names::event_type, 1000, "item = EVENT_TYPE::EVENT_CUSTOM_ID"},
    {"event_type_unknown", value_names::event_type, 6, "item = 6"},
    {"event_info_prefixed", value_names::event_info_cmd, 1, "item = EVENT_INFO_CMD::EVENT_NUM_IN_QUEUE"},
    {"event_info_unknown", value_names::event_info_cmd, 5, "item = 5"},
    {"event_data_known", value_names::event_data_info_cmd, 2, "item = EVENT_DATA_NUMID"},
    {"event_data_unknown", value_names::event_data_info_cmd, 3, "item = 3"},
    {"access_flags_known", value_names::device_access_flags, 4, "item = DEVICE_ACCESS_EXCLUSIVE"},
    {"access_flags_unknown", value_names::device_access_flags, 5, "item = 5"},
    {"queue_type_known", value_names::acq_queue_type, 4, "item = ACQ_QUEUE_ALL_DISCARD"},
    {"queue_type_unknown", value_names::acq_queue_type, 5, "item = 5"},
    {"start_flags_known", value_names::acq_start_flags, 0, "item = ACQ_START_FLAGS_DEFAULT"},
    {"start_flags_unknown", value_names::acq_start_flags, 1, "item = 1"},
    {"stop_flags_known", value_names::acq_stop_flags, 1, "item = ACQ_STOP_FLAGS_KILL"},
    {"stop_flags_unknown", value_names::acq_stop_flags, 2, "item = 2"},
    {"datatype_known", value_names::info_datatype, 14, "item = INFO_DATATYPE_PTRDIFF"},
    {"datatype_own_1001", value_names::info_datatype, 1001, "item = INFO_DATATYPE_QRN_SIZET3"},
    {"datatype_unknown", value_names::info_datatype, 15, "item = 15"},
    {"unsigned_all_bits_read_as_signed", value_names::tl_info_cmd, 4294967295, "item = -1"},
    {"large_unsigned_read_as_signed", value_names::buffer_info_cmd, 0x80000000, "item = -2147483648"},
};

class TraceNames : public ::testing::TestWithParam<trace_name_case> {};

TEST_P(TraceNames, RenderTheNameOrTheSignedNumber)
{
    const auto& c = GetParam();
    // Going through 32 unsigned bits makes 4294967295 arrive as -1 and 0x80000000 as -2147483648.
    // A negative value survives the detour: -1006 becomes 4294966290 and then -1006 again.
    EXPECT_EQ(GenTL::render_value(c.table, "item", static_cast<std::int32_t>(static_cast<std::uint32_t>(c.value))),
              c.text);
}

// GoogleTest needs these suffixes to be unique and made of letters, digits and underscores, so a
// new row needs its own name in that form.
INSTANTIATE_TEST_SUITE_P(All, TraceNames, ::testing::ValuesIn(k_trace_name_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TraceNamesItem, UsesTheGivenItemName)
{
    // The label is free text put in front unchanged, here a parameter name and below the word
    // "return".
    EXPECT_EQ(GenTL::render_value(value_names::tl_info_cmd, "iInfoCmd", GenTL::TL_INFO_ID), "iInfoCmd = TL_INFO_ID");
    EXPECT_EQ(GenTL::render_value(value_names::gc_error, "return", GenTL::GC_ERR_INVALID_HANDLE),
              "return = GC_ERR_INVALID_HANDLE");
}

} // namespace
