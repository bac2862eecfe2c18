/*
 * Checks the functions that turn call arguments into text for a trace. Each table row pairs a
 * rendering call with the exact text expected, and a single parameterized test runs the call and
 * compares. The Debug functions receive the source text of a call as a label and take the
 * displayed argument name from it. The constants used as input are defined above the table because
 * objects in one source file are initialized in order, and some expected texts already use their
 * addresses. The expected numbers assume a little-endian machine with 8-byte pointers and sizes.
 */
#include "gentl_producer/trace_args.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace GenTL;

// A buffer with the bytes 0x00, 0x01, ... so dumps are easy to read.
std::vector<unsigned char> counting_bytes(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    // The cast would repeat values after 255; the longest buffer built here has 20 bytes.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

// Copies the value as it lies in memory, so 0xDEADBEEF becomes ef, be, ad, de on a little-endian
// machine. T must be trivially copyable for memcpy to be valid.
template <class T>
std::vector<unsigned char> bytes_of_value(T value)
{
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

struct renderer_case {
    const char* name;
    // Stored as a callable, so the rendering happens inside the test and not while the table is
    // initialized.
    std::function<std::string()> render;
    std::string expected;
};

// Four bytes more than a dump shows, so the text ends in an ellipsis after 0f. It also backs the
// stacked case whose count times 28 does not fit in size_t: the output must still stop after
// sixteen bytes, within this buffer.
const auto k_dump_bytes20 = counting_bytes(20);
// Exactly the display limit: all sixteen bytes appear and no ellipsis follows.
const auto k_dump_bytes16 = counting_bytes(16);
// Dumped with a size of 3 it gets no numeric tail, and with a size of 0 it gives empty brackets,
// which differs from the <null> shown for a null buffer.
const auto k_dump_bytes4 = counting_bytes(4);
// A dump of exactly eight bytes adds the value as u64. The bytes 00 to 07 read as
// 0x706050403020100, since the last byte is the highest and its leading zero is not printed.
const auto k_dump_bytes8 = counting_bytes(8);
// One bit pattern for several readings: 3735928559 as uint32, -559038737 as int32, and a u32 tail
// of 0xdeadbeef in a plain dump. With a stated size of 4 it also shows that an 8-byte type is not
// read from it.
const auto k_dump_u32 = bytes_of_value<std::uint32_t>(0xDEADBEEF);
// Rendered with a stated size of 4: a size larger than the type is accepted, and just two bytes
// are read.
const auto k_dump_i16 = bytes_of_value<std::int16_t>(-2);
// The largest 64-bit value, which would print as -1 if it were treated as signed.
const auto k_dump_u64 = bytes_of_value<std::uint64_t>(18446744073709551615ull);
const auto k_dump_f64 = bytes_of_value<double>(1.5);
const auto k_dump_sizet = bytes_of_value<std::size_t>(42);
const auto k_dump_ptrdiff = bytes_of_value<std::ptrdiff_t>(-7);
// Neither 0 nor 1, so the byte has to be tested for nonzero to print true. With a stated size of 0
// it is not read, and the address is printed.
const auto k_dump_bool_two = std::vector<unsigned char>{2};
const auto k_dump_text = std::vector<unsigned char>{'c', 'a', 'm', 0};
// Has no terminating zero, so the rendering must stop at the stated size of 4 instead of running
// past the buffer.
const auto k_dump_unterminated = std::vector<unsigned char>{'a', 'b', 'c', 'd'};
const std::size_t k_dump_size_triplet[3] = {1, 2, 3};
// The length of 24 is three values of 8 bytes each, the same number as k_dump_size24.
const auto k_dump_triplet = std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(k_dump_size_triplet),
                                                  reinterpret_cast<const unsigned char*>(k_dump_size_triplet) + 24);
// The sizes are named objects because dump_void_ptr takes a pointer to the size. A null pointer
// there means the size is unknown, and a number is then shown as an address instead of being read.
const std::size_t k_dump_size0 = 0;
const std::size_t k_dump_size4 = 4;
const std::size_t k_dump_size8 = 8;
const std::size_t k_dump_size24 = 24;
const std::size_t k_dump_size16 = 16;
// Also passed by pointer. A null type pointer gives <no type>, even when the buffer and the size
// are present.
const std::int32_t k_dump_type_string = INFO_DATATYPE_STRING;
const std::int32_t k_dump_type_int16 = INFO_DATATYPE_INT16;
const std::int32_t k_dump_type_int32 = INFO_DATATYPE_INT32;
const std::int32_t k_dump_type_uint32 = INFO_DATATYPE_UINT32;
const std::int32_t k_dump_type_uint64 = INFO_DATATYPE_UINT64;
const std::int32_t k_dump_type_float64 = INFO_DATATYPE_FLOAT64;
const std::int32_t k_dump_type_ptr = INFO_DATATYPE_PTR;
const std::int32_t k_dump_type_bool8 = INFO_DATATYPE_BOOL8;
const std::int32_t k_dump_type_sizet = INFO_DATATYPE_SIZET;
const std::int32_t k_dump_type_ptrdiff = INFO_DATATYPE_PTRDIFF;
// Names no single value to read, so the address of the buffer is printed instead of its contents.
const std::int32_t k_dump_type_buffer = INFO_DATATYPE_BUFFER;
const std::int32_t k_dump_type_sizet3 = INFO_DATATYPE_QRN_SIZET3;
// Has no rendering of its own, so the text carries the numeric id, 1000, together with the
// address. As an information command the same number is printed as TL_INFO_CUSTOM_ID.
const std::int32_t k_dump_type_custom = INFO_DATATYPE_CUSTOM_ID;
const std::size_t k_dump_count = 16;
const std::int32_t k_dump_cmd = TL_INFO_VENDOR;
// An invented address that is formatted as a number and not dereferenced. The typed_ptr case
// passes the address of this variable, so the pointer stored in it is what gets printed.
void* const k_dump_handle = reinterpret_cast<void*>(0x1234);
// A valid pointer to a null handle prints "*phDevice = <null>", while a null pointer to a handle
// drops the star and prints "phDevice = <null>".
void* const k_dump_null_handle = nullptr;

// Buffer addresses change from run to run, so the expected text is built from the actual pointer.
// The integer cast makes it a plain hexadecimal number with the 0x prefix.
std::string addr(const void* p)
{
    return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(p));
}

// The displayed name is what stands between the opening parenthesis and the comma, here pBuffer.
// Blanks inside that stretch are kept, as the last row of the table shows with a label of its own.
const char* const k_dump_label = "Debug::dump_void_ptr(pBuffer, piType)";

// Strings are cut at the first line break and marked with (...). A carriage return is looked for
// first, so "a\nb\rc" keeps its line feed and becomes "a\nb"; without one the cut falls on the
// line feed, and a tab does not cut. A null buffer reads <nullptr> for the string type but <null>
// for numbers.
const renderer_case k_dump_renderer_cases[] = {
    {"handle", [] { return render_handle("hDevice", k_dump_handle); }, "hDevice = 0x1234"},
    {"null_handle", [] { return render_handle("hDevice", nullptr); }, "hDevice = <null>"},
    {"number", [] { return render_number("iSize", std::size_t{28}); }, "iSize = 28"},
    {"small_unsigned_is_a_number", [] { return render_number("bFlag", std::uint8_t{1}); }, "bFlag = 1"},
    {"string", [] { return render_string("sID", "dev0"); }, "sID = \"dev0\""},
    {"empty_string", [] { return render_string("sID", ""); }, "sID = \"\""},
    {"null_string", [] { return render_string("sID", nullptr); }, "sID = <null>"},
    {"string_cut_at_carriage_return", [] { return render_string("sID", "abc\rdef\nghi"); }, "sID = \"abc\" (...)"},
    {"carriage_return_wins_over_earlier_line_feed", [] { return render_string("sID", "a\nb\rc"); },
     "sID = \"a\nb\" (...)"},
    {"string_cut_at_line_feed", [] { return render_string("sID", "abc\ndef"); }, "sID = \"abc\" (...)"},
    {"other_control_characters_kept", [] { return render_string("sID", "a\tb"); }, "sID = \"a\tb\""},
    {"pointee_number", [] { return render_pointee_number("piSize", &k_dump_count); }, "*piSize = 16"},
    {"null_pointee_number", [] { return render_pointee_number<std::size_t>("piSize", nullptr); }, "piSize = <null>"},
    {"pointee_enum", [] { return render_pointee_value(value_names::info_datatype, "piType", &k_dump_type_string); },
     "*piType = INFO_DATATYPE_STRING"},
    {"pointee_enum_unknown", [] { return render_pointee_value(value_names::tl_info_cmd, "piCmd", &k_dump_type_custom); },
     "*piCmd = TL_INFO_CUSTOM_ID"},
    {"null_pointee_enum", [] { return render_pointee_value(value_names::info_datatype, "piType", nullptr); },
     "piType = <null>"},
    {"pointee_handle", [] { return render_pointee_handle("phDevice", &k_dump_handle); }, "*phDevice = 0x1234"},
    {"pointee_null_handle", [] { return render_pointee_handle("phDevice", &k_dump_null_handle); }, "*phDevice = <null>"},
    {"null_pointee_handle", [] { return render_pointee_handle("phDevice", nullptr); }, "phDevice = <null>"},
    {"joined", [] { return join_items({render_handle("hTL", k_dump_handle), render_value(value_names::tl_info_cmd, "iInfoCmd", k_dump_cmd)}); },
     "hTL = 0x1234, iInfoCmd = TL_INFO_VENDOR"},
    {"buffer_long", [] { return Debug::dump_buffer("Debug::dump_buffer(pBuffer, *piSize)", k_dump_bytes20.data(), 20); },
     "pBuffer = <000102030405060708090a0b0c0d0e0f... > Bytes"},
    {"buffer_sixteen", [] { return Debug::dump_buffer("Debug::dump_buffer(pBuffer, *piSize)", k_dump_bytes16.data(), 16); },
     "pBuffer = <000102030405060708090a0b0c0d0e0f> Bytes"},
    {"buffer_four_has_u32_tail", [] { return Debug::dump_buffer("Debug::dump_buffer(pBuffer, *piSize)", k_dump_u32.data(), 4); },
     "pBuffer = <efbeadde> Bytes (u32 0xdeadbeef)"},
    {"buffer_eight_has_u64_tail", [] { return Debug::dump_buffer("Debug::dump_buffer(pBuffer, *piSize)", k_dump_bytes8.data(), 8); },
     "pBuffer = <0001020304050607> Bytes (u64 0x706050403020100)"},
    {"buffer_short", [] { return Debug::dump_buffer("Debug::dump_buffer(pBuffer, *piSize)", k_dump_bytes4.data(), 3); },
     "pBuffer = <000102> Bytes"},
    {"buffer_empty", [] { return Debug::dump_buffer("Debug::dump_buffer(pBuffer, *piSize)", k_dump_bytes4.data(), 0); },
     "pBuffer = <> Bytes"},
    {"buffer_null", [] { return Debug::dump_buffer("Debug::dump_buffer(pBuffer, *piSize)", nullptr, 20); },
     "pBuffer = <null>"},
    {"stacked_name_up_to_the_last_comma",
     [] { return Debug::dump_buffer("Debug::dump_buffer(pInfoStacked, iNumInfos * sizeof(DS_BUFFER_INFO_STACKED))", k_dump_bytes20.data(), 1, 4); },
     "pInfoStacked = <00010203> Bytes (u32 0x3020100)"},
    {"stacked_count_that_would_wrap_reads_sixteen_bytes",
     [] { return Debug::dump_buffer("Debug::dump_buffer(pInfoStacked, n)", k_dump_bytes20.data(),
                                    std::numeric_limits<std::size_t>::max() / 14, 28); },
     "pInfoStacked = <000102030405060708090a0b0c0d0e0f... > Bytes"},
    {"stacked_zero_entries", [] { return Debug::dump_buffer("Debug::dump_buffer(pInfoStacked, n)", k_dump_bytes20.data(), 0, 28); },
     "pInfoStacked = <> Bytes"},
    {"stacked_null", [] { return Debug::dump_buffer("Debug::dump_buffer(pInfoStacked, n)", nullptr, 2, 28); },
     "pInfoStacked = <null>"},
    {"hex", [] { return Debug::dump_hex("Debug::dump_hex({iAddress})", 0xF0000000); }, "iAddress = 0xf0000000"},
    {"typed_no_type", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_u32.data(), nullptr, &k_dump_size4); }, "pBuffer = <no type>"},
    {"typed_string", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_text.data(), &k_dump_type_string, &k_dump_size4); },
     "(char*)pBuffer = \"cam\""},
    {"typed_string_null_buffer", [] { return Debug::dump_void_ptr(k_dump_label, nullptr, &k_dump_type_string, &k_dump_size4); },
     "(char*)pBuffer = <nullptr>"},
    {"typed_string_unterminated_stops_at_size",
     [] { return Debug::dump_void_ptr(k_dump_label, k_dump_unterminated.data(), &k_dump_type_string, &k_dump_size4); },
     "(char*)pBuffer = \"abcd\""},
    {"typed_int16", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_i16.data(), &k_dump_type_int16, &k_dump_size4); },
     "*(int16_t*) pBuffer = -2"},
    {"typed_int32", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_u32.data(), &k_dump_type_int32, &k_dump_size4); },
     "*(int32_t*) pBuffer = -559038737"},
    {"typed_uint32", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_u32.data(), &k_dump_type_uint32, &k_dump_size4); },
     "*(uint32_t*) pBuffer = 3735928559"},
    {"typed_uint64", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_u64.data(), &k_dump_type_uint64, &k_dump_size8); },
     "*(uint64_t*) pBuffer = 18446744073709551615"},
    {"typed_float64", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_f64.data(), &k_dump_type_float64, &k_dump_size8); },
     "*(double*) pBuffer = 1.5"},
    {"typed_ptr", [] { return Debug::dump_void_ptr(k_dump_label, &k_dump_handle, &k_dump_type_ptr, &k_dump_size8); },
     "*(void**) pBuffer = 0x1234"},
    {"typed_bool_reads_any_nonzero_byte_as_true",
     [] { return Debug::dump_void_ptr(k_dump_label, k_dump_bool_two.data(), &k_dump_type_bool8, &k_dump_size4); },
     "*(bool*) pBuffer = true"},
    {"typed_sizet", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_sizet.data(), &k_dump_type_sizet, &k_dump_size8); },
     "*(size_t*) pBuffer = 42"},
    {"typed_ptrdiff", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_ptrdiff.data(), &k_dump_type_ptrdiff, &k_dump_size8); },
     "*(ptrdiff_t*) pBuffer = -7"},
    {"typed_sizet3", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_triplet.data(), &k_dump_type_sizet3, &k_dump_size24); },
     "pBuffer = [0]: 1, [1]: 2 [2]: 3"},
    {"typed_buffer_shows_the_address",
     [] { return Debug::dump_void_ptr(k_dump_label, k_dump_bytes4.data(), &k_dump_type_buffer, &k_dump_size4); },
     "pBuffer = " + addr(k_dump_bytes4.data())},
    {"typed_unknown_type", [] { return Debug::dump_void_ptr(k_dump_label, k_dump_bytes4.data(), &k_dump_type_custom, &k_dump_size4); },
     "(unknown type id=1000)pBuffer = " + addr(k_dump_bytes4.data())},
    {"typed_number_null_buffer", [] { return Debug::dump_void_ptr(k_dump_label, nullptr, &k_dump_type_uint64, &k_dump_size8); },
     "pBuffer = <null>"},
    {"typed_bool_null_buffer", [] { return Debug::dump_void_ptr(k_dump_label, nullptr, &k_dump_type_bool8, &k_dump_size4); },
     "pBuffer = <null>"},
    {"typed_number_wider_than_the_size_is_not_read",
     [] { return Debug::dump_void_ptr(k_dump_label, k_dump_u32.data(), &k_dump_type_uint64, &k_dump_size4); },
     "pBuffer = " + addr(k_dump_u32.data())},
    {"typed_number_without_a_size_is_not_read",
     [] { return Debug::dump_void_ptr(k_dump_label, k_dump_u32.data(), &k_dump_type_uint32, nullptr); },
     "pBuffer = " + addr(k_dump_u32.data())},
    {"typed_bool_of_size_zero_is_not_read",
     [] { return Debug::dump_void_ptr(k_dump_label, k_dump_bool_two.data(), &k_dump_type_bool8, &k_dump_size0); },
     "pBuffer = " + addr(k_dump_bool_two.data())},
    {"typed_name_keeps_blanks_as_written",
     [] { return Debug::dump_void_ptr("dump( pBuffer , piType)", k_dump_u32.data(), &k_dump_type_uint32, &k_dump_size16); },
     "*(uint32_t*)  pBuffer  = 3735928559"},
};

class TraceRenderers : public ::testing::TestWithParam<renderer_case> {};

TEST_P(TraceRenderers, RenderTheItem)
{
    // Compares the whole text, so spacing and punctuation are part of what is fixed, including the
    // missing comma after [1] in the three-value form.
    EXPECT_EQ(GetParam().render(), GetParam().expected);
}

// The row name becomes the test name, so a new row needs a unique one made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, TraceRenderers, ::testing::ValuesIn(k_dump_renderer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
