// The typed calls of the producer's end, against a scripted connection: each
// sends its method name and its arguments encoded in order to the handle's
// object, and decodes exactly the answer shape of its method; short or
// malformed answers and dead handles give the RPC errors.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "gds_ipc_interface/client/device_service_calls.h"
#include "gds_ipc_interface/client/interface_service_calls.h"
#include "gds_ipc_interface/client/stream_channel_service_calls.h"
#include "gds_ipc_interface/client/system_service_calls.h"
#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_error.h"
#include "wire_bytes.h"

namespace {

using namespace gds_ipc_interface_test;
namespace sys = gds_ipc_interface::system_calls;
namespace ifc = gds_ipc_interface::interface_calls;
namespace dev = gds_ipc_interface::device_calls;
namespace chn = gds_ipc_interface::stream_channel_calls;
using handle = ipc_rpc::client_object_handle;

// Takes a plain int, so a test can pass either a name from rpc_error or the bare number. Comparing
// the two, as in bad_parameter against rpc(20), also pins the numeric value of the name.
std::error_code rpc(int value)
{
    return ipc_rpc::make_error_code(value);
}

// Answers every call with the scripted reply (or error) and records it.
class scripted_connection final : public ipc_rpc::rpc_connection_client {
public:
    // Owns copies of the name and the parameters, because call() receives them only as views that
    // need not outlive the call.
    struct sent_call {
        std::uint64_t object_id = 0;
        std::string method;
        bytes parameters;
        ipc_rpc::rpc_flags flags = ipc_rpc::rpc_flags::none;
    };

    // Registration is refused outright: the rows only send calls to an object, so a call that
    // tried to register something would get this error.
    std::expected<std::uint64_t, std::error_code> register_object(std::string_view, std::shared_ptr<void>,
                                                                  std::weak_ptr<void>) override
    {
        return std::unexpected(rpc(ipc_rpc::rpc_error::null_registration));
    }
    // Closing succeeds and is not recorded, so a handle closed before the test reads calls() does
    // not change the expected count of one.
    std::error_code close_handle(ipc_rpc::object_handle, ipc_rpc::rpc_flags) override { return {}; }
    // Stands in for the transport. The call is recorded before the outcome is chosen, so a call
    // that is made to fail still shows up in calls().
    std::error_code call(ipc_rpc::object_handle object_id, std::string_view method,
                         std::span<const std::byte> parameters, ipc_rpc::rpc_flags flags,
                         std::vector<std::byte>& result) override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({object_id, std::string(method), bytes(parameters.begin(), parameters.end()), flags});
        // An error set by fail() wins over any scripted reply, and result is then left as the
        // caller passed it.
        if (m_error)
            return m_error;
        // Copied, not moved, so one answer() serves any number of calls.
        // ShortAnswersOfEachShapeAreRpc21 relies on this when it sends four calls against the same
        // three bytes.
        result = m_reply;
        return {};
    }
    // No notification ids are handed out. The rows about notification ids only decode a number
    // from the reply and do not allocate one.
    std::optional<std::uint64_t> allocate_notification_id() override { return std::nullopt; }
    void release_notification_id(std::uint64_t) override {}
    bool send_notification(std::uint64_t) override { return false; }

    // Clears an earlier fail() as well, since a leftover error would hide the new reply. Recorded
    // calls are kept, so tests that count calls make just one before they look.
    void answer(bytes reply)
    {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
        m_error = {};
    }
    // Holds for every later call until answer() or another fail(). The reply is kept but not
    // delivered meanwhile.
    void fail(std::error_code ec)
    {
        std::lock_guard lock(m_mutex);
        m_error = ec;
    }
    // Returns a copy made under the lock, so the test can inspect it without holding the lock and
    // later calls do not alter it.
    std::vector<sent_call> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;   // guards the fields below
    bytes m_reply;
    std::error_code m_error;
    std::vector<sent_call> m_calls;
};

// One typed call: what it must send, and a check of what it makes of a
// well-formed answer.
struct call_case {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // characters GoogleTest accepts in names.
    const char* name;
    std::function<bool(const handle&)> call_and_check;   // true when the answer was decoded as expected
    const char* method;
    // The exact encoding in argument order, compared byte for byte. A change in argument width or
    // order therefore fails the row even when the answer still decodes.
    bytes parameters;
    // Must be the shortest complete answer with no spare bytes at the end: ClientShortAnswerTest
    // cuts it to every smaller length and expects each one to be refused.
    bytes answer;
    // Besides being compared with the flags sent, one_way takes the row out of the
    // shortened-answer tests.
    ipc_rpc::rpc_flags flags = ipc_rpc::rpc_flags::none;
};

// GoogleTest finds this by argument lookup. Without it, a failure would print the raw bytes of the
// row instead of its name.
void PrintTo(const call_case& row, std::ostream* os)
{
    *os << row.name;
}

// Three bytes long, which is why the read rows that return it ask for 3 and the write rows using
// it expect 3 as the count written. It is defined ahead of the suites below, whose rows copy it.
const bytes k_data = hex_bytes("0a0b0c");

// One row for each typed call, grouped by system, interface, device and stream channel. Some
// names, such as genicam_read_mem, are used by several services and need a row in each, because
// each has its own client function. A new call added here is also covered by the dead-handle test
// and, unless it is one-way, by the shortened-answer test.
std::vector<call_case> call_cases()
{
    using gds_ipc_interface::device_event_entry;
    // Values are chosen so that a misread field shows. In UrlInfoList the digest count is
    // 14000000, little-endian for 20, and the digest bytes run from 00 to 13, so bytes[19] is 0x13
    // only if the digest starts in the right place. In ReadDouble, 0xBFE0000000000000 is the IEEE
    // 754 pattern of -0.5. An error in the answer surfaces in two ways: ReadString expects it as
    // the failure itself, while SendForceIp, FirmwareUpload, SetDeviceUserId and StreamClose
    // expect its number as a successful value.
    return {
        {"EnumInterfaces", [](const handle& h) { return sys::enum_interfaces(h).value().at(0).tl_type == "UVC"; },
         "enum_interfaces", {}, wire_bytes().u32(1).str("i").str("d").str("UVC").zeros(224)},
        {"OpenInterface", [](const handle& h) { return sys::open_interface(h, "V4L2 Adapter 0").value().object_id() == 9; },
         "open_interface", wire_bytes().str("V4L2 Adapter 0"), wire_bytes().success().u64(9)},
        {"InterfaceListNotificationId", [](const handle& h) { return sys::get_interface_list_notification_id(h).value() == 511; },
         "get_interface_list_notification_id", {}, wire_bytes().u64(511)},
        {"SystemDocument", [](const handle& h) { return sys::genicam_document(h).value() == "<x/>"; },
         "genicam_document", {}, wire_bytes().str("<x/>")},
        {"SystemReadMem", [](const handle& h) { return sys::genicam_read_mem(h, 1, 3, 0, 0).value() == k_data; },
         "genicam_read_mem", wire_bytes().u64(1).u64(3).u32(0).u64(0), wire_bytes().success().blob(k_data)},
        {"SystemWriteMem", [](const handle& h) { return sys::genicam_write_mem(h, 2, k_data, 5, 6).value() == 3; },
         "genicam_write_mem", wire_bytes().u64(2).blob(k_data).u32(5).u64(6), wire_bytes().success().u64(3)},
        {"ReadInt64", [](const handle& h) { return sys::property_store_read_int64(h, "k").value() == -2; },
         "property_store_read_int64", wire_bytes().str("k"), wire_bytes().success().i64(-2)},
        {"ReadString", [](const handle& h) { return sys::property_store_read_string(h, "k").error() == std::make_error_code(std::errc::invalid_argument); },
         "property_store_read_string", wire_bytes().str("k"), wire_bytes().error(22, 2)},
        {"ReadDouble", [](const handle& h) { return sys::property_store_read_double(h, "k").value() == -0.5; },
         "property_store_read_double", wire_bytes().str("k"), wire_bytes().success().u64(0xBFE0000000000000)},
        {"HasEntry", [](const handle& h) { return sys::property_store_has_entry(h, "k").value() == false; },
         "property_store_has_entry", wire_bytes().str("k"), hex_bytes("00")},

        {"EnumDevices", [](const handle& h) { return ifc::enum_devices(h).value().empty(); }, "enum_devices", {},
         wire_bytes().u32(0)},
        {"OpenDevice", [](const handle& h) { return ifc::open_device(h, "d", 2).value().object_id() == 4; },
         "open_device", wire_bytes().str("d").u32(2), wire_bytes().success().u64(4)},
        {"SendForceIp", [](const handle& h) { return ifc::send_force_ip(h, 1, 2, 3, 4).value() == 95; },
         "send_force_ip", wire_bytes().u64(1).u32(2).u32(3).u32(4), wire_bytes().error(95, 2)},
        {"SendActionCmd", [](const handle& h) { return !ifc::send_action_cmd(h, 1, 2, 3, true, -4, 5, 6); },
         "send_action_cmd", wire_bytes().u32(1).u32(2).u32(3).u8(1).i64(-4).u32(5).u32(6), wire_bytes().success()},
        {"DeviceDynInfo", [](const handle& h) { return ifc::get_device_dyn_info(h, "d").value().reachability == 1; },
         "get_device_dyn_info", wire_bytes().str("d"), wire_bytes().success().u32(1)},
        {"InterfaceEvents", [](const handle& h) { return ifc::get_event_messages(h).value().at(0).data == k_data; },
         "get_event_messages", {}, wire_bytes().u32(1).u64(1).u64(2).u64(3).blob(k_data)},
        {"InterfaceServiceInfo", [](const handle& h) { return ifc::get_interface_service_info(h).value().event_messages_notification_id == 8; },
         "get_interface_service_info", {}, wire_bytes().u64(7).u64(8)},
        {"InterfaceDocument", [](const handle& h) { return ifc::genicam_document(h).value().empty(); },
         "genicam_document", {}, wire_bytes().u32(0)},
        {"InterfaceReadMem", [](const handle& h) { return ifc::genicam_read_mem(h, 1, 0, 0, 0).value().empty(); },
         "genicam_read_mem", wire_bytes().u64(1).u64(0).u32(0).u64(0), wire_bytes().success().u32(0)},
        {"InterfaceWriteMem", [](const handle& h) { return ifc::genicam_write_mem(h, 1, k_data, 0, 0).value() == 3; },
         "genicam_write_mem", wire_bytes().u64(1).blob(k_data).u32(0).u64(0), wire_bytes().success().u64(3)},
        {"ExecuteDeviceFunction", [](const handle& h) { return !ifc::execute_device_function(h, "d", "f"); },
         "execute_device_function", wire_bytes().str("d").str("f"), wire_bytes().success()},
        {"FirmwareUpload", [](const handle& h) { return ifc::firmware_package_upload(h, "d", k_data, "n", 9).value() == 95; },
         "firmware_package_upload", wire_bytes().str("d").blob(k_data).str("n").u32(9), wire_bytes().error(95, 2)},
        {"FirmwareUploadState", [](const handle& h) { return ifc::firmware_package_upload_state(h, "d").value() == "ok"; },
         "firmware_package_upload_state", wire_bytes().str("d"), wire_bytes().success().str("ok")},

        {"UrlInfoList", [](const handle& h) { return dev::get_url_info_list(h).value().at(0).sha1.bytes[19] == 0x13; },
         "get_url_info_list", {},
         wire_bytes().success().u32(1).zeros(20).str("u").u64(1).u64(2)
             .raw(hex_bytes("14000000 000102030405060708090a0b0c0d0e0f10111213")).str("f")},
        {"DeviceServiceInfo", [](const handle& h) { return dev::get_device_service_info(h).value().software_properties_block_name == "X"; },
         "get_device_service_info", {}, wire_bytes().u64(1).u64(2).u64(0).zeros(20).str("X")},
        {"OriginalGenicam", [](const handle& h) { return dev::get_remote_device_original_genicam(h, 0).value() == k_data; },
         "get_remote_device_original_genicam", wire_bytes().u64(0), wire_bytes().success().blob(k_data)},
        {"ReadMem", [](const handle& h) { return dev::read_mem(h, 4, 3, 0, 3000).value() == k_data; },
         "read_mem", wire_bytes().u64(4).u64(3).u32(0).u64(3000), wire_bytes().success().blob(k_data)},
        {"WriteMem", [](const handle& h) { return dev::write_mem(h, 4, k_data, 0, 3000).value() == 3; },
         "write_mem", wire_bytes().u64(4).blob(k_data).u32(0).u64(3000), wire_bytes().success().u64(3)},
        {"ReadReg", [](const handle& h) { return dev::read_reg(h, 4, 1, 2).value() == 0xCAFE; },
         "read_reg", wire_bytes().u64(4).u32(1).u64(2), wire_bytes().success().u32(0xCAFE)},
        {"WriteReg", [](const handle& h) { return !dev::write_reg(h, 4, 5, 1, 2); },
         "write_reg", wire_bytes().u64(4).u32(5).u32(1).u64(2), wire_bytes().success()},
        {"AcquireStreamChannel", [](const handle& h) { return dev::acquire_stream_channel(h).value().object_id() == 12; },
         "acquire_stream_channel", {}, wire_bytes().success().u64(12)},
        {"StreamSetupInfo", [](const handle& h) { return dev::get_stream_channel_setup_info(h, 3).value().setup_text_2 == "b"; },
         "get_stream_channel_setup_info", wire_bytes().u32(3),
         wire_bytes().u32(1).u32(2).str("a").u32(3).u32(4).u64(5).str("b")},
        {"DeviceEvents", [](const handle& h) { return dev::get_event_messages(h).value().size() == 2; },
         "get_event_messages", {}, wire_bytes().u32(2).u64(1).u64(0).u64(0).u32(0).u64(2).u64(0).u64(0).u32(0)},
        {"DeviceDocument", [](const handle& h) { return dev::genicam_document(h).value() == "d"; },
         "genicam_document", {}, wire_bytes().str("d")},
        {"DeviceGenicamReadMem", [](const handle& h) { return dev::genicam_read_mem(h, 4, 3, 0, 0).value() == k_data; },
         "genicam_read_mem", wire_bytes().u64(4).u64(3).u32(0).u64(0), wire_bytes().success().blob(k_data)},
        {"DeviceGenicamWriteMem", [](const handle& h) { return dev::genicam_write_mem(h, 4, k_data, 0, 0).value() == 3; },
         "genicam_write_mem", wire_bytes().u64(4).blob(k_data).u32(0).u64(0), wire_bytes().success().u64(3)},
        {"GetDeviceUserId", [](const handle& h) { return dev::get_device_user_id(h).value() == "cam"; },
         "get_DeviceUserID", {}, wire_bytes().success().str("cam")},
        {"SetDeviceUserId", [](const handle& h) { return dev::set_device_user_id(h, "cam").value() == 95; },
         "set_DeviceUserID", wire_bytes().str("cam"), wire_bytes().error(95, 2)},
        {"SendResendCmdIsOneWay", [](const handle& h) { return !dev::send_resend_cmd(h, 1, 2, 3, 4, false); },
         "send_resend_cmd", wire_bytes().u32(1).u64(2).u32(3).u32(4).u8(0), {}, ipc_rpc::rpc_flags::one_way},
        {"SendWriteAutoValuesIsOneWay", [](const handle& h) { return !dev::send_write_auto_values_cmd(h); },
         "send_write_auto_values_cmd", {}, {}, ipc_rpc::rpc_flags::one_way},

        {"StreamOpenInfo", [](const handle& h) { return chn::get_stream_open_info(h).value().block_names.size() == 1; },
         "get_stream_open_info", {}, wire_bytes().success().str("/s").u32(1).str("/b")},
        {"StreamClose", [](const handle& h) { return chn::stream_close(h).value() == 107; },
         "stream_close", {}, wire_bytes().error(107, 2)},
        {"QueueFreeBuffer", [](const handle& h) { return !chn::queue_free_buffer(h, 6); },
         "queue_free_buffer", wire_bytes().u64(6), wire_bytes().success()},
        {"PendingBuffers", [](const handle& h) { return chn::get_pending_buffers(h).value().buffer_id == 3; },
         "get_pending_buffers", {}, wire_bytes().success().u64(0).u64(0).u64(1).u64(3)},
    };
}

// A failed decode surfaces as a thrown bad_expected_access from value().
bool decodes(const call_case& row, const handle& target)
{
    // The wide catch also covers at(0) on a list that came back empty. Not every failure throws:
    // calls that return an error code make the row false directly, and ReadString yields false
    // because its error is then not invalid_argument.
    try {
        return row.call_and_check(target);
    } catch (const std::exception&) {
        return false;
    }
}

// GoogleTest builds a new fixture for each row and test, so the recorded calls and the scripted
// reply start empty and rows cannot affect each other.
class ClientCallTest : public ::testing::TestWithParam<call_case> {
protected:
    std::shared_ptr<scripted_connection> m_connection = std::make_shared<scripted_connection>();
};

// Checks both directions in one call: the decoded answer through the row's lambda, then what the
// connection recorded.
TEST_P(ClientCallTest, SendsItsMethodAndArgumentsAndDecodesTheAnswer)
{
    const auto& row = GetParam();
    m_connection->answer(row.answer);
    {
        // The id 77 occurs in no row, so finding it in the record shows that it came from the
        // handle. The block ends the handle's life before the record is read.
        const handle target(m_connection, 77);
        EXPECT_TRUE(decodes(row, target));
    }
    const auto calls = m_connection->calls();
    // Must be an ASSERT: with no recorded call, the calls[0] below would read past the end of the
    // vector.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].object_id, 77u);
    EXPECT_EQ(calls[0].method, row.method);
    // Compared as hex text so that a mismatch prints both encodings readably.
    EXPECT_EQ(to_hex(calls[0].parameters), to_hex(row.parameters));
    EXPECT_EQ(calls[0].flags, row.flags);
}

// A good answer is scripted first, so a failure to decode can only come from the connection being
// gone, not from the reply.
TEST_P(ClientCallTest, ADeadOrEmptyHandleAnswersNothing)
{
    const auto& row = GetParam();
    handle target(m_connection, 77);
    m_connection->answer(row.answer);
    std::weak_ptr<scripted_connection> watch = m_connection;
    // Drops the fixture's reference, the only owning one the test holds. The handle outlives the
    // connection from here on.
    m_connection.reset();
    // Proves that the handle does not keep the connection alive. If it did, the next check would
    // reach a living connection and test nothing about dead ones.
    EXPECT_TRUE(watch.expired());
    // Holds for the one-way rows too: having no answer to read does not let them report success
    // when nothing could be sent.
    EXPECT_FALSE(decodes(row, target));
    EXPECT_FALSE(decodes(row, handle{}));
}

INSTANTIATE_TEST_SUITE_P(AllMethods, ClientCallTest, ::testing::ValuesIn(call_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The methods with an answer to decode (one-way commands read none).
std::vector<call_case> answered_cases()
{
    auto rows = call_cases();
    // One-way rows have an empty answer, so the loop over shorter lengths would not run once and
    // their tests would pass without checking anything.
    std::erase_if(rows, [](const call_case& row) { return row.flags == ipc_rpc::rpc_flags::one_way; });
    return rows;
}

// A suite of its own, because an instantiation applies to every TEST_P of its fixture. Sharing
// ClientCallTest would run its tests again on the filtered rows and this one on the one-way rows.
class ClientShortAnswerTest : public ClientCallTest {};

TEST_P(ClientShortAnswerTest, EveryShortenedAnswerIsRefused)
{
    const auto& row = GetParam();
    const handle target(m_connection, 77);
    // Runs from no bytes to one byte less than the full answer. HasEntry, with a one-byte answer,
    // is tried only empty; EnumDevices, whose answer is a u32, is tried with 0 to 3 bytes.
    for (std::size_t size = 0; size < row.answer.size(); ++size) {
        m_connection->answer(bytes(row.answer.begin(), row.answer.begin() + static_cast<std::ptrdiff_t>(size)));
        // Which error each shape gives is checked by ClientAnswerTest.
        EXPECT_FALSE(decodes(row, target)) << size << " bytes decoded";
    }
}

INSTANTIATE_TEST_SUITE_P(AnsweredMethods, ClientShortAnswerTest, ::testing::ValuesIn(answered_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class ClientAnswerTest : public ::testing::Test {
protected:
    // Declared before m_target, whose initialiser uses it; members are initialised in the order of
    // declaration.
    std::shared_ptr<scripted_connection> m_connection = std::make_shared<scripted_connection>();
    handle m_target{m_connection, 5};
};

TEST_F(ClientAnswerTest, ShortAnswersOfEachShapeAreRpc21)
{
    // Three bytes are one short of the u32 count that opens an enum_interfaces answer. The other
    // three calls must find them too short as well, including write_reg, which returns a bare
    // error code.
    m_connection->answer(hex_bytes("000000"));
    EXPECT_EQ(sys::enum_interfaces(m_target).error(), rpc(21));
    EXPECT_EQ(sys::open_interface(m_target, "x").error(), rpc(21));
    EXPECT_EQ(dev::read_mem(m_target, 0, 1, 0, 0).error(), rpc(21));
    EXPECT_EQ(dev::write_reg(m_target, 0, 0, 0, 0), rpc(21));
    // The answer of property_store_has_entry is a single byte, so only an empty reply is too short
    // for it.
    m_connection->answer({});
    EXPECT_EQ(sys::property_store_has_entry(m_target, "x").error(), rpc(21));
    EXPECT_EQ(sys::create_service_instance(m_connection).error(), rpc(21));
}

// No reply is scripted, so a call that went on to decode after the failure would find an empty
// answer and could report 21. Getting 20 or 43 shows that the connection's error is passed on
// unchanged.
TEST_F(ClientAnswerTest, TheCallsOwnErrorIsTheResult)
{
    m_connection->fail(rpc(ipc_rpc::rpc_error::bad_parameter));
    EXPECT_EQ(chn::queue_free_buffer(m_target, 1), rpc(20));
    EXPECT_EQ(chn::get_pending_buffers(m_target).error(), rpc(20));
    EXPECT_EQ(dev::acquire_stream_channel(m_target).error(), rpc(20));
    // A one-way command has no answer, but a failure to send it is still reported to the caller.
    EXPECT_EQ(dev::send_write_auto_values_cmd(m_target), rpc(20));
    m_connection->fail(rpc(ipc_rpc::rpc_error::resource_exhausted));
    EXPECT_EQ(sys::create_service_instance(m_connection).error(), rpc(43));
}

TEST_F(ClientAnswerTest, ADigestCountOtherThanTwentyIsRpc21)
{
    // Only the count changes; twenty digest bytes follow each time. The wrong count itself must be
    // refused, since going by it would shift the fields after it: 19 would leave one digest byte
    // over and 21 would take one from the next string.
    for (std::uint32_t count : {0u, 19u, 21u}) {
        m_connection->answer(wire_bytes().success().u32(1).zeros(20).str("u").u64(1).u64(2).u32(count)
                                 .zeros(20).str("f"));
        EXPECT_EQ(dev::get_url_info_list(m_target).error(), rpc(21)) << "count " << count;
    }
}

// Zero is refused even though the answer has its full length. It is the id that
// create_service_instance is itself sent to, so no returned object may carry it.
TEST_F(ClientAnswerTest, AnObjectIdZeroIsRpc21)
{
    m_connection->answer(wire_bytes().success().u64(0));
    EXPECT_EQ(ifc::open_device(m_target, "d", 1).error(), rpc(21));
    // This answer is a bare id with no status in front, unlike that of open_device above, so the
    // zero check has to hold in both shapes.
    m_connection->answer(wire_bytes().u64(0));
    EXPECT_EQ(sys::create_service_instance(m_connection).error(), rpc(21));
}

TEST_F(ClientAnswerTest, CreateServiceInstanceCallsTheGlobalFunctionWithoutParameters)
{
    m_connection->answer(wire_bytes().u64(2));
    const auto system = sys::create_service_instance(m_connection);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(system->object_id(), 2u);
    const auto calls = m_connection->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The call goes out before any object exists on this side, so it is addressed to id 0 instead
    // of a handle's id.
    EXPECT_EQ(calls[0].object_id, 0u);
    EXPECT_EQ(calls[0].method, "create_service_instance");
    EXPECT_TRUE(calls[0].parameters.empty());
    // A null connection is reported as an error of its own, 42, and not dereferenced. The record
    // was copied earlier, so this call has no bearing on the count above.
    EXPECT_EQ(sys::create_service_instance(nullptr).error(), rpc(42));
}

} // namespace
