// Wire form of the records of the four service interfaces: golden bytes for
// each record, exact round trips, and refusal of every block that ends early
// or announces more than follows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "gds_ipc_interface/device_dyn_info.h"
#include "gds_ipc_interface/device_event_entry.h"
#include "gds_ipc_interface/device_genicam_url_info.h"
#include "gds_ipc_interface/device_info.h"
#include "gds_ipc_interface/device_service_info.h"
#include "gds_ipc_interface/interface_info.h"
#include "gds_ipc_interface/interface_service_info.h"
#include "gds_ipc_interface/stream_channel_pending_buffers_result.h"
#include "gds_ipc_interface/stream_channel_setup_info.h"
#include "gds_ipc_interface/stream_channel_shm_info.h"
#include "wire_bytes.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/value_codec.h"

namespace {

using namespace gds_ipc_interface;
using gds_ipc_interface_test::bytes;
using gds_ipc_interface_test::hex_bytes;
using gds_ipc_interface_test::to_hex;
using gds_ipc_interface_test::wire_bytes;

// Encodes one value into an empty block. The check is an EXPECT because a gtest ASSERT returns
// void and cannot stand in a function that returns a value; after a failed encode the caller still
// gets whatever the block holds, so later comparisons may fail too.
template <class T>
bytes encode(const T& value)
{
    bytes block;
    EXPECT_TRUE(ipc_rpc::encode_values(block, value));
    return block;
}

// One record kind: how to encode a sample, its golden bytes, and whether a
// block decodes as that kind (re-encoded exactly as it came in).
struct record_case {
    // Used as the suffix of the generated test name, so it has to be unique among the cases and
    // made of letters, digits or underscores.
    const char* name;
    // Both callables are type-erased, which lets cases for different record types share one vector
    // and one parameterized suite.
    std::function<bytes()> encode_sample;
    bytes golden;
    // Works without an equality operator on the records: a decoded record is judged by the bytes
    // it encodes back to.
    std::function<std::expected<bytes, std::error_code>(const bytes&)> decode_and_reencode;
};

// Binds T into the two callables. The sample is captured by value and encoded when the callable
// runs, so a failing EXPECT in encode is reported inside a test and not while the parameter list
// is being built.
template <class T>
record_case make_case(const char* name, T sample, bytes golden)
{
    return {name, [sample] { return encode(sample); }, std::move(golden),
            [](const bytes& block) -> std::expected<bytes, std::error_code> {
                auto decoded = ipc_rpc::decode_result<T>(block);
                // The codec's error is handed on unchanged because EveryShortenedBlockIsRefused
                // compares it with bad_return_value.
                if (!decoded)
                    return std::unexpected(decoded.error());
                return encode(*decoded);
            }};
}

// Gives neighbouring fields different values, so that two fields swapped on the wire change the
// bytes.
interface_info networked_interface()
{
    interface_info info{.id = "eth0", .display_name = "Net", .tl_type = "GEV"};
    info.mac_address = 0x0000'1122'3344'5566;
    info.ip_address = 0xC0A80001;
    info.subnet_mask = 0xFFFFFF00;
    info.gateway = 0xC0A800FE;
    info.address_count = 2;
    info.addresses[0] = 0x0A000001;
    info.addresses[1] = 0x0A000002;
    // Slot 49 lies far beyond address_count, which is 2. It shows that the whole address array
    // travels whatever the count says, and it marks the last slot for the clamping test.
    info.addresses[49] = 0xDEADBEEF;
    return info;
}

// Slots 0 and 1 are written out, slots 2 to 48 are the 47 * 4 zero bytes, and slot 49 closes the
// block. The numbers go out little-endian, so ip_address 0xC0A80001 appears as 01 00 a8 c0.
bytes networked_interface_golden()
{
    wire_bytes out;
    out.str("eth0").str("Net").str("GEV").u64(0x0000'1122'3344'5566).u32(0xC0A80001).u32(0xFFFFFF00)
        .u32(0xC0A800FE).u32(2).u32(0x0A000001).u32(0x0A000002).zeros(47 * 4).u32(0xDEADBEEF);
    return out;
}

// The info values have a different number in each byte, so a wrong byte order or a shifted field
// shows up in the hex text.
device_info full_device()
{
    return device_info{.id = "dev-1", .model_name = "Cam", .vendor_name = "Vend", .tl_type = "UVC",
                       .display_name = "Cam (1)", .serial_number = "SN9", .identity_7 = "1.2", .identity_8 = "user",
                       .identity_9 = "i9", .identity_10 = "i10", .status = 2, .access_mode = 3,
                       .info_a = 0x01020304, .info_b = 0x05060708, .info_c = 0x090A0B0C, .unused = 0,
                       .info_d = 0x1122334455667788};
}

// Ten length-prefixed strings, then six u32 and one u64. The field named unused still takes its
// four bytes; leaving it out would shift info_d.
bytes full_device_golden()
{
    return wire_bytes()
        .str("dev-1").str("Cam").str("Vend").str("UVC").str("Cam (1)").str("SN9").str("1.2").str("user")
        .str("i9").str("i10").u32(2).u32(3).u32(0x01020304).u32(0x05060708).u32(0x090A0B0C).u32(0)
        .u64(0x1122334455667788);
}

// The url text repeats other fields: the file name dev.xml, the register address 6F51AA54F2400000
// and the size 1A2B, both in hex. Keep them in step when changing one, and change url_entry_golden
// as well.
device_genicam_url_info url_entry()
{
    device_genicam_url_info info{.schema_version_major = 1, .schema_version_minor = 1, .file_version_major = 2,
                                 .file_version_minor = 3, .file_version_subminor = 4,
                                 .url = "local:dev.xml;6F51AA54F2400000;1A2B?SchemaVersion=1.1.0",
                                 .register_address = 0x6F51AA54F2400000, .file_size = 0x1A2B, .sha1 = {},
                                 .file_name = "dev.xml"};
    // Fills the digest with a0, a1 and so on up to b3, the sequence spelled out in the golden
    // bytes.
    for (std::size_t i = 0; i < info.sha1.bytes.size(); ++i)
        info.sha1.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return info;
}

// The digest is preceded by its own u32 count, 14000000, which is 20 in little-endian.
// AReceivedCountOtherThanTwentyIsNotWellFormed patches that count, so its offset depends on this
// layout.
bytes url_entry_golden()
{
    return wire_bytes()
        .u32(1).u32(1).u32(2).u32(3).u32(4).str("local:dev.xml;6F51AA54F2400000;1A2B?SchemaVersion=1.1.0")
        .u64(0x6F51AA54F2400000).u64(0x1A2B)
        .raw(hex_bytes("14000000 a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3"))
        .str("dev.xml");
}

// Each entry pairs a sample with bytes written by hand, and the three parameterized tests run over
// the whole list. Lists start with a u32 count, so an empty one is four zero bytes. The 224 zeros
// after an interface's strings are one u64, four u32 and fifty u32 addresses: 8 + 16 + 200. Fields
// not named in a sample keep their defaults, and the golden bytes pin those defaults too.
std::vector<record_case> record_cases()
{
    return {
        make_case("EmptyInterfaceList", std::vector<interface_info>{}, hex_bytes("00000000")),
        make_case("OneInterfaceWithZeroBlock",
                  std::vector<interface_info>{{.id = "a", .display_name = "b", .tl_type = "UVC"}},
                  wire_bytes().u32(1).str("a").str("b").str("UVC").zeros(224)),
        make_case("InterfaceNetworkBlockInFieldOrder", networked_interface(), networked_interface_golden()),
        make_case("EmptyDeviceInfo", device_info{}, wire_bytes().zeros(40).u32(0).u32(0).zeros(24)),
        make_case("FullDeviceInfo", full_device(), full_device_golden()),
        make_case("DeviceListOfOne", std::vector<device_info>{full_device()},
                  wire_bytes().u32(1).raw(full_device_golden())),
        make_case("EventEntry",
                  device_event_entry{.event_id = 0x9001, .value_1 = 7, .value_2 = 0xFFFFFFFFFFFFFFFF,
                                     .data = hex_bytes("de ad be ef")},
                  wire_bytes().u64(0x9001).u64(7).u64(0xFFFFFFFFFFFFFFFF).u32(4).raw(hex_bytes("deadbeef"))),
        make_case("InterfaceServiceInfo",
                  interface_service_info{.device_list_changed_notification_id = 3,
                                         .event_messages_notification_id = 511},
                  wire_bytes().u64(3).u64(511)),
        make_case("DeviceDynInfo", device_dyn_info{.reachability = 2}, hex_bytes("02000000")),
        make_case("UrlEntryWithSha1", url_entry(), url_entry_golden()),
        make_case("DeviceServiceInfoWithBlockName",
                  device_service_info{.device_lost_notification_id = 4, .event_messages_notification_id = 5,
                                      .device_user_id_supported = 0, .software_properties_block_name = "X"},
                  wire_bytes().u64(4).u64(5).u64(0).zeros(20).str("X")),
        make_case("ZeroStreamSetupInfo", stream_channel_setup_info{},
                  wire_bytes().u32(0).u32(0).u32(0).u32(0).u32(0).u64(0).u32(0)),
        make_case("StreamSetupInfoInFieldOrder",
                  stream_channel_setup_info{.setup_u32_1 = 1, .setup_u32_2 = 2, .setup_text_1 = "t1",
                                            .setup_u32_3 = 3, .setup_u32_4 = 4, .setup_u64 = 5,
                                            .setup_text_2 = "t2"},
                  wire_bytes().u32(1).u32(2).str("t1").u32(3).u32(4).u64(5).str("t2")),
        make_case("StreamShmInfo",
                  stream_channel_shm_info{.semaphore_name = "/s", .block_names = {"/b0", "/b1"}},
                  wire_bytes().str("/s").u32(2).str("/b0").str("/b1")),
        make_case("PendingBuffersNoneReady",
                  stream_channel_pending_buffers_result{.lost_count = 6, .dropped_count = 7},
                  wire_bytes().u64(6).u64(7).u64(0).u64(0)),
        make_case("PendingBuffersReady",
                  stream_channel_pending_buffers_result{.lost_count = 0, .dropped_count = 0, .buffer_ready = 1,
                                                        .buffer_id = 9},
                  wire_bytes().u64(0).u64(0).u64(1).u64(9)),
    };
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of record_case.
// Without it a failure would print the parameter as a raw byte dump.
void PrintTo(const record_case& row, std::ostream* os)
{
    *os << row.name;
}

class RecordWireTest : public ::testing::TestWithParam<record_case> {};

// Compares hex text instead of byte vectors so that a mismatch can be read directly in the failure
// message.
TEST_P(RecordWireTest, EncodesToGoldenBytes)
{
    EXPECT_EQ(to_hex(GetParam().encode_sample()), to_hex(GetParam().golden));
}

// Together with EncodesToGoldenBytes this covers both directions: a field the decoder dropped or
// misplaced would change the re-encoded bytes.
TEST_P(RecordWireTest, GoldenBytesDecodeToTheSameRecord)
{
    const auto reencoded = GetParam().decode_and_reencode(GetParam().golden);
    ASSERT_TRUE(reencoded.has_value()) << reencoded.error().message();
    EXPECT_EQ(to_hex(*reencoded), to_hex(GetParam().golden));
}

// Tries each length from 0 to one byte short of the golden block, so cuts fall inside integers,
// string lengths and string contents alike. The 32-byte pending-buffers record, for example, is
// tried at 0 to 31 bytes.
TEST_P(RecordWireTest, EveryShortenedBlockIsRefused)
{
    const bytes& golden = GetParam().golden;
    for (std::size_t size = 0; size < golden.size(); ++size) {
        const bytes shortened(golden.begin(), golden.begin() + static_cast<std::ptrdiff_t>(size));
        const auto decoded = GetParam().decode_and_reencode(shortened);
        // Must be fatal: reading error() below is undefined when the expected holds a value.
        ASSERT_FALSE(decoded.has_value()) << "decoded from the first " << size << " bytes";
        EXPECT_EQ(decoded.error(), ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_return_value));
    }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordWireTest, ::testing::ValuesIn(record_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Traces the totals by hand: 245 is a count of 4, strings of 5, 5 and 7 bytes and the 224-byte
// block; 72 is ten empty strings of 4 bytes, six u32 and one u64; 49 is three u64, 20 further
// bytes and a 5-byte string.
TEST(RecordWireSizes, MatchTheFixedLayouts)
{
    EXPECT_EQ(encode(std::vector<interface_info>{{.id = "a", .display_name = "b", .tl_type = "UVC"}}).size(), 245u);
    EXPECT_EQ(encode(device_info{}).size(), 72u);
    EXPECT_EQ(encode(interface_service_info{}).size(), 16u);
    EXPECT_EQ(encode(device_service_info{.software_properties_block_name = "X"}).size(), 49u);
    EXPECT_EQ(encode(stream_channel_pending_buffers_result{}).size(), 32u);
    EXPECT_EQ(encode(device_dyn_info{}).size(), 4u);
}

// Covers blocks whose inner counts lie, where the truncation test covers blocks that are merely
// cut. Each block here is well formed up to the announced count or length.
TEST(RecordWireCounts, ACountLargerThanTheFollowingBytesIsRefused)
{
    // Announces two interfaces, carries one.
    const bytes two_announced = wire_bytes().u32(2).str("a").str("b").str("UVC").zeros(224);
    EXPECT_FALSE(ipc_rpc::decode_result<std::vector<interface_info>>(two_announced).has_value());

    // A block-name count far past the block must not size anything.
    const bytes huge_count = wire_bytes().str("/s").u32(0xFFFFFFFF).str("/b0");
    EXPECT_FALSE(ipc_rpc::decode_result<stream_channel_shm_info>(huge_count).has_value());

    // A string whose length runs past the end.
    const bytes long_string = wire_bytes().u64(1).u64(2).u64(0).zeros(20).u32(100).raw("X");
    EXPECT_FALSE(ipc_rpc::decode_result<device_service_info>(long_string).has_value());

    // Event data announcing more bytes than follow.
    const bytes long_data = wire_bytes().u64(1).u64(2).u64(3).u32(5).raw("abcd");
    EXPECT_FALSE(ipc_rpc::decode_result<std::vector<device_event_entry>>(wire_bytes().u32(1).raw(long_data).build())
                     .has_value());
}

// Descending values from 255 to 236 make a reversed or shifted copy visible at both ends of the
// digest.
TEST(Sha1Digest, ConvertsFromAndToTheHasherDigestUnchanged)
{
    std::array<std::byte, 20> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::byte>(255 - i);
    const auto wire = sha1_digest::from(digest);
    EXPECT_TRUE(wire.well_formed());
    EXPECT_EQ(wire.bytes[0], 255);
    EXPECT_EQ(wire.bytes[19], 236);
    EXPECT_EQ(wire.as_bytes(), digest);
}

// The received count is kept as data and does not steer how many digest bytes are read. With 19 in
// place of 20 the record still decodes, file name included, and the mismatch surfaces through
// well_formed(), which a receiver has to ask.
TEST(Sha1Digest, AReceivedCountOtherThanTwentyIsNotWellFormed)
{
    bytes block = url_entry_golden();
    // The digest's count field follows the versions, the url and two u64.
    const std::size_t count_at = 20 + 4 + url_entry().url.size() + 16;
    // Guards the offset computed above, 20 + 4 + 55 + 16 = 95 for this url, so that a layout
    // change fails here and not by patching some other byte.
    ASSERT_EQ(block[count_at], std::byte{0x14});
    block[count_at] = std::byte{0x13};
    const auto decoded = ipc_rpc::decode_result<device_genicam_url_info>(block);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->sha1.well_formed());
}

// The count comes from the peer, so valid_addresses() has to bound it by the array. The last
// element being the marker from slot 49 shows that the clamped view reaches exactly the end of the
// array.
TEST(InterfaceInfoAddresses, AReceivedCountPastFiftyIsClamped)
{
    interface_info info = networked_interface();
    EXPECT_EQ(info.valid_addresses().size(), 2u);
    info.address_count = 0xFFFFFFFF;
    EXPECT_EQ(info.valid_addresses().size(), interface_info::k_max_addresses);
    EXPECT_EQ(info.valid_addresses().back(), 0xDEADBEEF);
}

} // namespace
