/*
 * Exercises a GenICam Port node and the value cache that register nodes share through it.
 * Documents are built from XML text, the port is bound to a byte array or to a counting fake
 * device, and accesses are made either on the port itself or through IntReg nodes that name it.
 * The first tests cover address ranges, binding rules, chunk ids and event payloads on the bare
 * port. The PortCache tests then compare device read and write counts with the values returned,
 * which shows whether an answer came from the cache. A last test changes the binding while other
 * threads read through it.
 */
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_device_port.h"
#include "genicam_doc_fixture.h"
#include "genicam_parser/impl/ieval.h"

namespace {

using namespace GenICam;

// These two addresses sit at the top of the positive 64-bit range and are answered by the port
// itself on a memory binding. Reading the first yields the size of the binding and the second
// yields zero, and both demand a length of exactly eight bytes in these tests.
constexpr std::int64_t k_size_address = 0x7ffffffffffffff0;
constexpr std::int64_t k_zero_address = 0x7fffffffffffffff;

class PortNode : public GenICamDocTest {
protected:
    IPort& load_port(std::string_view extra = {})
    {
        load("<Port Name=\"Device\"/>" + std::string(extra));
        auto* port = find<IPort>("Device");
        if (port == nullptr)
            ADD_FAILURE() << "no port";
        return *port;
    }

    // Each byte holds its own index, so the first byte of a read tells which offset the port
    // resolved the address to.
    std::array<std::byte, 16> m_memory = [] {
        std::array<std::byte, 16> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::byte>(i);
        return bytes;
    }();
};

struct memory_read_case {
    const char* name;
    std::int64_t address;
    std::size_t length;
    std::error_code error;
    std::uint8_t first_byte;
};

// A negative address counts back from the end of the 16 bound bytes: -4 resolves to 16 - 4 = 12,
// while -20 would land at -4 and is refused. The two wrapping rows guard the range check itself.
// For length_wraps_around, 8 + (2^64 - 5) wraps to 3 in 64 bits, which a plain "address + length
// <= 16" comparison would accept. In end_wraps_around the sum passes the largest signed 64-bit
// value by one.
const memory_read_case k_memory_reads[] = {
    {"start", 0, 4, {}, 0},
    {"whole_binding", 0, 16, {}, 0},
    {"last_four_bytes_from_the_end", -4, 4, {}, 12},
    {"whole_binding_from_the_end", -16, 16, {}, 0},
    {"before_the_start", -20, 4, make_error_code(error::index_out_of_range), 0},
    {"past_the_end", 13, 4, make_error_code(error::index_out_of_range), 0},
    {"length_beyond_size", 0, 17, make_error_code(error::index_out_of_range), 0},
    {"end_wraps_around", std::numeric_limits<std::int64_t>::max() - 2, 4,
     make_error_code(error::index_out_of_range), 0},
    {"lowest_address", std::numeric_limits<std::int64_t>::min(), 1, make_error_code(error::index_out_of_range), 0},
    {"length_wraps_around", 8, std::numeric_limits<std::size_t>::max() - 4,
     make_error_code(error::index_out_of_range), 0},
    {"size_address_needs_eight_bytes", k_size_address, 4, make_error_code(error::invalid_parameter), 0},
    {"zero_address_needs_eight_bytes", k_zero_address, 2, make_error_code(error::invalid_parameter), 0},
};

class MemoryRead : public PortNode, public ::testing::WithParamInterface<memory_read_case> {};

TEST_P(MemoryRead, AnswersInsideTheBindingOnly)
{
    const auto& c = GetParam();
    IPort& port = load_port();
    ASSERT_FALSE(port.bind(m_memory, 0));
    // Lengths above 16 get a one-byte buffer, since the huge length in the table could not be
    // allocated. That relies on the port refusing the access before it touches the buffer. The
    // fill value 0xEE differs from the first bytes expected, so a read that reports success
    // without copying is noticed.
    std::vector<std::uint8_t> buffer(c.length <= 16 ? c.length : 1, 0xEE);
    const auto result = port.read(c.address, buffer.data(), c.length, 0);
    EXPECT_EQ(error_of(result), c.error);
    if (!c.error) {
        EXPECT_EQ(result, c.length);
        EXPECT_EQ(buffer[0], c.first_byte);
    }
    std::vector<std::uint8_t> data(buffer.size(), 0x55);
    // The reserved addresses are left out because their expected error in the table describes a
    // read of the wrong length, not a write.
    if (c.address != k_size_address && c.address != k_zero_address) {
        EXPECT_EQ(port.write(c.address, data.data(), c.length, 0), c.error) << "writes check the same range";
    }
}

INSTANTIATE_TEST_SUITE_P(All, MemoryRead, ::testing::ValuesIn(k_memory_reads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortNode, ReservedAddressesAnswerSizeAndZero)
{
    IPort& port = load_port();
    ASSERT_FALSE(port.bind(m_memory, 0));
    // Starting from 99 shows that the first read really stores 16, and the 16 left behind does the
    // same for the zero read after it.
    std::uint64_t value = 99;
    EXPECT_EQ(port.read(k_size_address, &value, 8, 0), 8u);
    EXPECT_EQ(value, 16u);
    EXPECT_EQ(port.read(k_zero_address, &value, 8, 0), 8u);
    EXPECT_EQ(value, 0u);
}

// An empty span counts as a binding, so is_bound() turns true, yet an access still answers
// port_not_bound just as it does before the first bind. Code that tests is_bound() therefore can't
// conclude that a read will succeed.
TEST_F(PortNode, UnboundAndEmptyPortsRefuseEveryAccess)
{
    IPort& port = load_port();
    std::uint8_t byte = 0;
    EXPECT_FALSE(port.is_bound());
    EXPECT_EQ(error_of(port.read(0, &byte, 1, 0)), code(error::port_not_bound));
    EXPECT_EQ(port.write(0, &byte, 1, 0), code(error::port_not_bound));
    ASSERT_FALSE(port.bind(std::span<std::byte>{}, 0));
    EXPECT_TRUE(port.is_bound());
    EXPECT_EQ(error_of(port.read(0, &byte, 1, 0)), code(error::port_not_bound));
    port.unbind(0);
    EXPECT_FALSE(port.is_bound());
}

TEST_F(PortNode, ReadOnlyBindingRefusesWrites)
{
    IPort& port = load_port();
    ASSERT_FALSE(port.bind_readonly(m_memory, 0));
    std::uint8_t byte = 0x77;
    EXPECT_EQ(port.write(1, &byte, 1, 0), code(error::access_denied));
    EXPECT_EQ(port.read(1, &byte, 1, 0), 1u);
    EXPECT_EQ(byte, 1);
    ASSERT_FALSE(port.bind(m_memory, 0)) << "a writable binding replaces the read-only one";
    // The read above left 1 in this variable, which is also what m_memory[1] holds, so it needs a
    // new value for the write to be visible.
    byte = 0x77;
    EXPECT_FALSE(port.write(1, &byte, 1, 0));
    EXPECT_EQ(m_memory[1], std::byte{0x77}) << "a borrowed binding writes the caller's bytes";
}

// Memory may replace memory without an unbind, but changing between memory and a device needs
// unbind() first, and a bound device blocks every kind of bind tried here. The two directions log
// different messages.
TEST_F(PortNode, RebindingRules)
{
    IPort& port = load_port();
    counting_device_port device;
    std::array<std::byte, 4> other{std::byte{9}, std::byte{9}, std::byte{9}, std::byte{9}};

    ASSERT_FALSE(port.bind(m_memory, 0));
    EXPECT_FALSE(port.bind(other, 0)) << "memory replaces memory";
    std::uint8_t byte = 0;
    EXPECT_EQ(port.read(0, &byte, 1, 0), 1u);
    EXPECT_EQ(byte, 9);
    // Emptying the log makes the counts below cover just the refused binds of this test.
    g_logged.clear();
    EXPECT_EQ(port.bind(&device, 0), code(error::access_denied));
    EXPECT_EQ(times_logged("Port ('Device'). Failed binding port because port was already bound."), 1u);

    port.unbind(0);
    ASSERT_FALSE(port.bind(&device, 0));
    EXPECT_EQ(port.bind(&device, 0), code(error::access_denied));
    EXPECT_EQ(port.bind(m_memory, 0), code(error::access_denied));
    EXPECT_EQ(port.bind_readonly(m_memory, 0), code(error::access_denied));
    // The two refused memory binds produce this message. The refused second device bind just
    // before them does not, or the count would be three.
    EXPECT_EQ(times_logged("Port ('Device'). Failed to bind, because port is already bound to a device port."),
              2u);
    // The null pointer is reported as invalid_parameter although a device is still bound, so the
    // argument is checked ahead of the binding state. The cast is needed to pick the device
    // overload.
    EXPECT_EQ(port.bind(static_cast<IDevicePort*>(nullptr), 0), code(error::invalid_parameter));

    device.put(0x10, {0xAB});
    EXPECT_EQ(port.read(0x10, &byte, 1, 0x4321), 1u);
    EXPECT_EQ(byte, 0xAB);
    EXPECT_EQ(device.last_flags, 0x4321u) << "flags pass through unchanged";
}

// A port keeps its own copy of the bytes in two cases: when its XML sets CacheChunkData to Yes,
// even with bind flags of 0, or when the caller passes bind_copy_memory. The byte changed after
// binding must still read as 2 through both.
TEST_F(PortNode, CopiedBindingDoesNotSeeLaterChangesOfTheCallersBytes)
{
    load("<Port Name=\"Chunk\"><CacheChunkData>Yes</CacheChunkData></Port><Port Name=\"Copy\"/>");
    auto* chunk = find<IPort>("Chunk");
    auto* copy = find<IPort>("Copy");
    ASSERT_FALSE(chunk->bind(m_memory, 0));
    ASSERT_FALSE(copy->bind(m_memory, IPort::bind_copy_memory));
    m_memory[2] = std::byte{0xFF};
    std::uint8_t byte = 0;
    EXPECT_EQ(chunk->read(2, &byte, 1, 0), 1u);
    EXPECT_EQ(byte, 2);
    EXPECT_EQ(copy->read(2, &byte, 1, 0), 1u);
    EXPECT_EQ(byte, 2);
}

// The text of ChunkID is hexadecimal without a prefix, so "1A" gives 26. A pChunkID takes the
// value of the integer node it names, and a port with neither element answers not_implemented.
TEST_F(PortNode, ChunkIdIsAConstantALinkOrAbsent)
{
    load("<Port Name=\"Constant\"><ChunkID>1A</ChunkID></Port>"
         "<Port Name=\"Linked\"><pChunkID>Id</pChunkID></Port>"
         "<Integer Name=\"Id\"><Value>7</Value></Integer><Port Name=\"None\"/>");
    EXPECT_EQ(find<IPort>("Constant")->chunk_id(0), 0x1A);
    EXPECT_EQ(find<IPort>("Linked")->chunk_id(0), 7);
    EXPECT_EQ(error_of(find<IPort>("None")->chunk_id(0)), code(error::not_implemented));
}

// Lookup by name alone returns the earlier Integer when two nodes share a name. Passing the node
// type as well is what still reaches the port.
TEST_F(PortNode, PortStaysFindableByTypeWhenAnEarlierNodeTookItsName)
{
    load("<Integer Name=\"Device\"><Value>1</Value></Integer><Port Name=\"Device\"/>");
    EXPECT_EQ(m_doc->find_node("Device")->node_type(), NodeType_t::Integer);
    INode* port = m_doc->find_node("Device", NodeType_t::Port);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->node_type(), NodeType_t::Port);
}

// EventID is read as hexadecimal, so 9001 matches the delivered id 0x9001. The payload then acts
// as the port's memory: the register at offset 2 takes bytes 0x34 0x12 in little-endian order,
// giving 0x1234. The payload is read-only, so a write to the port is denied.
TEST_F(PortNode, EventPayloadBecomesReadableThroughThePortsRegisters)
{
    load("<Port Name=\"EventPort\"><EventID>9001</EventID></Port>"
         "<IntReg Name=\"EventValue\"><Address>2</Address><Length>2</Length><pPort>EventPort</pPort>"
         "<Endianess>LittleEndian</Endianess></IntReg>");
    record_changes_of({"EventValue"});
    const std::array<std::byte, 4> payload{std::byte{0}, std::byte{0}, std::byte{0x34}, std::byte{0x12}};
    // An id that no port carries returns false and must not notify anyone, which the single entry
    // in m_changes confirms later.
    EXPECT_FALSE(m_doc->deliver_event(0x9002, payload));
    ASSERT_TRUE(m_doc->deliver_event(0x9001, payload));
    EXPECT_EQ(find<IInteger>("EventValue")->get_val(0), 0x1234);
    EXPECT_EQ(m_changes, std::vector<std::string>{"EventValue"});
    std::uint8_t byte = 1;
    EXPECT_EQ(find<IPort>("EventPort")->write(0, &byte, 1, 0), code(error::access_denied));
}

// Register accesses of up to 8 bytes through the port's cache.
class PortCache : public PortNode {
protected:
    // The register layout is deliberate. Through covers 0x100 to 0x103, Neighbour covers 0x104 to
    // 0x107, and Wide overlaps both with the opposite byte order. The others sit apart so that
    // their cache entries don't interfere. The base SetUp() has to run before the document is
    // loaded.
    void SetUp() override
    {
        PortNode::SetUp();
        load("<Port Name=\"Device\"/>"
             "<IntReg Name=\"Through\"><Address>0x100</Address><Length>4</Length><pPort>Device</pPort>"
             "<Cachable>WriteThrough</Cachable></IntReg>"
             "<IntReg Name=\"Neighbour\"><Address>0x104</Address><Length>4</Length><pPort>Device</pPort></IntReg>"
             "<IntReg Name=\"Around\"><Address>0x200</Address><Length>4</Length><pPort>Device</pPort>"
             "<Cachable>WriteAround</Cachable></IntReg>"
             "<IntReg Name=\"Uncached\"><Address>0x300</Address><Length>4</Length><pPort>Device</pPort>"
             "<Cachable>NoCache</Cachable></IntReg>"
             "<IntReg Name=\"Wide\"><Address>0x100</Address><Length>8</Length><pPort>Device</pPort>"
             "<Endianess>LittleEndian</Endianess></IntReg>"
             "<IntReg Name=\"InvalidatedByThrough\"><Address>0x400</Address><Length>4</Length>"
             "<pPort>Device</pPort><pInvalidator>Through</pInvalidator></IntReg>");
        m_port = find<IPort>("Device");
        ASSERT_NE(m_port, nullptr);
        ASSERT_FALSE(m_port->bind(&m_device, 0));
    }

    IInteger& reg(std::string_view name) { return *find<IInteger>(name); }

    counting_device_port m_device;
    IPort* m_port = nullptr;
};

// After a write-through, neither the cache_only read nor the plain read may touch the device,
// hence zero reads. Only bypass_cache raises the count.
TEST_F(PortCache, WriteThroughIsReadBackFromTheCache)
{
    ASSERT_FALSE(reg("Through").set_val(0x11223344, 0));
    EXPECT_EQ(m_device.writes, 1u);
    EXPECT_EQ(reg("Through").get_val(op_flags::cache_only), 0x11223344);
    EXPECT_EQ(reg("Through").get_val(0), 0x11223344);
    EXPECT_EQ(m_device.reads, 0u);
    EXPECT_EQ(reg("Through").get_val(op_flags::bypass_cache), 0x11223344);
    EXPECT_EQ(m_device.reads, 1u) << "bypass reads the device";
}

TEST_F(PortCache, WriteAroundAndNoCacheLeaveNothingToReadFromTheCache)
{
    ASSERT_FALSE(reg("Around").set_val(5, 0));
    EXPECT_EQ(error_of(reg("Around").get_val(op_flags::cache_only)), code(error::no_cached_value));
    EXPECT_EQ(reg("Around").get_val(0), 5);
    EXPECT_EQ(reg("Around").get_val(0), 5);
    // A WriteAround write stores nothing in the cache, so the first plain read costs one device
    // read and the second costs none.
    EXPECT_EQ(m_device.reads, 1u) << "the first read fills the cache";

    ASSERT_FALSE(reg("Uncached").set_val(6, 0));
    EXPECT_EQ(reg("Uncached").get_val(0), 6);
    EXPECT_EQ(reg("Uncached").get_val(0), 6);
    // One read is left over from Around, and the two reads of Uncached add one each.
    EXPECT_EQ(m_device.reads, 3u) << "NoCache reads the device every time";
}

TEST_F(PortCache, CacheOnlyWriteUpdatesAnExistingEntryWithoutReachingTheDevice)
{
    // With no entry to update, a cache_only write fails instead of creating one. The plain read
    // that follows creates the entry, after which the same kind of write succeeds.
    EXPECT_EQ(reg("Through").set_val(1, op_flags::cache_only), code(error::no_cached_value));
    ASSERT_EQ(reg("Through").get_val(0), 0);
    ASSERT_FALSE(reg("Through").set_val(7, op_flags::cache_only));
    EXPECT_EQ(m_device.writes, 0u);
    EXPECT_EQ(reg("Through").get_val(0), 7);
    // Through is big-endian, so its lowest byte is at 0x103. A 7 there would mean the write had
    // reached the device.
    EXPECT_EQ(m_device.at(0x103), 0) << "the device keeps its value";
}

TEST_F(PortCache, InvalidatingOneRegisterKeepsItsNeighbourCached)
{
    m_device.put(0x100, {0, 0, 0, 1, 0, 0, 0, 2});
    ASSERT_EQ(reg("Through").get_val(0), 1);
    ASSERT_EQ(reg("Neighbour").get_val(0), 2);
    ASSERT_EQ(m_device.reads, 2u);
    // Invalidation works on the entry of one register, even though both registers belong to the
    // same port and adjoin each other.
    reg("Neighbour").get_eval()->invalidate();
    EXPECT_EQ(reg("Through").get_val(op_flags::cache_only), 1);
    EXPECT_EQ(error_of(reg("Neighbour").get_val(op_flags::cache_only)), code(error::no_cached_value));
}

TEST_F(PortCache, ReadLongerThanTheCachedEntryGoesToTheDevice)
{
    m_device.put(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(reg("Through").get_val(0), 0x01020304);
    EXPECT_EQ(error_of(reg("Wide").get_val(op_flags::cache_only)), code(error::no_cached_value))
        << "a 4-byte entry never answers an 8-byte read";
    // The same first bytes give 0x01020304 through the big-endian Through, while Wide is
    // little-endian and puts the byte at 0x107 on top. The two device reads are one of four bytes
    // and one of eight.
    EXPECT_EQ(reg("Wide").get_val(0), 0x0807060504030201);
    EXPECT_EQ(m_device.reads, 2u);
}

TEST_F(PortCache, WriteOfAnOverlappingRegisterDropsTheStaleEntry)
{
    ASSERT_EQ(reg("Wide").get_val(0), 0);
    ASSERT_FALSE(reg("Through").set_val(0x0A0B0C0D, 0));
    // The write puts 0A 0B 0C 0D at 0x100, which are the low four bytes of Wide in little-endian
    // order. A stale entry would still answer 0.
    EXPECT_EQ(reg("Wide").get_val(0), 0x0D0C0B0A) << "not the 8 bytes cached before the write";
}

TEST_F(PortCache, BypassingWriteDoesNotLeaveTheOldValueCached)
{
    ASSERT_FALSE(reg("Through").set_val(1, 0));
    // The cache holds 1 from the write before. A write that skips the cache must still drop or
    // replace that entry, or the plain read would return 1.
    ASSERT_FALSE(reg("Through").set_val(2, op_flags::bypass_cache));
    EXPECT_EQ(reg("Through").get_val(0), 2);
}

TEST_F(PortCache, InvalidatorAndBindFlagsDropCachedValues)
{
    ASSERT_FALSE(reg("InvalidatedByThrough").set_val(3, 0));
    ASSERT_FALSE(reg("Through").set_val(1, 0));
    EXPECT_EQ(error_of(reg("InvalidatedByThrough").get_val(op_flags::cache_only)), code(error::no_cached_value));

    ASSERT_FALSE(reg("Through").set_val(1, 0));
    // Recording starts after the write, so the one change expected below can come only from the
    // unbind and its bind_invalidate_dependents flag.
    record_changes_of({"Through"});
    m_port->unbind(IPort::bind_invalidate_cache | IPort::bind_invalidate_dependents);
    EXPECT_EQ(error_of(reg("Through").get_val(op_flags::cache_only)), code(error::no_cached_value));
    EXPECT_EQ(m_changes, std::vector<std::string>{"Through"});
}

TEST_F(PortCache, ShortDeviceReadIsAnError)
{
    // Two of the four requested bytes arrive. The read has to fail as a whole, because a cached
    // partial value would later be served as a good one.
    m_device.short_reads_to = 2;
    EXPECT_EQ(error_of(reg("Through").get_val(0)), code(error::generic_error));
    EXPECT_EQ(error_of(reg("Through").get_val(op_flags::cache_only)), code(error::no_cached_value))
        << "nothing half-read is cached";
}

} // namespace

namespace {

using namespace GenICam;

// Each read must come entirely from one binding. The bound arrays hold all zeros or all ones
// bytes, so the valid results are 0, 0x01010101 or port_not_bound, and a mix such as 0x00000101
// would show a read torn across a rebind.
TEST_F(PortNode, AccessesOnSeveralThreadsWhileTheBindingChanges)
{
    load("<Port Name=\"Device\"/>"
         "<IntReg Name=\"Cached\"><Address>0</Address><Length>4</Length><pPort>Device</pPort></IntReg>"
         "<IntReg Name=\"Uncached\"><Address>4</Address><Length>4</Length><pPort>Device</pPort>"
         "<Cachable>NoCache</Cachable></IntReg>");
    auto* port = find<IPort>("Device");
    auto* cached = find<IInteger>("Cached");
    auto* uncached = find<IInteger>("Uncached");
    ASSERT_NE(port, nullptr);
    std::array<std::byte, 8> first{};
    std::array<std::byte, 8> second{};
    second.fill(std::byte{1});
    std::atomic<bool> unexpected_result{false};
    {
        // The jthreads join when this block ends, also if an ASSERT returns early. The arrays and
        // the flag are declared outside it, so they outlive the readers that use them.
        std::vector<std::jthread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    for (IInteger* node : {cached, uncached}) {
                        const auto value = node->get_val(0);
                        if (!value ? value.error() != code(error::port_not_bound)
                                   : *value != 0 && *value != 0x01010101)
                            unexpected_result = true;
                    }
                    (void)port->is_bound();
                }
            });
        for (int i = 0; i < 300; ++i) {
            // Binds alternate between the two arrays without an unbind in between, except after
            // every third pass, when the port is briefly unbound. That makes both direct
            // replacement and the unbound state happen under the readers.
            ASSERT_FALSE(port->bind(i % 2 == 0 ? first : second, IPort::bind_invalidate_cache));
            if (i % 3 == 0)
                port->unbind(IPort::bind_invalidate_cache);
        }
    }
    EXPECT_FALSE(unexpected_result);
}

} // namespace
