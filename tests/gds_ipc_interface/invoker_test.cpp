// The invokers of every method of the four interfaces, run as the callee runs
// them: decode the parameter block, reach the right operation with exactly
// the sent arguments, and answer the exact result bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gds_ipc_interface/service/method_invoker.h"
#include "ipc_rpc/error_category_registry.h"
#include "ipc_rpc/rpc_error.h"
#include "service_fixture.h"
#include "wire_bytes.h"

namespace {

using namespace gds_ipc_interface_test;
using ::testing::_;
using ::testing::Return;

// The category numbers expected beside an error code in a result block: this one goes with
// std::generic_category errors, and the 0 below with errors of the rpc library itself.
constexpr std::uint64_t k_invoker_generic_id = 2;
constexpr std::uint64_t k_rpc_id = 0;

// Gives a code in the generic category. Its value is the platform's errno number, so the rows
// below expect the Linux values, such as 22 for invalid_argument and 95 for
// operation_not_supported.
std::error_code generic(std::errc e)
{
    return std::make_error_code(e);
}

// A span has no equality operator, so the matcher copies the viewed bytes and compares contents.
// The copy is made during the call, while the view is still valid.
MATCHER_P(ViewOf, expected, "")
{
    return bytes(arg.begin(), arg.end()) == expected;
}

interface_info sample_interface()
{
    return {.id = "a", .display_name = "b", .tl_type = "UVC"};
}

// Neighbouring fields hold different values, so an encoder that swaps two of them produces other
// bytes than sample_device_bytes.
device_info sample_device()
{
    return {.id = "d1", .model_name = "M", .vendor_name = "V", .tl_type = "UVC", .display_name = "D",
            .serial_number = "S", .identity_7 = "7", .identity_8 = "8", .identity_9 = "9", .identity_10 = "10",
            .status = 2, .access_mode = 1, .info_a = 0xA, .info_b = 0xB, .info_c = 0xC, .unused = 0, .info_d = 0xD};
}

// The hand-written encoding of sample_device; the two must be changed together. Each string is a
// 32-bit length and its characters, so the ten strings take 54 bytes, the six 32-bit fields 24 and
// the last field 8, which makes 86 without padding.
wire_bytes sample_device_bytes()
{
    wire_bytes out;
    out.str("d1").str("M").str("V").str("UVC").str("D").str("S").str("7").str("8").str("9").str("10").u32(2).u32(1)
        .u32(0xA).u32(0xB).u32(0xC).u32(0).u64(0xD);
    return out;
}

device_genicam_url_info sample_url()
{
    // The numbers 10 and 20 in the url are hexadecimal and repeat register_address and file_size.
    device_genicam_url_info info{.schema_version_major = 1, .schema_version_minor = 1, .file_version_major = 1,
                                 .file_version_minor = 0, .file_version_subminor = 0, .url = "local:a.xml;10;20",
                                 .register_address = 0x10, .file_size = 0x20, .sha1 = {}, .file_name = "a.xml"};
    // The url list row expects twenty bytes of this value, so both places must change together.
    info.sha1.bytes.fill(0x5A);
    return info;
}

// One method called with a valid parameter block: what the operation must
// see and answer, and the exact result block.
struct method_case {
    // Also becomes part of the generated test name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    // Selects the registered object, and so the mock, that the call goes to.
    target to;
    // The name looked up in the function table, which can differ from the C++ name:
    // get_DeviceUserID reaches get_device_user_id.
    const char* method;
    // The complete encoded arguments. The tests also cut this block short and lengthen it, so it
    // must hold no byte that the method does not need.
    bytes parameters;
    // Sets the expectation on the mocks. It is a function because the table is built before any
    // fixture, and so any mock, exists.
    std::function<void(strict_mocks&)> expect;
    // An error reported by the operation belongs here, not in the call status. Methods returning
    // std::expected or an error code start with a success or error part; those returning a plain
    // value have only the value, and the one-way commands nothing.
    bytes result;
};

std::vector<method_case> method_cases()
{
    // The lambdas capture this by value because the returned table outlives this function; a
    // reference would dangle when a test runs.
    const bytes four = hex_bytes("01020304");
    return {
        // system service
        {"SystemEnumInterfaces", target::system, "enum_interfaces", {},
         [](strict_mocks& m) {
             // The block is 245 bytes: 4 for the count, 5, 5 and 7 for the strings, and 224 zero
             // bytes at the end of the entry.
             EXPECT_CALL(*m.system, enum_interfaces()).WillOnce(Return(std::vector{sample_interface()}));
         },
         wire_bytes().u32(1).str("a").str("b").str("UVC").zeros(224)},
        {"SystemOpenInterfaceFails", target::system, "open_interface", wire_bytes().str("nope"),
         [](strict_mocks& m) {
             // The operation fails but the call does not: the status stays 0 and the result
             // carries 22 with the generic category.
             EXPECT_CALL(*m.system, open_interface(std::string("nope")))
                 .WillOnce(Return(std::unexpected(generic(std::errc::invalid_argument))));
         },
         wire_bytes().error(22, k_invoker_generic_id)},
        {"SystemInterfaceListNotificationId", target::system, "get_interface_list_notification_id", {},
         [](strict_mocks& m) { EXPECT_CALL(*m.system, get_interface_list_notification_id()).WillOnce(Return(17)); },
         wire_bytes().u64(17)},
        {"SystemGenicamDocument", target::system, "genicam_document", {},
         [](strict_mocks& m) { EXPECT_CALL(*m.system, genicam_document()).WillOnce(Return("<RD/>")); },
         wire_bytes().str("<RD/>")},
        {"SystemGenicamReadMem", target::system, "genicam_read_mem", wire_bytes().u64(0x1000).u64(4).u32(0).u64(0),
         [four](strict_mocks& m) {
             // The four arguments take 8, 8, 4 and 8 bytes, 28 in all, with no gap after the
             // 32-bit flags.
             EXPECT_CALL(*m.system, genicam_read_mem(0x1000, 4, 0, 0)).WillOnce(Return(four));
         },
         wire_bytes().success().blob(four)},
        {"SystemGenicamWriteMem", target::system, "genicam_write_mem",
         wire_bytes().u64(0x2000).str("abc").u32(1).u64(2),
         [](strict_mocks& m) {
             // Data is encoded like a string, a 32-bit length and then the bytes, so str("abc")
             // can stand for it. Flags 1 and timeout 2 differ so that an exchange of the two is
             // noticed.
             EXPECT_CALL(*m.system, genicam_write_mem(0x2000, ViewOf(text_bytes("abc")), 1, 2)).WillOnce(Return(3));
         },
         wire_bytes().success().u64(3)},
        {"SystemReadInt64", target::system, "property_store_read_int64", wire_bytes().str("k"),
         [](strict_mocks& m) { EXPECT_CALL(*m.system, property_store_read_int64(std::string("k"))).WillOnce(Return(-5)); },
         wire_bytes().success().i64(-5)},
        {"SystemReadStringMissing", target::system, "property_store_read_string", wire_bytes().str("a/b"),
         [](strict_mocks& m) {
             EXPECT_CALL(*m.system, property_store_read_string(std::string("a/b")))
                 .WillOnce(Return(std::unexpected(generic(std::errc::invalid_argument))));
         },
         wire_bytes().error(22, k_invoker_generic_id)},
        {"SystemReadDouble", target::system, "property_store_read_double", wire_bytes().str("d"),
         [](strict_mocks& m) { EXPECT_CALL(*m.system, property_store_read_double(std::string("d"))).WillOnce(Return(1.5)); },
         wire_bytes().success().u64(std::bit_cast<std::uint64_t>(1.5))},
        {"SystemHasEntryIsOneByte", target::system, "property_store_has_entry", wire_bytes().str("k"),
         [](strict_mocks& m) { EXPECT_CALL(*m.system, property_store_has_entry(std::string("k"))).WillOnce(Return(true)); },
         hex_bytes("01")},

        // interface service
        {"InterfaceEnumDevices", target::interface, "enum_devices", {},
         [](strict_mocks& m) { EXPECT_CALL(*m.interface, enum_devices()).WillOnce(Return(std::vector{sample_device()})); },
         wire_bytes().u32(1).raw(sample_device_bytes())},
        {"InterfaceOpenDeviceFailsWithSixteenBytes", target::interface, "open_device", wire_bytes().str("d1").u32(3),
         [](strict_mocks& m) {
             // The error comes from the operation, so it travels in the result under the rpc
             // category with status 0. The same code from a failed registration becomes the call
             // status instead, as a later test shows.
             EXPECT_CALL(*m.interface, open_device(std::string("d1"), 3u))
                 .WillOnce(Return(std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::resource_exhausted))));
         },
         wire_bytes().error(43, k_rpc_id)},
        {"InterfaceSendForceIp", target::interface, "send_force_ip",
         wire_bytes().u64(0x112233445566).u32(1).u32(2).u32(3),
         [](strict_mocks& m) {
             // The address needs 48 bits but is sent as a 64-bit field; the three values after it
             // differ to pin down their order.
             EXPECT_CALL(*m.interface, send_force_ip(0x112233445566, 1, 2, 3))
                 .WillOnce(Return(generic(std::errc::operation_not_supported)));
         },
         wire_bytes().error(95, k_invoker_generic_id)},
        {"InterfaceSendActionCmd", target::interface, "send_action_cmd",
         wire_bytes().u32(1).u32(2).u32(3).u8(1).i64(-7).u32(8).u32(9),
         [](strict_mocks& m) {
             // The bool takes a single byte and nothing is aligned, so the signed time starts at
             // offset 13 and the whole block is 29 bytes. The negative time checks that the sign
             // survives.
             EXPECT_CALL(*m.interface, send_action_cmd(1, 2, 3, true, -7, 8, 9)).WillOnce(Return(std::error_code{}));
         },
         wire_bytes().success()},
        {"InterfaceDeviceDynInfo", target::interface, "get_device_dyn_info", wire_bytes().str("d1"),
         [](strict_mocks& m) {
             EXPECT_CALL(*m.interface, get_device_dyn_info(std::string_view("d1")))
                 .WillOnce(Return(device_dyn_info{.reachability = 2}));
         },
         wire_bytes().success().u32(2)},
        {"InterfaceEventMessages", target::interface, "get_event_messages", {},
         [](strict_mocks& m) {
             // The result is 33 bytes: a count, three 64-bit fields, a 32-bit data length of 1 and
             // the byte itself. There is no success part because the method returns a plain
             // vector.
             EXPECT_CALL(*m.interface, get_event_messages())
                 .WillOnce(Return(std::vector{device_event_entry{.event_id = 1, .value_1 = 2, .value_2 = 3,
                                                                 .data = hex_bytes("ff")}}));
         },
         wire_bytes().u32(1).u64(1).u64(2).u64(3).u32(1).raw(hex_bytes("ff"))},
        {"InterfaceServiceInfoIsSixteenBytes", target::interface, "get_interface_service_info", {},
         [](strict_mocks& m) {
             // Two 64-bit ids with nothing before them, which gives the sixteen bytes in the row's
             // name.
             EXPECT_CALL(*m.interface, get_interface_service_info())
                 .WillOnce(Return(interface_service_info{.device_list_changed_notification_id = 3,
                                                         .event_messages_notification_id = 4}));
         },
         wire_bytes().u64(3).u64(4)},
        {"InterfaceGenicamDocumentEmpty", target::interface, "genicam_document", {},
         [](strict_mocks& m) { EXPECT_CALL(*m.interface, genicam_document()).WillOnce(Return("")); },
         wire_bytes().u32(0)},
        {"InterfaceGenicamReadMemRefused", target::interface, "genicam_read_mem",
         wire_bytes().u64(5).u64(104857601).u32(0).u64(0),
         [](strict_mocks& m) {
             // The length is 100 MiB plus one byte. The refusal is the mock's; the row checks that
             // the invoker passes the length on unchanged and encodes the error.
             EXPECT_CALL(*m.interface, genicam_read_mem(5, 104857601, 0, 0))
                 .WillOnce(Return(std::unexpected(generic(std::errc::not_enough_memory))));
         },
         wire_bytes().error(12, k_invoker_generic_id)},
        {"InterfaceGenicamWriteMemEmptyData", target::interface, "genicam_write_mem",
         wire_bytes().u64(6).u32(0).u32(0).u64(0),
         [](strict_mocks& m) {
             // Empty data is still sent as a length of 0, so the block is 24 bytes and the flags
             // directly follow that length.
             EXPECT_CALL(*m.interface, genicam_write_mem(6, ViewOf(bytes{}), 0, 0)).WillOnce(Return(0));
         },
         wire_bytes().success().u64(0)},
        {"InterfaceExecuteDeviceFunction", target::interface, "execute_device_function",
         wire_bytes().str("d1").str("Reset"),
         [](strict_mocks& m) {
             EXPECT_CALL(*m.interface, execute_device_function(std::string_view("d1"), std::string_view("Reset")))
                 .WillOnce(Return(std::error_code{}));
         },
         wire_bytes().success()},
        {"InterfaceFirmwarePackageUpload", target::interface, "firmware_package_upload",
         wire_bytes().str("d1").blob(four).str("pkg").u32(7),
         [four](strict_mocks& m) {
             // A length-prefixed blob between two strings checks that decoding resumes at the
             // right place: the parts take 6, 8, 7 and 4 bytes.
             EXPECT_CALL(*m.interface,
                         firmware_package_upload(std::string_view("d1"), ViewOf(four), std::string_view("pkg"), 7))
                 .WillOnce(Return(generic(std::errc::operation_not_supported)));
         },
         wire_bytes().error(95, k_invoker_generic_id)},
        {"InterfaceFirmwareUploadState", target::interface, "firmware_package_upload_state", wire_bytes().str("d1"),
         [](strict_mocks& m) {
             EXPECT_CALL(*m.interface, firmware_package_upload_state(std::string_view("d1")))
                 .WillOnce(Return(std::string("idle")));
         },
         wire_bytes().success().str("idle")},

        // device service
        {"DeviceUrlInfoList", target::device, "get_url_info_list", {},
         [](strict_mocks& m) {
             // In the expected bytes the first 1 after the success part is the number of entries;
             // the next five values are the version fields 1, 1, 1, 0, 0. The hash has a length of
             // 20 in front of it.
             EXPECT_CALL(*m.device, get_url_info_list()).WillOnce(Return(std::vector{sample_url()}));
         },
         wire_bytes().success().u32(1).u32(1).u32(1).u32(1).u32(0).u32(0).str("local:a.xml;10;20").u64(0x10)
             .u64(0x20).u32(20).raw(bytes(20, std::byte{0x5A})).str("a.xml")},
        {"DeviceServiceInfoWithBlockName", target::device, "get_device_service_info", {},
         [](strict_mocks& m) {
             // Between the two ids and the block name lie 28 zero bytes, so the name's length
             // field starts at byte 44 and the block is 49 bytes long.
             EXPECT_CALL(*m.device, get_device_service_info())
                 .WillOnce(Return(device_service_info{.device_lost_notification_id = 1,
                                                      .event_messages_notification_id = 2,
                                                      .software_properties_block_name = "X"}));
         },
         wire_bytes().u64(1).u64(2).u64(0).zeros(20).str("X")},
        {"DeviceOriginalGenicamPastTheList", target::device, "get_remote_device_original_genicam", wire_bytes().u64(1),
         [](strict_mocks& m) {
             // The index reaches the object unchecked: range checking is the job of the service,
             // not of the invoker.
             EXPECT_CALL(*m.device, get_remote_device_original_genicam(1))
                 .WillOnce(Return(std::unexpected(generic(std::errc::invalid_argument))));
         },
         wire_bytes().error(22, k_invoker_generic_id)},
        {"DeviceReadMem", target::device, "read_mem", wire_bytes().u64(0x10).u64(4).u32(0).u64(3000),
         [four](strict_mocks& m) { EXPECT_CALL(*m.device, read_mem(0x10, 4, 0, 3000)).WillOnce(Return(four)); },
         wire_bytes().success().blob(four)},
        {"DeviceWriteMem", target::device, "write_mem", wire_bytes().u64(0x20).blob(four).u32(0).u64(3000),
         [four](strict_mocks& m) {
             EXPECT_CALL(*m.device, write_mem(0x20, ViewOf(four), 0, 3000)).WillOnce(Return(4));
         },
         wire_bytes().success().u64(4)},
        {"DeviceReadReg", target::device, "read_reg", wire_bytes().u64(0x30).u32(1).u64(2),
         [](strict_mocks& m) {
             // On failure the result holds the error alone, with no register value after it.
             EXPECT_CALL(*m.device, read_reg(0x30, 1, 2))
                 .WillOnce(Return(std::unexpected(generic(std::errc::operation_not_supported))));
         },
         wire_bytes().error(95, k_invoker_generic_id)},
        {"DeviceWriteReg", target::device, "write_reg", wire_bytes().u64(0x30).u32(0xCAFE).u32(1).u64(2),
         [](strict_mocks& m) {
             // This method returns an error code and read_reg an std::expected, yet both rows
             // expect the same bytes for the same error.
             EXPECT_CALL(*m.device, write_reg(0x30, 0xCAFE, 1, 2))
                 .WillOnce(Return(generic(std::errc::operation_not_supported)));
         },
         wire_bytes().error(95, k_invoker_generic_id)},
        {"DeviceAcquireStreamChannelFails", target::device, "acquire_stream_channel", {},
         [](strict_mocks& m) {
             // A failed acquire has no object to register, so the result carries only the error,
             // here 13 for permission_denied.
             EXPECT_CALL(*m.device, acquire_stream_channel())
                 .WillOnce(Return(std::unexpected(generic(std::errc::permission_denied))));
         },
         wire_bytes().error(13, k_invoker_generic_id)},
        {"DeviceStreamChannelSetupInfo", target::device, "get_stream_channel_setup_info", wire_bytes().u32(0),
         [](strict_mocks& m) {
             // A default record is 32 bytes: the third and the last zero are the lengths of the
             // two empty texts, and the single 64-bit field stands just before the last one.
             EXPECT_CALL(*m.device, get_stream_channel_setup_info(0)).WillOnce(Return(stream_channel_setup_info{}));
         },
         wire_bytes().u32(0).u32(0).u32(0).u32(0).u32(0).u64(0).u32(0)},
        {"DeviceEventMessagesEmpty", target::device, "get_event_messages", {},
         [](strict_mocks& m) { EXPECT_CALL(*m.device, get_event_messages()).WillOnce(Return(std::vector<device_event_entry>{})); },
         wire_bytes().u32(0)},
        {"DeviceGenicamDocument", target::device, "genicam_document", {},
         [](strict_mocks& m) { EXPECT_CALL(*m.device, genicam_document()).WillOnce(Return("dev")); },
         wire_bytes().str("dev")},
        {"DeviceGenicamReadMemIsNotReadMem", target::device, "genicam_read_mem",
         wire_bytes().u64(0x40).u64(2).u32(0).u64(0),
         [](strict_mocks& m) {
             // If the name were bound to read_mem instead, the strict mock would report an
             // unexpected call.
             EXPECT_CALL(*m.device, genicam_read_mem(0x40, 2, 0, 0)).WillOnce(Return(hex_bytes("0102")));
         },
         wire_bytes().success().blob(hex_bytes("0102"))},
        {"DeviceGenicamWriteMemIsNotWriteMem", target::device, "genicam_write_mem",
         wire_bytes().u64(0x50).blob(hex_bytes("aa")).u32(0).u64(0),
         [](strict_mocks& m) {
             EXPECT_CALL(*m.device, genicam_write_mem(0x50, ViewOf(hex_bytes("aa")), 0, 0)).WillOnce(Return(1));
         },
         wire_bytes().success().u64(1)},
        {"DeviceGetUserId", target::device, "get_DeviceUserID", {},
         [](strict_mocks& m) {
             EXPECT_CALL(*m.device, get_device_user_id())
                 .WillOnce(Return(std::unexpected(generic(std::errc::operation_not_supported))));
         },
         wire_bytes().error(95, k_invoker_generic_id)},
        {"DeviceSetUserId", target::device, "set_DeviceUserID", wire_bytes().str("cam-left"),
         [](strict_mocks& m) {
             EXPECT_CALL(*m.device, set_device_user_id(std::string("cam-left"))).WillOnce(Return(std::error_code{}));
         },
         wire_bytes().success()},
        {"DeviceResendCmdAnswersNothing", target::device, "send_resend_cmd",
         wire_bytes().u32(1).u64(2).u32(3).u32(4).u8(0),
         [](strict_mocks& m) { EXPECT_CALL(*m.device, send_resend_cmd(1, 2, 3, 4, false)); }, bytes{}},
        {"DeviceWriteAutoValuesAnswersNothing", target::device, "send_write_auto_values_cmd", {},
         [](strict_mocks& m) { EXPECT_CALL(*m.device, send_write_auto_values_cmd()); }, bytes{}},

        // stream-channel service
        {"StreamOpenInfoWhileClosed", target::stream, "get_stream_open_info", {},
         [](strict_mocks& m) {
             // 107 is the Linux errno value behind std::errc::not_connected.
             EXPECT_CALL(*m.stream, get_stream_open_info())
                 .WillOnce(Return(std::unexpected(generic(std::errc::not_connected))));
         },
         wire_bytes().error(107, k_invoker_generic_id)},
        {"StreamClose", target::stream, "stream_close", {},
         [](strict_mocks& m) { EXPECT_CALL(*m.stream, stream_close()).WillOnce(Return(std::error_code{})); },
         wire_bytes().success()},
        {"StreamQueueFreeBuffer", target::stream, "queue_free_buffer", wire_bytes().u64(5),
         [](strict_mocks& m) {
             EXPECT_CALL(*m.stream, queue_free_buffer(5)).WillOnce(Return(generic(std::errc::invalid_argument)));
         },
         wire_bytes().error(22, k_invoker_generic_id)},
        {"StreamPendingBuffersNoneReady", target::stream, "get_pending_buffers", {},
         [](strict_mocks& m) {
             // The two members left out here are expected as zeros, each encoded in 64 bits like
             // the two counts.
             EXPECT_CALL(*m.stream, get_pending_buffers())
                 .WillOnce(Return(stream_channel_pending_buffers_result{.lost_count = 6, .dropped_count = 7}));
         },
         wire_bytes().success().u64(6).u64(7).u64(0).u64(0)},
    };
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// method_case. Failure messages then show the row's name, not a dump of its members.
void PrintTo(const method_case& row, std::ostream* os)
{
    *os << row.name;
}

class MethodInvokerTest : public service_fixture, public ::testing::WithParamInterface<method_case> {};

TEST_P(MethodInvokerTest, ReachesTheOperationWithTheSentArgumentsAndAnswersTheExactBytes)
{
    const auto& row = GetParam();
    // Expectations must be in place before the call, since the strict mocks fail on a call they do
    // not expect.
    row.expect(m_mocks);
    const auto outcome = call(row.to, row.method, row.parameters);
    // Also holds for the rows whose operation fails, because such an error is part of the result.
    EXPECT_EQ(outcome.status.value, 0);
    // Compared as hex text so that a mismatch prints in readable form.
    EXPECT_EQ(to_hex(outcome.result), to_hex(row.result));
}

TEST_P(MethodInvokerTest, BytesAfterTheLastParameterAreIgnored)
{
    const auto& row = GetParam();
    row.expect(m_mocks);
    // A copy, because the parameter row is shared by the tests and constant.
    bytes longer = row.parameters;
    longer.insert(longer.end(), {std::byte{0xEE}, std::byte{0xEE}, std::byte{0xEE}});
    const auto outcome = call(row.to, row.method, longer);
    // The longer block must give the same status and bytes as the exact one, so a caller may
    // append fields that this side does not know.
    EXPECT_EQ(outcome.status.value, 0);
    EXPECT_EQ(to_hex(outcome.result), to_hex(row.result));
}

TEST_P(MethodInvokerTest, AShortenedParameterBlockIsStatus20AndNeverReachesTheObject)
{
    // Strict mocks without expectations: any call fails the test.
    const auto& row = GetParam();
    // Tries each length from 0 to one byte less than the full block, so a 28-byte block gives 28
    // calls. A row without parameters gives none and passes without a call.
    for (std::size_t size = 0; size < row.parameters.size(); ++size) {
        const bytes shortened(row.parameters.begin(), row.parameters.begin() + static_cast<std::ptrdiff_t>(size));
        const auto outcome = call(row.to, row.method, shortened);
        // The cut may fall inside a number, a length field or the bytes that a length announces;
        // each case must give the same status.
        EXPECT_EQ(outcome.status.value, ipc_rpc::rpc_error::bad_parameter) << "with " << size << " bytes";
        EXPECT_TRUE(outcome.result.empty());
    }
}

// Runs every row through the three tests above and uses the row's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(AllMethods, MethodInvokerTest, ::testing::ValuesIn(method_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class InvokerEdgeTest : public service_fixture {};

TEST_F(InvokerEdgeTest, QueueFreeBufferWithSevenBytesIsStatus20)
{
    // A buffer id needs eight bytes. The bytes are not zero, so padding the missing one would
    // yield a plausible id and a call the strict mock rejects.
    const auto outcome = call(target::stream, "queue_free_buffer", bytes(7, std::byte{1}));
    EXPECT_EQ(outcome.status.value, ipc_rpc::rpc_error::bad_parameter);
    EXPECT_TRUE(outcome.result.empty());
}

TEST_F(InvokerEdgeTest, LengthFieldsLargerThanTheFollowingBytesAreStatus20)
{
    // The first length asks for 5 bytes where 3 follow. The second is the largest 32-bit value:
    // adding it to offset 4 in 32 bits would wrap to 3 and look as if it fitted, so the check has
    // to avoid that.
    const bytes cases[] = {
        wire_bytes().u32(5).raw("abc"),                                   // key cut short
        wire_bytes().u32(0xFFFFFFFF).raw("abc"),                          // length past any block
    };
    for (const auto& parameters : cases) {
        // Both methods take a single string but belong to different objects, so the check does not
        // rest on one interface.
        EXPECT_EQ(call(target::system, "property_store_read_string", parameters).status.value,
                  ipc_rpc::rpc_error::bad_parameter);
        EXPECT_EQ(call(target::device, "set_DeviceUserID", parameters).status.value,
                  ipc_rpc::rpc_error::bad_parameter);
    }
    // A data length that runs into the fields after it.
    const bytes data_too_long = wire_bytes().u64(1).u32(12).raw("ab").u32(0).u64(0);
    // The claimed 12 bytes do fit, because 14 follow the length: 2 of data, 4 of flags and 8 of
    // timeout. Only 2 are then left for the 12 bytes of flags and timeout, so it is those fields
    // that fail to decode.
    EXPECT_EQ(call(target::device, "write_mem", data_too_long).status.value, ipc_rpc::rpc_error::bad_parameter);
}

TEST_F(InvokerEdgeTest, ABoolOtherThanZeroOrOneIsStatus20)
{
    // The bad bool is the last field here and lies in the middle of the block in the next case.
    // Both blocks have the right size, so only the value can be the reason for the refusal.
    EXPECT_EQ(call(target::device, "send_resend_cmd", wire_bytes().u32(1).u64(2).u32(3).u32(4).u8(2)).status.value,
              ipc_rpc::rpc_error::bad_parameter);
    EXPECT_EQ(call(target::interface, "send_action_cmd", wire_bytes().u32(1).u32(2).u32(3).u8(0xFF).i64(0).u32(0).u32(0))
                  .status.value,
              ipc_rpc::rpc_error::bad_parameter);
}

TEST_F(InvokerEdgeTest, WriteMemWithZeroLengthDataPassesAnEmptySpan)
{
    // The data is matched by a wildcard because the action itself inspects the span, which it can
    // do while the parameter block is still alive.
    EXPECT_CALL(*m_mocks.device, write_mem(7, _, 0, 3000)).WillOnce([](auto, data_view data, auto, auto) {
        EXPECT_TRUE(data.empty());
        return count_result(0);
    });
    const auto outcome = call(target::device, "write_mem", wire_bytes().u64(7).u32(0).u32(0).u64(3000));
    EXPECT_EQ(outcome.status.value, 0);
    // A count of 0 is a success and is sent as such, with the full 64-bit value.
    EXPECT_EQ(to_hex(outcome.result), to_hex(wire_bytes().success().u64(0)));
}

TEST_F(InvokerEdgeTest, AFailureHoldingTheSuccessCodeIsRefusedNotSentAsSuccess)
{
    // An unexpected value holding code 0 contradicts itself: encoded as it stands, it would read
    // as success with the value missing. One method with a byte result and one with an object
    // result are tried, since their successes are answered differently.
    EXPECT_CALL(*m_mocks.device, read_mem(_, _, _, _)).WillOnce(Return(std::unexpected(std::error_code{})));
    EXPECT_CALL(*m_mocks.device, acquire_stream_channel()).WillOnce(Return(std::unexpected(std::error_code{})));
    const bytes read_parameters = wire_bytes().u64(0).u64(1).u32(0).u64(0);
    const auto read = call(target::device, "read_mem", read_parameters);
    // The fault lies in what the operation returned, so it becomes the status of the call and the
    // result stays empty.
    EXPECT_EQ(read.status.value, ipc_rpc::rpc_error::bad_return_value);
    EXPECT_TRUE(read.result.empty());
    const auto acquire = call(target::device, "acquire_stream_channel", {});
    EXPECT_EQ(acquire.status.value, ipc_rpc::rpc_error::bad_return_value);
    EXPECT_TRUE(acquire.result.empty());
    // The four registrations are those made by the fixture, so the failed acquire added none.
    EXPECT_EQ(m_connection->registrations(), 4u);
}

TEST_F(InvokerEdgeTest, AnErrorOfAnUnregisteredCategoryTravelsAsRpcSeven)
{
    // Static because an error_code keeps a pointer to its category, and categories are compared by
    // address.
    static const struct : std::error_category {
        const char* name() const noexcept override { return "unregistered"; }
        std::string message(int) const override { return "x"; }
    } k_unregistered;
    EXPECT_CALL(*m_mocks.stream, stream_close()).WillOnce(Return(std::error_code(5, k_unregistered)));
    const auto outcome = call(target::stream, "stream_close", {});
    EXPECT_EQ(outcome.status.value, 0);
    // The original value 5 is gone: the receiver sees rpc error 7 in an ordinary result, and the
    // call status remains 0.
    EXPECT_EQ(to_hex(outcome.result), to_hex(wire_bytes().error(7, k_rpc_id)));
}

// Object results: the returned object is registered on the calling
// connection under its interface's type name and answered as its id.
class ObjectResultTest : public service_fixture {};

TEST_F(ObjectResultTest, OpenInterfaceRegistersTheObjectAndAnswersSuccessAndItsId)
{
    // The test keeps its own pointer so that it can set expectations on the object after it has
    // been registered.
    auto opened = std::make_shared<::testing::StrictMock<mock_interface>>();
    EXPECT_CALL(*m_mocks.system, open_interface(std::string("V4L2 Adapter 0")))
        .WillOnce(Return(std::shared_ptr<interface_service>(opened)));
    const auto outcome = call(target::system, "open_interface", wire_bytes().str("V4L2 Adapter 0"));
    // Fatal, because the checks below use an object id that exists only if this call succeeded.
    ASSERT_EQ(outcome.status.value, 0);
    // Four objects were registered by the fixture on a fresh table: ids 2 to 5.
    EXPECT_EQ(to_hex(outcome.result), to_hex(wire_bytes().success().u64(6)));

    // Reachable under the interface type only, and calls reach the new object.
    EXPECT_CALL(*opened, genicam_document()).WillOnce(Return("iface"));
    // Calls by raw object id instead of by fixture target, as a client would after decoding the
    // answer.
    const auto through = call(6, "genicam_document", {});
    EXPECT_EQ(to_hex(through.result), to_hex(wire_bytes().str("iface")));
    // The lookup finds object 6 but no such method in the table of its interface. The helper maps
    // lookup failures to -100 minus the lookup code, which keeps them apart from the statuses an
    // invoker gives.
    EXPECT_EQ(call(6, "enum_interfaces", {}).status.value, -100 - static_cast<int>(ipc_rpc::impl::lookup_code::method_not_found));
}

TEST_F(ObjectResultTest, OpenDeviceAnswersSixteenBytesAndRegistersADeviceObject)
{
    auto opened = std::make_shared<::testing::StrictMock<mock_device>>();
    EXPECT_CALL(*m_mocks.interface, open_device(std::string("d1"), 1u))
        .WillOnce(Return(std::shared_ptr<device_service>(opened)));
    const auto outcome = call(target::interface, "open_device", wire_bytes().str("d1").u32(1));
    ASSERT_EQ(outcome.status.value, 0);
    // Eight bytes for the success part and eight for the object id.
    ASSERT_EQ(outcome.result.size(), 16u);
    EXPECT_EQ(to_hex(outcome.result), to_hex(wire_bytes().success().u64(6)));
    // This method belongs to the device interface, so reaching it through id 6 shows that the
    // object was registered under the device type.
    EXPECT_CALL(*opened, send_write_auto_values_cmd());
    EXPECT_EQ(call(6, "send_write_auto_values_cmd", {}).status.value, 0);
}

TEST_F(ObjectResultTest, AcquireStreamChannelRegistersAStreamChannelObject)
{
    auto channel = std::make_shared<::testing::StrictMock<mock_stream_channel>>();
    EXPECT_CALL(*m_mocks.device, acquire_stream_channel())
        .WillOnce(Return(std::shared_ptr<stream_channel_service>(channel)));
    const auto outcome = call(target::device, "acquire_stream_channel", {});
    ASSERT_EQ(outcome.status.value, 0);
    EXPECT_EQ(to_hex(outcome.result), to_hex(wire_bytes().success().u64(6)));
    // The buffer id 3 has to arrive at this very channel and not at the fixture's own stream mock,
    // which has no expectation and would fail the test.
    EXPECT_CALL(*channel, queue_free_buffer(3)).WillOnce(Return(std::error_code{}));
    EXPECT_EQ(to_hex(call(6, "queue_free_buffer", wire_bytes().u64(3)).result), to_hex(wire_bytes().success()));
    // The table now keeps the channel alive for the client.
    EXPECT_EQ(channel.use_count(), 2);
}

TEST_F(ObjectResultTest, ASuccessWithoutAnObjectIsStatus10AndAnswersNothing)
{
    // The result claims success but holds a null pointer, so there is nothing to register and no
    // id to answer.
    EXPECT_CALL(*m_mocks.system, open_interface(_)).WillOnce(Return(std::shared_ptr<interface_service>()));
    const auto outcome = call(target::system, "open_interface", wire_bytes().str("x"));
    // The null object is reported through the status, so a client cannot mistake it for an error
    // chosen by the service.
    EXPECT_EQ(outcome.status.value, ipc_rpc::rpc_error::null_registration);
    EXPECT_TRUE(outcome.result.empty());
}

TEST_F(ObjectResultTest, AFailedRegistrationIsItsStatusAfterTheMethodRanAndItsResultIsDropped)
{
    auto opened = std::make_shared<::testing::StrictMock<mock_device>>();
    EXPECT_CALL(*m_mocks.interface, open_device(_, _)).WillOnce(Return(std::shared_ptr<device_service>(opened)));
    // Set after the fixture has registered its own objects, so only the registration of the opened
    // device is affected.
    m_connection->fail_registrations_with(ipc_rpc::make_error_code(ipc_rpc::rpc_error::resource_exhausted));
    const auto outcome = call(target::interface, "open_device", wire_bytes().str("d1").u32(2));
    // Here the code is the call status, whereas the same code returned by open_device itself would
    // be encoded in the result with status 0. The operation has already run by then, so a client
    // cannot take this status to mean that nothing happened.
    EXPECT_EQ(outcome.status.value, ipc_rpc::rpc_error::resource_exhausted);
    EXPECT_TRUE(outcome.result.empty());
    // Nothing holds the dropped object but the test.
    EXPECT_EQ(opened.use_count(), 1);
}

TEST(MethodInvoker, AnInvokerWithoutATargetObjectFailsWithoutCalling)
{
    // An empty function table is enough, because the invoker is called directly and no lookup
    // takes place.
    ipc_rpc::impl::object_function_table_root root;
    auto connection = std::make_shared<fake_connection>(root);
    // The context takes the connection through the base interface, so a pointer of that type is
    // kept alive beside it.
    std::shared_ptr<ipc_rpc::rpc_connection_client> owner = connection;
    const gds_ipc_interface::method_invoker invoker(&stream_channel_service::stream_close);
    // The null object pointer is the case under test; the empty parameter block suits
    // stream_close, which takes no arguments.
    ipc_rpc::rpc_call_context context(nullptr, std::span<const std::byte>{}, owner);
    try {
        (void)invoker(context);
        // Without this line an invoker that returned normally would let the test pass.
        ADD_FAILURE() << "no status thrown";
    } catch (const ipc_rpc::status& thrown) {
        // The failure is a thrown status, which the invoke helper would turn into the status of
        // the call.
        EXPECT_EQ(thrown.value, ipc_rpc::rpc_error::object_not_found);
    }
}

} // namespace
