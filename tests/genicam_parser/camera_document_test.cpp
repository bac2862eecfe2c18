// A camera description of the usual shape, written for these tests and valid
// against the GenApi 1.1 schema, loaded over a memory-backed device.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_device_port.h"
#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

// Reads the file in binary mode, so the text reaches the parser byte for byte. A file that cannot
// be opened yields an empty string and no exception; SetUp turns that into a test failure.
std::string read_camera_description()
{
    const auto path = std::filesystem::path(BRUMO_GENICAM_TEST_DATA) / "camera_description.xml";
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Gives each test a freshly loaded document over a device whose registers already hold plausible
// values. A test may change registers or selectors freely, because the fixture is built anew for
// the next one.
class CameraDocument : public GenICamDocTest {
protected:
    void SetUp() override
    {
        GenICamDocTest::SetUp();
        // The emptiness check comes before parsing, so a missing data file is reported as such and
        // not as a parser failure.
        const auto text = read_camera_description();
        ASSERT_FALSE(text.empty());
        m_doc = create_genicam_doc(text, 0);
        ASSERT_NE(m_doc, nullptr);
        // Device registers are written with the most significant byte first: {0, 0, 2, 0x80} is 2
        // * 256 + 128 = 640, and {0, 0, 1, 0xE0} below is 256 + 224 = 480. A new seed value must
        // keep this byte order.
        m_device.put(0x1000, {0, 0, 2, 0x80}); // Width 640
        m_device.put(0x1004, {0, 0, 0, 8});    // width increment
        m_device.put(0x1008, {0, 0, 1, 0xE0}); // Height 480
        m_device.put(0x1010, {0x01, 0x08, 0x00, 0x01}); // Mono8
        m_device.put(0x2004, {0, 0, 0x03, 0xE8});       // exposure raw 1000
        m_device.put(0x5000, {0x01});                   // temperature ok
        // Only the register bytes are seeded so far; nodes reach them once the port is bound. The
        // lookup names the node type too, and the null check must precede the cast and the bind
        // call.
        auto* port = m_doc->find_node("Device", NodeType_t::Port);
        ASSERT_NE(port, nullptr);
        // Calls that return an error convert to true on failure, so ASSERT_FALSE here and
        // throughout these tests means that the call succeeded.
        ASSERT_FALSE(static_cast<IPort*>(port)->bind(&m_device, 0));
    }

    // Uses EXPECT and not ASSERT because a fatal assertion returns void, which a function
    // returning a reference cannot do. Callers must pass the name of an integer node that the
    // description contains.
    IInteger& integer(std::string_view name)
    {
        auto* node = find<IInteger>(name);
        EXPECT_NE(node, nullptr) << name;
        return *node;
    }

    // Tests use this both ways: put() plays the part of the hardware changing a register, and at()
    // shows which byte a node's write reached.
    counting_device_port m_device{0x10000};
};

TEST_F(CameraDocument, LoadsWithEveryLinkResolvedAndEveryFeatureReadable)
{
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty log.
    EXPECT_TRUE(g_logged.empty()) << g_logged.front().text;
    const auto info = m_doc->get_document_info();
    EXPECT_EQ(info.ModelName, "TestCam");
    EXPECT_EQ(info.MinorVersion, 2u);
    // Nodes behind ChunkPort answer port_not_bound until it has memory, which would fail the loop
    // below. Four zero bytes are enough here, since only readability is checked. The array lives
    // to the end of the test, as this bind does not ask for a copy.
    const std::array<std::byte, 4> chunk{};
    ASSERT_FALSE(static_cast<IPort*>(m_doc->find_node("ChunkPort", NodeType_t::Port))->bind_readonly(chunk, 0));
    const auto features = m_doc->get_root_features();
    EXPECT_EQ(features.size(), 16u);
    for (INode* feature : features) {
        SCOPED_TRACE(std::string(feature->name()));
        // Each type is read through its own interface; a command has no value, so its done state
        // is queried and nothing is executed. A feature of another type added to the description
        // lands in the default branch and fails until a case is written for it.
        switch (feature->node_type()) {
        case NodeType_t::Integer:
            EXPECT_TRUE(static_cast<IInteger*>(feature)->get_val(0).has_value());
            break;
        case NodeType_t::Float:
            EXPECT_TRUE(static_cast<IFloat*>(feature)->get_val(0).has_value());
            break;
        case NodeType_t::Enumeration:
            EXPECT_TRUE(static_cast<IEnumeration*>(feature)->get_selected_entry(0).has_value());
            break;
        case NodeType_t::String:
            EXPECT_TRUE(static_cast<IString*>(feature)->get_val(0).has_value());
            break;
        case NodeType_t::Command:
            EXPECT_TRUE(static_cast<ICommand*>(feature)->is_done(0).has_value());
            break;
        default:
            ADD_FAILURE() << "unexpected feature type";
        }
    }
    EXPECT_EQ(find_node("Width")->name_space(), NameSpace_t::Standard);
}

TEST_F(CameraDocument, ImageFormatBoundsFollowTheirLinks)
{
    auto& width = integer("Width");
    EXPECT_EQ(width.get_val(0), 640);
    EXPECT_EQ(width.max(0), 2048);
    EXPECT_EQ(width.inc(0), 8);
    // The limit of each of the two depends on the other's current value: with a width of 640 the
    // offset may go up to 1408.
    EXPECT_EQ(integer("OffsetX").max(0), 2048 - 640);
    // 642 lies within the range but is 80 * 8 + 2, so only the increment can be the reason for
    // refusal.
    EXPECT_EQ(width.set_val(642, 0), code(error::not_dividable_by_inc));

    record_changes_of({"Width", "OffsetX"});
    ASSERT_FALSE(integer("OffsetX").set_val(64, 0));
    // 0x100F is the last, least significant byte of the offset register, so 64 appears there
    // unchanged.
    EXPECT_EQ(m_device.at(0x100F), 64);
    EXPECT_EQ(width.max(0), 2048 - 64);
    EXPECT_NE(std::find(m_changes.begin(), m_changes.end(), "Width"), m_changes.end())
        << "a change of OffsetX reaches Width through its maximum";
    // 2048 is a multiple of 8 and was the maximum before the offset moved; now the limit is 1984,
    // so the range check refuses it.
    EXPECT_EQ(width.set_val(2048, 0), code(error::out_of_range));
    // Mono8 takes one byte per pixel, so the payload must follow the new width: 1024 * 480 =
    // 491520.
    ASSERT_FALSE(width.set_val(1024, 0));
    EXPECT_EQ(integer("PayloadSize").get_val(0), 1024 * 480);
}

TEST_F(CameraDocument, PixelFormatSelectsAvailableEntriesAndChangesThePayload)
{
    auto* format = find<IEnumeration>("PixelFormat");
    ASSERT_NE(format, nullptr);
    // The first dereference unwraps the result, the second arrow follows the entry pointer inside
    // it.
    EXPECT_EQ((*format->get_selected_entry(0))->name(), "Mono8");
    EXPECT_EQ(format->set_selected_entry(format->find_entry("BayerRG8"), 0), code(error::node_not_available));
    ASSERT_FALSE(format->set_selected_entry(format->find_entry("Mono12"), 0));
    EXPECT_EQ(m_device.at(0x1013), 0x05);
    // The size doubles from 307200 to 614400 because Mono12 takes two bytes per pixel here; the
    // width and height are untouched.
    EXPECT_EQ(integer("PayloadSize").get_val(0), 640 * 480 * 2);
}

// One raw unit stands for 10 us: the seeded raw 1000 reads as 10000.0, and writing 5000.0 stores
// 500, which is 0x01F4 and so fills the two low bytes with 0x01 and 0xF4. Writing 4.0 gives 0.4,
// which rounds to 0, below the raw minimum of 1.
TEST_F(CameraDocument, ExposureTimeConvertsTheRegisterValue)
{
    auto* exposure = find<IFloat>("ExposureTime");
    ASSERT_NE(exposure, nullptr);
    EXPECT_EQ(exposure->get_val(0), 10000.0);
    EXPECT_EQ(exposure->min(0), 10.0);
    EXPECT_EQ(exposure->max(0), 1000000.0);
    EXPECT_EQ(exposure->unit(), "us");
    ASSERT_FALSE(exposure->set_val(5000.0, 0));
    EXPECT_EQ(m_device.at(0x2006), 0x01);
    EXPECT_EQ(m_device.at(0x2007), 0xF4) << "500 raw units";
    EXPECT_EQ(exposure->get_val(0), 5000.0);
    EXPECT_EQ(exposure->set_val(4.0, 0), code(error::out_of_range)) << "0 raw units is below the raw minimum";
}

TEST_F(CameraDocument, AcquisitionStartIsDoneWhenTheDeviceClearsIt)
{
    auto* start = find<ICommand>("AcquisitionStart");
    ASSERT_NE(start, nullptr);
    ASSERT_FALSE(start->execute(0));
    EXPECT_EQ(m_device.at(0x2003), 1);
    // Comparing the result with false checks two things at once: that the query succeeded and that
    // the command is still running.
    EXPECT_EQ(start->is_done(0), false);
    // The register is cleared behind the node's back, without a write through the document. A
    // cached value would keep is_done at false for good.
    m_device.put(0x2003, {0});
    EXPECT_EQ(start->is_done(0), true) << "the register is never cached";
}

TEST_F(CameraDocument, SelectorsChooseTheRegisterOfTheirFeature)
{
    auto* trigger_selector = find<IEnumeration>("TriggerSelector");
    auto* trigger_mode = find<IEnumeration>("TriggerMode");
    // The selector's value is an index into registers four bytes apart: index 0 ends at 0x2013 and
    // index 1 at 0x2017. Checking both bytes shows that the write went to the selected register
    // only.
    ASSERT_FALSE(trigger_selector->set_selected_entry(trigger_selector->find_entry("LineStart"), 0));
    ASSERT_FALSE(trigger_mode->set_selected_entry(trigger_mode->find_entry("On"), 0));
    EXPECT_EQ(m_device.at(0x2017), 1) << "the register of index 1";
    EXPECT_EQ(m_device.at(0x2013), 0);
    ASSERT_EQ(trigger_selector->selected_nodes().size(), 1u);
    EXPECT_EQ(trigger_selector->selected_nodes()[0], static_cast<INode*>(trigger_mode));

    auto* gain_selector = find<IEnumeration>("GainSelector");
    auto* gain = find<IFloat>("Gain");
    // Written before the selector is touched, so it lands in the starting entry, which the read
    // under All further down shows to be All. Both gains are exact in binary, so they can be
    // compared without a tolerance.
    ASSERT_FALSE(gain->set_val(6.5, 0));
    ASSERT_FALSE(gain_selector->set_selected_entry(gain_selector->find_entry("Red"), 0));
    ASSERT_FALSE(gain->set_val(12.25, 0));
    EXPECT_EQ(gain->get_val(0), 12.25);
    ASSERT_FALSE(gain_selector->set_selected_entry(gain_selector->find_entry("All"), 0));
    EXPECT_EQ(gain->get_val(0), 6.5);
    EXPECT_EQ(gain->set_val(30.0, 0), code(error::out_of_range));
}

TEST_F(CameraDocument, UserIdAndStatusBits)
{
    auto* user_id = find<IString>("DeviceUserID");
    ASSERT_NE(user_id, nullptr);
    ASSERT_FALSE(user_id->set_val("line-3", 0));
    // The text is shorter than the 16 characters allowed and must come back without padding.
    EXPECT_EQ(user_id->get_val(0), "line-3");
    EXPECT_EQ(user_id->max_length(0), 16);

    EXPECT_EQ(integer("DeviceTemperatureOk").get_val(0), 1);
    EXPECT_EQ(integer("DeviceTemperatureOk").set_val(0, 0), code(error::access_denied));
    // Both status nodes share the byte at 0x5000. Turning the fan on sets bit 1 and must keep the
    // temperature bit seeded in SetUp, so 0x01 becomes 0x03; a write that replaced the whole byte
    // would lose it.
    ASSERT_FALSE(integer("DeviceFanOn").set_val(1, 0));
    EXPECT_EQ(m_device.at(0x5000), 0x03);
}

TEST_F(CameraDocument, ChunkDataIsReadThroughTheChunkPort)
{
    auto* chunk_port = static_cast<IPort*>(m_doc->find_node("ChunkPort", NodeType_t::Port));
    ASSERT_NE(chunk_port, nullptr);
    EXPECT_EQ(chunk_port->chunk_id(0), 0x1234);
    // Read on purpose before the bind, since an unbound port must give an error and not a zero.
    EXPECT_EQ(error_of(integer("ChunkFrameID").get_val(0)), code(error::port_not_bound));
    // Chunk bytes are read with the least significant byte first, unlike the device registers: 7 +
    // 1 * 256 = 263.
    const std::array<std::byte, 4> chunk{std::byte{7}, std::byte{1}, std::byte{0}, std::byte{0}};
    ASSERT_FALSE(chunk_port->bind_readonly(chunk, IPort::bind_copy_memory | IPort::bind_invalidate_dependents));
    EXPECT_EQ(integer("ChunkFrameID").get_val(0), 263);
}

} // namespace
