/*
 * Each scripted level opens the next: a system makes interfaces, an interface makes devices, a
 * device makes streams, and a stored open_error makes that open fail instead. Systems and
 * interfaces log the timeout of each enumeration and hold only a weak pointer to the last child
 * they opened, while a device keeps its streams and remote port alive. The scripted answers are
 * read under a mutex, so a test can swap them while another thread enumerates. For the documents,
 * module_registers fetches the XML through the port's URL, parses it once, and turns node names
 * into addresses for reads and writes on that same port.
 */
#pragma once
// Small module objects over the producer's system, interface and device
// bases whose enumerating and opening hooks answer what a test scripts, and
// helpers that read a module document's registers by name through its port.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "gentl_producer/DeviceImpl.h"
#include "gentl_producer/InterfaceImpl.h"
#include "gentl_producer/SystemImpl.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/log_sink.h"

namespace scripted_modules {

using GenTL::Error;
using GenTL::Producer::DeviceInfo;
using GenTL::Producer::InterfaceInfo;

inline GenTL::Producer::TransportLayerInfo make_tl_info(std::string tl_type)
{
    return {"brm", "Maker", "Model", "1.2.3", std::move(tl_type), "My TL"};
}

inline DeviceInfo make_device_info(std::string id)
{
    DeviceInfo info;
    info.id = std::move(id);
    info.model = "Cam";
    info.vendor = "Vendor";
    info.tl_type = "BRM";
    info.tl_version_major = 1;
    info.tl_version_minor = 5;
    // Reads info.id because id itself was moved from above. An id of "7" gives "Cam 7" here and
    // "SN7" as the serial number.
    info.display_name = "Cam " + info.id;
    info.serial_number = "SN" + info.id;
    info.version = "v1";
    info.access_status = GenTL::DEVICE_ACCESS_STATUS_READWRITE;
    return info;
}

inline InterfaceInfo make_interface_info(std::string id, std::string tl_type = "BRM")
{
    InterfaceInfo info;
    info.id = std::move(id);
    info.display_name = "Interface " + info.id;
    info.tl_type = std::move(tl_type);
    return info;
}

// A stream that only knows its id and counts its shutdowns.
class scripted_stream final : public GenTL::Producer::IDataStream {
public:
    scripted_stream(GenTL::Producer::IDevice& parent, std::string id) : m_parent(parent), m_id(std::move(id)) {}

    // The buffer and acquisition calls all answer GC_ERR_NOT_IMPLEMENTED and leave their output
    // parameters untouched; only the id, the parent and the shutdown count work.
    Error announce_buffer(void*, std::size_t, void*, GenTL::BUFFER_HANDLE*) override { return none(); }
    Error alloc_and_announce_buffer(std::size_t, void*, GenTL::BUFFER_HANDLE*) override { return none(); }
    Error flush_queue(GenTL::ACQ_QUEUE_TYPE) override { return none(); }
    Error start_acquisition(GenTL::ACQ_START_FLAGS, std::uint64_t) override { return none(); }
    Error stop_acquisition(GenTL::ACQ_STOP_FLAGS) override { return none(); }
    Error get_info(GenTL::STREAM_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override { return none(); }
    Error get_buffer_id(std::uint32_t, GenTL::BUFFER_HANDLE*) override { return none(); }
    Error revoke_buffer(GenTL::BUFFER_HANDLE, void**, void**) override { return none(); }
    Error queue_buffer(GenTL::BUFFER_HANDLE) override { return none(); }
    Error get_buffer_info(GenTL::BUFFER_HANDLE, GenTL::BUFFER_INFO_CMD, GenTL::INFO_DATATYPE*, void*,
                          std::size_t*) override
    {
        return none();
    }
    Error get_buffer_chunk_data(GenTL::BUFFER_HANDLE, GenTL::SINGLE_CHUNK_DATA*, std::size_t*) override
    {
        return none();
    }
    Error get_parent_dev(GenTL::DEV_HANDLE*) override { return none(); }
    Error get_buffer_info_stacked(GenTL::BUFFER_HANDLE, GenTL::DS_BUFFER_INFO_STACKED*, std::size_t) override
    {
        return none();
    }
    std::string get_id() override { return m_id; }
    void shutdown() override { ++shutdowns; }
    GenTL::Producer::IDevice& parent_device() override { return m_parent; }

    std::atomic<int> shutdowns{0};

private:
    static Error none() { return {GenTL::GC_ERR_NOT_IMPLEMENTED, {}}; }

    // A plain reference, so the stream does not keep its device alive; the device holds the
    // stream, and owning pointers both ways would form a cycle.
    GenTL::Producer::IDevice& m_parent;
    std::string m_id;
};

// The remote port as the device hands it out: only a handle target here.
class scripted_remote_port final : public GenTL::Producer::IHandleTarget {};

// A device whose streams and remote port it keeps, as a derived device does.
class scripted_device final : public GenTL::Producer::DeviceImpl {
public:
    using DeviceImpl::DeviceImpl;
    // The streams are closed here because the members below still exist at this point. In the base
    // destructor they would be gone, and virtual calls would no longer reach this class.
    ~scripted_device() override { close_open_data_streams(); }

    std::expected<std::shared_ptr<GenTL::Producer::IHandleTarget>, Error> CreateRemotePortImpl() override
    {
        std::lock_guard lock(mutex);
        // Counts requests, not ports: three calls leave the count at 3 and return the same port
        // each time.
        ++port_creations;
        if (!remote_port)
            remote_port = std::make_shared<scripted_remote_port>();
        return remote_port;
    }

    std::vector<std::string> EnumDataStreamsImpl() override
    {
        std::lock_guard lock(mutex);
        return stream_ids;
    }

    // Any id opens, whether or not stream_ids lists it. A scripted error returns before the map is
    // touched, so a failed open leaves no entry.
    std::expected<std::shared_ptr<GenTL::Producer::IDataStream>, Error> OpenDataStreamImpl(
        const std::string& id) override
    {
        std::lock_guard lock(mutex);
        if (open_error)
            return std::unexpected(*open_error);
        // Opening an id a second time replaces the map's pointer with a new stream; the earlier
        // one lives on only while someone else holds it.
        auto& stream = streams[id];
        stream = std::make_shared<scripted_stream>(*this, id);
        return stream;
    }

    std::mutex mutex;  // guards the members below
    std::vector<std::string> stream_ids{"Stream0"};
    std::optional<Error> open_error;
    std::map<std::string, std::shared_ptr<scripted_stream>> streams;
    std::shared_ptr<scripted_remote_port> remote_port;
    int port_creations = 0;
};

// Answers enumerations with the list or error last scripted and makes a new device for every
// successful open.
class scripted_interface final : public GenTL::Producer::InterfaceImpl {
public:
    scripted_interface(GenTL::Producer::ISystem& parent, InterfaceInfo info,
                       std::expected<std::vector<DeviceInfo>, Error> devices)
        : InterfaceImpl(parent, std::move(info)), m_devices(std::move(devices))
    {
    }

    std::expected<std::vector<DeviceInfo>, Error> EnumDevices(std::uint64_t iTimeout) override
    {
        std::lock_guard lock(m_mutex);
        // Logged before the answer is returned, so enumerations scripted to fail are recorded too.
        // The timeout is only noted, never waited for.
        timeouts.push_back(iTimeout);
        return m_devices;
    }

    // The info is taken as given and not looked up in m_devices, so a test can open a device that
    // no enumeration reported.
    std::expected<std::shared_ptr<GenTL::Producer::IDevice>, Error> OpenDeviceImpl(
        const DeviceInfo& info, GenTL::DEVICE_ACCESS_FLAGS iOpenFlags) override
    {
        std::lock_guard lock(m_mutex);
        if (open_error)
            return std::unexpected(*open_error);
        auto device = std::make_shared<scripted_device>(*this, info, iOpenFlags);
        // Weak, so that the test's view does not prolong the device's life: lock() gives null once
        // the other owners have let go.
        last_device = device;
        return device;
    }

    void script_devices(std::expected<std::vector<DeviceInfo>, Error> devices)
    {
        std::lock_guard lock(m_mutex);
        m_devices = std::move(devices);
    }

    std::vector<std::uint64_t> enumeration_timeouts()
    {
        std::lock_guard lock(m_mutex);
        return timeouts;
    }

    // Set this while no open can be running: opens read it under m_mutex, which is private and so
    // cannot be taken by a test. It stays in force until reset.
    std::optional<Error> open_error;
    std::weak_ptr<scripted_device> last_device;

private:
    std::mutex m_mutex;
    std::expected<std::vector<DeviceInfo>, Error> m_devices;
    std::vector<std::uint64_t> timeouts;
};

class scripted_system final : public GenTL::Producer::SystemImpl {
public:
    explicit scripted_system(const GenTL::Producer::TransportLayerInfo& info) : SystemImpl(info) {}

    std::expected<std::vector<InterfaceInfo>, Error> EnumInterfacesImpl(std::uint64_t iTimeout) override
    {
        std::lock_guard lock(m_mutex);
        timeouts.push_back(iTimeout);
        return interfaces;
    }

    std::expected<std::shared_ptr<GenTL::Producer::IInterface>, Error> OpenInterfaceImpl(
        const InterfaceInfo& info) override
    {
        std::lock_guard lock(m_mutex);
        if (open_error)
            return std::unexpected(*open_error);
        // The interface gets its own copy of devices. Changing that member later affects only
        // interfaces opened afterwards; an interface that is already open needs script_devices.
        auto created = std::make_shared<scripted_interface>(*this, info, devices);
        last_interface = created;
        return created;
    }

    void script_interfaces(std::expected<std::vector<InterfaceInfo>, Error> answer)
    {
        std::lock_guard lock(m_mutex);
        interfaces = std::move(answer);
    }

    std::vector<std::uint64_t> enumeration_timeouts()
    {
        std::lock_guard lock(m_mutex);
        return timeouts;
    }

    // What new interfaces enumerate first.
    std::expected<std::vector<DeviceInfo>, Error> devices = std::vector<DeviceInfo>{};
    std::optional<Error> open_error;
    std::weak_ptr<scripted_interface> last_interface;

private:
    std::mutex m_mutex;
    // Starts as a successful empty list, so an unscripted system reports no interfaces rather than
    // an error.
    std::expected<std::vector<InterfaceInfo>, Error> interfaces = std::vector<InterfaceInfo>{};
    std::vector<std::uint64_t> timeouts;
};

// The module's document, read where its "local:" URL names it.
inline std::string module_document(GenTL::Producer::PortImpl& port)
{
    std::size_t size = 0;
    // The first call passes no buffer and only asks for the size; the second fills a string of
    // that size. A failure here is recorded without ending the test, and the caller gets an empty
    // text.
    if (!port.get_port_url(nullptr, &size).ok()) {
        ADD_FAILURE() << "no URL";
        return {};
    }
    std::string url(size, '\0');
    EXPECT_TRUE(port.get_port_url(url.data(), &size).ok());
    // Cuts the string at its first zero byte, so a terminator counted in the size does not stay in
    // the URL.
    url.resize(std::strlen(url.c_str()));
    // The marker is 10 characters long, so length_at is the first digit of the length field, which
    // is hexadecimal and ends at the '?'. In ";F0000000;1A2B?" the field is "1A2B", a length of
    // 6699 bytes.
    const auto length_at = url.find(";F0000000;") + 10;
    const auto length = std::stoull(url.substr(length_at, url.find('?') - length_at), nullptr, 16);
    std::string text(length, '\0');
    std::size_t read_size = text.size();
    EXPECT_TRUE(port.read_port(GenTL::Producer::VirtualPortImpl::k_document_address, text.data(), &read_size).ok());
    return text;
}

// Loads in our node map without an error or warning (a link naming no node
// is one), with Root and the port.
inline ::testing::AssertionResult loads_in_our_node_map(std::string_view text, const char* port)
{
    // Static, so the sink lambda can append to it without a capture. It therefore outlives the
    // call and must be cleared each time, and two calls must not overlap.
    static std::string complaints;
    complaints.clear();
    GenICam::set_log_sink([](std::source_location, int, const std::string& line) { complaints += line + "\n"; },
                          [](int level) { return level <= 2; });
    auto document = GenICam::create_genicam_doc(text, 0);
    // The sink is removed before any of the returns below, so a failing check does not leave it
    // installed. Only what is logged during loading is collected.
    GenICam::set_log_sink(nullptr, nullptr);
    if (!document)
        return ::testing::AssertionFailure() << "does not load";
    if (!document->get_root_category() || !document->find_node(port, GenICam::NodeType_t::Port))
        return ::testing::AssertionFailure() << "no Root or no Port " << port;
    if (!complaints.empty())
        return ::testing::AssertionFailure() << complaints;
    return ::testing::AssertionSuccess();
}

// A module's document and access to its registers by node name.
class module_registers {
public:
    // Keeps a pointer to the port, which must outlive this object. If the document could not be
    // fetched, text is empty and node finds nothing.
    explicit module_registers(GenTL::Producer::PortImpl& port) : m_port(&port)
    {
        text = module_document(port);
        m_parsed.load_string(text.c_str());
    }

    // Looks at the direct children first, then one level down inside each Group; deeper nesting is
    // not searched and the first match wins. A child without a Name compares as an empty string,
    // and no match gives a null node.
    pugi::xml_node node(const char* name) const
    {
        for (auto child : m_parsed.child("RegisterDescription").children())
            if (std::strcmp(child.attribute("Name").value(), name) == 0)
                return child;
        for (auto group : m_parsed.child("RegisterDescription").children("Group"))
            for (auto child : group.children())
                if (std::strcmp(child.attribute("Name").value(), name) == 0)
                    return child;
        return {};
    }

    bool has(const char* name) const { return static_cast<bool>(node(name)); }

    std::uint64_t address(const char* reg) const
    {
        // Base 0 lets the prefix choose the notation: "0x1F" is 31 and "31" is 31 as well. A name
        // without a node or without an Address yields an empty string, for which stoull throws
        // std::invalid_argument.
        return std::stoull(node(reg).child_value("Address"), nullptr, 0);
    }

    // Reads the whole register.
    Error read(const char* reg, void* buffer, std::size_t size) const
    {
        // The port may change this local count, but it is not handed back; callers learn only
        // whether the read succeeded.
        std::size_t length = size;
        return m_port->read_port(address(reg), buffer, &length);
    }

    // Copies the register's bytes straight into T with no byte-order conversion, so T must be
    // trivially copyable and as wide as the register.
    template <class T>
    std::expected<T, Error> read_value(const char* reg) const
    {
        T value{};
        auto result = read(reg, &value, sizeof(value));
        if (!result.ok())
            return std::unexpected(result);
        return value;
    }

    // Reads length bytes and keeps those before the first zero. A register with no zero in it
    // gives all length characters, since the string adds its own terminator.
    std::expected<std::string, Error> read_text(const char* reg, std::size_t length = 256) const
    {
        std::string value(length, '\0');
        auto result = read(reg, value.data(), value.size());
        if (!result.ok())
            return std::unexpected(result);
        return std::string(value.c_str());
    }

    Error write_u32(const char* reg, std::uint32_t value) const
    {
        std::size_t length = sizeof(value);
        return m_port->write_port(address(reg), &value, &length);
    }

    // Triggers a command by writing a single byte of 1, so the named register has to accept a
    // one-byte write.
    Error execute(const char* reg) const
    {
        const std::uint8_t one = 1;
        std::size_t length = 1;
        return m_port->write_port(address(reg), &one, &length);
    }

    std::string text;

private:
    GenTL::Producer::PortImpl* m_port;
    // Nodes returned by node point into this document and are valid only as long as this object
    // lives.
    pugi::xml_document m_parsed;
};

} // namespace scripted_modules
