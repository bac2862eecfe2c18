/*
 * Checks the GenICam node map that a stream publishes, from the document text down to live
 * register values. The fixture asks the stream for its port URL, reads the document that the URL
 * describes, loads it and binds the document's port node to an adapter that forwards register
 * access to the same stream. The tests then change the stream through the harness and read the
 * effect back through nodes, so a match shows that document, register layout and stream state
 * agree. Binding has to come before any register-backed node is read.
 */
#include "gentl_producer/DataStreamImpl.h"

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_generator/schema_check.h"
#include "genicam_parser/iboolean.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/iport.h"
#include "genicam_parser/istring.h"
#include "stream_fixture.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using ds_support::stream_harness;

// The node map's port, served by the stream's own port.
class ds_stream_port final : public GenICam::IDevicePort {
public:
    // Keeps only a reference, so the stream must outlive this port.
    explicit ds_stream_port(DataStreamImpl& stream) : m_stream(stream) {}

    // Passes on whatever size the stream's port leaves in its in-out argument, not the length
    // asked for. A refused read becomes a plain io_error; the GenTL code and message are dropped
    // here.
    GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                        std::uint32_t) override
    {
        std::size_t size = length;
        if (!m_stream.read_port(address, buffer, &size).ok())
            return std::unexpected(std::make_error_code(std::errc::io_error));
        return size;
    }

    // An empty error_code means success; a refused write is reported as io_error, whatever the
    // stream's own code was.
    std::error_code write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t) override
    {
        std::size_t size = length;
        if (!m_stream.write_port(address, data, &size).ok())
            return std::make_error_code(std::errc::io_error);
        return {};
    }

private:
    DataStreamImpl& m_stream;
};

// Reads the stream's document through its port and loads it, bound to the
// stream, into our node map; registers without Cachable are read live.
class StreamNodeMap : public ::testing::Test {
protected:
    // Gets the URL in two calls, the first with a null buffer to learn the size. ASSERT is used
    // throughout because each step needs the result of the one before it.
    void SetUp() override
    {
        std::size_t size = 0;
        ASSERT_TRUE(h.stream->get_port_url(nullptr, &size).ok());
        std::vector<char> urls(size);
        ASSERT_TRUE(h.stream->get_port_url(urls.data(), &size).ok());
        const std::string url(urls.data());
        ASSERT_EQ(url.rfind("local:StreamPort", 0), 0u) << url;
        // The marker is ten characters long, so length_at is the first hex digit after it, and the
        // number ends at the '?'. For ";F0000000;1A2B?" the part cut out is 1A2B, which gives 6699
        // bytes.
        const auto length_at = url.find(";F0000000;") + 10;
        const auto length = std::stoull(url.substr(length_at, url.find('?') - length_at), nullptr, 16);
        // Asks for one byte more than the URL announces but keeps just `length` characters, so
        // nothing behind the document reaches the schema check or the parser.
        std::vector<char> document(length + 1);
        std::size_t read_size = document.size();
        ASSERT_TRUE(h.stream->read_port(VirtualPortImpl::k_document_address, document.data(), &read_size).ok());
        text.assign(document.data(), length);
        doc = GenICam::create_genicam_doc(text, 0x100);
        ASSERT_NE(doc, nullptr);
        auto* port = doc->find_node("StreamPort", GenICam::NodeType_t::Port);
        ASSERT_NE(port, nullptr);
        // bind answers an error that converts to true on failure, hence ASSERT_FALSE.
        ASSERT_FALSE(static_cast<GenICam::IPort*>(port)->bind(&device_port, 0));
    }

    // The caller must pass the NodeType_t that belongs to I: the static_cast does no check at run
    // time.
    template <class I>
    I& node(std::string_view name, GenICam::NodeType_t type)
    {
        auto* found = doc->find_node(name, type);
        EXPECT_NE(found, nullptr) << name;
        return *static_cast<I*>(found);
    }

    // A read that fails is recorded as a test failure and then counts as false.
    bool grabbing()
    {
        auto value = node<GenICam::IBoolean>("StreamIsGrabbing", GenICam::NodeType_t::Boolean).get_val(0);
        EXPECT_TRUE(value.has_value());
        return value.value_or(false);
    }

    // Falls back to -1 after a failed read, a value no test here expects.
    std::int64_t integer(std::string_view name)
    {
        auto value = node<GenICam::IInteger>(name, GenICam::NodeType_t::Integer).get_val(0);
        EXPECT_TRUE(value.has_value()) << name;
        return value.value_or(-1);
    }

    std::vector<std::string> entries(std::string_view name)
    {
        std::vector<std::string> names;
        for (auto* entry : node<GenICam::IEnumeration>(name, GenICam::NodeType_t::Enumeration).entries())
            names.emplace_back(entry->name());
        return names;
    }

    stream_harness h;
    // Built from h.stream, so it must stay below h. Members are destroyed in reverse order, so doc
    // goes first, while the port it is bound to still exists.
    ds_stream_port device_port{*h.stream};
    std::string text;
    std::unique_ptr<GenICam::IGenICamDoc> doc;
};

TEST_F(StreamNodeMap, IsSchemaValidAndItsIdentityNamesTheStream)
{
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    const auto identity = h.stream->get_document_identity();
    EXPECT_EQ(identity.vendor_name, "Test Vendor");
    EXPECT_EQ(identity.model_name, "Stream0");
    EXPECT_EQ(identity.display_name, "Stream0");
    auto id = node<GenICam::IString>("StreamID", GenICam::NodeType_t::String).get_val(0);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "Stream0");
    EXPECT_EQ(integer("StreamAnnounceBufferMinimum"), 5);
    EXPECT_EQ(integer("StreamBufferAlignment"), 16);
    EXPECT_EQ(integer("PayloadSize"), 4096);
    EXPECT_EQ(integer("StreamPacketLossFrameCount"), 0);
}

TEST_F(StreamNodeMap, TheEnumerationsOfferOneFixedEntry)
{
    EXPECT_EQ(entries("StreamBufferHandlingMode"), std::vector<std::string>{"OldestFirst"});
    EXPECT_EQ(entries("StreamType"), std::vector<std::string>{"Custom"});
    auto& mode = node<GenICam::IEnumeration>("StreamBufferHandlingMode", GenICam::NodeType_t::Enumeration);
    EXPECT_EQ(mode.access_mode(), GenICam::Access_t::RO);
    auto selected = mode.get_selected_entry(0);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ((*selected)->name(), "OldestFirst");
    // Selecting the entry that is already selected must fail as well, because the node is
    // read-only.
    EXPECT_TRUE(mode.set_selected_entry(*selected, 0));
}

TEST_F(StreamNodeMap, GrabbingFollowsStartStopAndAFailedStart)
{
    const auto buffers = h.announce_many(5);
    EXPECT_FALSE(grabbing());
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    EXPECT_TRUE(grabbing());
    ASSERT_TRUE(h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT).ok());
    EXPECT_FALSE(grabbing());
    // This start fails after a complete run, so a flag left over from the earlier acquisition
    // would show up here.
    h.stream->start_failure = {GC_ERR_IO, "camera gone"};
    ASSERT_EQ(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).code, GC_ERR_IO);
    EXPECT_FALSE(grabbing());
}

TEST_F(StreamNodeMap, CountersReadTheLiveStream)
{
    const auto buffers = h.announce_many(5);
    for (auto buffer : buffers)
        h.queue(buffer);
    EXPECT_EQ(integer("StreamAnnouncedBufferCount"), 5);
    EXPECT_EQ(integer("StreamInputBufferCount"), 5);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    ASSERT_TRUE(h.stream->deliver_one());
    ASSERT_TRUE(h.stream->deliver_one());
    EXPECT_EQ(integer("StreamDeliveredFrameCount"), 2);
    EXPECT_EQ(integer("StreamOutputBufferCount"), 2);
    EXPECT_EQ(integer("StreamStartedFrameCount"), 2);
    // Two of the five buffers are filled and three still wait for input. Discarding them leaves
    // the next frame without a buffer, which is what makes it count as lost.
    ASSERT_TRUE(h.stream->flush_queue(ACQ_QUEUE_ALL_DISCARD).ok());
    ASSERT_FALSE(h.stream->deliver_one());
    EXPECT_EQ(integer("StreamLostFrameCount"), 1);
    ASSERT_TRUE(h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT).ok());
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    EXPECT_EQ(integer("StreamDeliveredFrameCount"), 0);
    EXPECT_EQ(integer("StreamLostFrameCount"), 0);
    // The new start clears the delivered and lost counts, but the started count carries on from
    // the two frames of the first run.
    EXPECT_EQ(integer("StreamStartedFrameCount"), 2);
}

} // namespace
