#pragma once
// A small module tree behind the exports: a factory whose systems offer one
// interface "if0" with one device "dev0" with one stream "stream0". Every
// module is a port (64 bytes of register memory, address k_failing_address
// fails) and an event source of one event type. Handles are registered and
// removed as the producer's module objects do, so a closed parent makes its
// children's handles unknown.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/IDataStream.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IEvent.h"
#include "gentl_producer/IEventSource.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/IPort.h"
#include "gentl_producer/ISystem.h"
#include "gentl_producer/ISystemFactory.h"

namespace gentl_fakes {

using GenTL::Error;

// Lies well past the 64 bytes of port memory (0x00 to 0x3F), so a test that stays within the
// registers cannot hit it by accident.
inline constexpr std::uint64_t k_failing_address = 0x100;

// Port half of a module, mixed in beside the module's own interface. It declares no lock for its
// memory, so a test that touches the memory from several threads must order the accesses itself.
class fake_port : public GenTL::Producer::IPort {
public:
    Error read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize) override;
    Error write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize) override;
    Error get_port_url(char* sURL, std::size_t* piSize) override;
    Error get_port_info(GenTL::PORT_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error get_num_port_urls(std::uint32_t* piNumURLs) override;
    Error get_port_url_info(std::uint32_t, GenTL::URL_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error read_port_stacked(GenTL::PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries) override;
    Error write_port_stacked(GenTL::PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries) override;

    // Starts zeroed because of the braces, and is public so that a test can preset or inspect
    // registers without going through the port calls.
    std::array<std::uint8_t, 64> memory{};
};

// Carries new-buffer records whatever event type its source offers. It has its own mutex, separate
// from those of the source and the module that it belongs to.
class fake_event final : public GenTL::Producer::IEvent {
public:
    Error get_data(void* pBuffer, std::size_t* piSize, std::uint64_t iTimeout) override;
    Error get_data_info(const void*, std::size_t, GenTL::EVENT_DATA_INFO_CMD, GenTL::INFO_DATATYPE*, void*,
                        std::size_t*) override;
    Error get_info(GenTL::EVENT_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error flush() override;
    Error kill() override;
    void close() override;

    // The queue stores records by value, so the caller's data need not outlive the call.
    void push(const GenTL::EVENT_NEW_BUFFER_DATA& data);
    // A snapshot: the number may change as soon as it is returned, because another thread can
    // start or end its wait.
    int waiters();

private:
    std::mutex m_mutex;
    // Wait on it with m_mutex held and check the state again after waking, since a condition
    // variable may wake without a notification.
    std::condition_variable m_wake;
    std::deque<GenTL::EVENT_NEW_BUFFER_DATA> m_queue;
    // A count where m_closed is a flag, so several kills can be told apart from one. Like the
    // other plain members here it needs m_mutex when threads share the event.
    int m_kills = 0;
    int m_waiters = 0;
    bool m_closed = false;
};

// Has room for one registered event at a time, of the type given at construction. Modules inherit
// it, so each module object has its own slot and lock.
class fake_event_source : public GenTL::Producer::IEventSource {
public:
    explicit fake_event_source(GenTL::EVENT_TYPE offered) : m_offered(offered) {}
    ~fake_event_source() override;

    Error register_event(GenTL::EVENT_TYPE iEventID, GenTL::EVENT_HANDLE* phEvent) override;
    Error unregister_event(GenTL::EVENT_TYPE iEventID) override;

    // Returns shared ownership, so a test may go on using the event after the source has dropped
    // its own pointer.
    std::shared_ptr<fake_event> registered_event();

private:
    GenTL::EVENT_TYPE m_offered;
    std::mutex m_mutex;
    // Empty until an event is registered.
    std::shared_ptr<fake_event> m_event;
};

// The stream refers to its device and the device owns the stream, so one of the two has to be
// declared before it is defined. The same applies to the interface and the system below.
class fake_device;

// The buffer information every fake buffer answers besides its base.
inline constexpr std::size_t k_fake_width = 640;
// Differs by one from k_fake_delivered_height (480 against 479), so an answer that mixes up the
// two heights is noticed.
inline constexpr std::size_t k_fake_height = 480;
inline constexpr std::size_t k_fake_x_offset = 8;
inline constexpr std::size_t k_fake_y_offset = 4;
inline constexpr std::size_t k_fake_x_padding = 2;
inline constexpr std::size_t k_fake_delivered_height = 479;
// Not derived from the dimensions: 640 times 480 would be 307200. Code under test has to pass on
// the reported size instead of computing one.
inline constexpr std::size_t k_fake_data_size = 1234;
inline constexpr std::uint64_t k_fake_pixel_format = 0x01080001;  // Mono8
inline constexpr std::uint64_t k_fake_pixel_format_namespace = 4;  // PFNC 32 bit
inline constexpr std::size_t k_fake_announce_min = 3;

// Has three bases of which two are shared with the other modules. Buffers are tracked in
// m_buffers, apart from the events, which go through the fake_event_source base.
class fake_stream final : public GenTL::Producer::IDataStream, public fake_port, public fake_event_source {
public:
    fake_stream(fake_device& parent, void* parent_handle);
    ~fake_stream() override;

    Error announce_buffer(void* pBuffer, std::size_t iSize, void* pPrivate, GenTL::BUFFER_HANDLE* phBuffer) override;
    Error alloc_and_announce_buffer(std::size_t iBufferSize, void* pPrivate, GenTL::BUFFER_HANDLE* phBuffer) override;
    // Accepts whatever queue operation is asked for and reports success without touching the
    // buffers or their queued flags.
    Error flush_queue(GenTL::ACQ_QUEUE_TYPE) override { return {}; }
    Error start_acquisition(GenTL::ACQ_START_FLAGS iStartFlags, std::uint64_t iNumToAcquire) override;
    Error stop_acquisition(GenTL::ACQ_STOP_FLAGS iStopFlags) override;
    Error get_info(GenTL::STREAM_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error get_buffer_id(std::uint32_t iIndex, GenTL::BUFFER_HANDLE* phBuffer) override;
    Error revoke_buffer(GenTL::BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate) override;
    Error queue_buffer(GenTL::BUFFER_HANDLE hBuffer) override;
    Error get_buffer_info(GenTL::BUFFER_HANDLE hBuffer, GenTL::BUFFER_INFO_CMD iInfoCmd, GenTL::INFO_DATATYPE* piType,
                          void* pBuffer, std::size_t* piSize) override;
    Error get_buffer_chunk_data(GenTL::BUFFER_HANDLE, GenTL::SINGLE_CHUNK_DATA*, std::size_t*) override;
    Error get_parent_dev(GenTL::DEV_HANDLE* phDevice) override;
    Error get_buffer_info_stacked(GenTL::BUFFER_HANDLE hBuffer, GenTL::DS_BUFFER_INFO_STACKED* pInfoStacked,
                                  std::size_t iNumInfos) override;
    std::string get_id() override { return "stream0"; }
    void shutdown() override;
    GenTL::Producer::IDevice& parent_device() override;

private:
    // One announced buffer. base is the address of the data, wherever the memory comes from, and
    // user_ptr is the caller's private pointer.
    struct buffer {
        void* base;
        std::size_t size;
        void* user_ptr;
        // Memory held here is freed together with the record, so a base that points into it is
        // dead once the buffer is removed. Caller-supplied memory must not be put here.
        std::unique_ptr<std::uint8_t[]> own_memory;
        bool queued = false;
    };
    // The returned pointer refers to an entry of m_buffers and is good until that entry is
    // removed, so look it up and use it under one hold of m_mutex.
    buffer* find(GenTL::BUFFER_HANDLE hBuffer);

    fake_device& m_parent;
    void* m_parent_handle;
    std::mutex m_mutex;
    // Held through unique_ptr so that a record keeps its address when the vector grows or closes a
    // gap. Storing the records directly would invalidate pointers obtained from find.
    std::vector<std::unique_ptr<buffer>> m_buffers;
    bool m_running = false;
};

// Adds IHandleTarget to a port and nothing else. Unlike the modules it is no event source.
class fake_remote_port final : public GenTL::Producer::IHandleTarget, public fake_port {};

class fake_interface;

class fake_device final : public GenTL::Producer::IDevice, public fake_port, public fake_event_source {
public:
    fake_device(fake_interface& parent, void* parent_handle);
    ~fake_device() override;

    // The remote port is a separate object with its own 64 bytes, so writing to it leaves the
    // device module's own port memory as it was.
    Error get_port(GenTL::PORT_HANDLE* phRemoteDevice) override;
    Error get_num_data_streams(std::uint32_t* piNumDataStreams) override;
    Error get_data_stream_id(std::uint32_t iIndex, char* sDataStreamID, std::size_t* piSize) override;
    Error open_data_stream(const char* sDataStreamID, GenTL::DS_HANDLE* phDataStream) override;
    Error get_info(GenTL::DEVICE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error get_parent_if(GenTL::IF_HANDLE* phIface) override;
    std::string get_id() override { return "dev0"; }
    GenTL::Producer::IInterface& parent_interface() override;
    // The device's shared_ptr may be the last owner, so the caller must not use the stream
    // reference once the stream has been closed.
    Error close_data_stream(GenTL::Producer::IDataStream& stream) override;

private:
    fake_interface& m_parent;
    void* m_parent_handle;
    std::mutex m_mutex;
    std::shared_ptr<fake_stream> m_stream;
    std::shared_ptr<fake_remote_port> m_port;
};

class fake_system;

class fake_interface final : public GenTL::Producer::IInterface, public fake_port, public fake_event_source {
public:
    fake_interface(fake_system& parent, void* parent_handle);
    ~fake_interface() override;

    Error get_info(GenTL::INTERFACE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error get_num_devices(std::uint32_t* piNumDevices) override;
    Error get_device_id(std::uint32_t iIndex, char* sIDeviceID, std::size_t* piSize) override;
    Error update_device_list(GenTL::bool8_t* pbChanged, std::uint64_t) override;
    Error get_device_info(const char*, GenTL::DEVICE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error open_device(const char* sDeviceID, GenTL::DEVICE_ACCESS_FLAGS iOpenFlags, GenTL::DEV_HANDLE* phDevice) override;
    Error get_parent_tl(GenTL::TL_HANDLE* phSystem) override;
    std::string get_id() override { return "if0"; }
    GenTL::Producer::ISystem& parent_system() override;
    void close() override;
    Error close_device(GenTL::Producer::IDevice& device) override;

private:
    fake_system& m_parent;
    void* m_parent_handle;
    std::mutex m_mutex;
    // A single slot for the single device, empty while none is open. The system keeps its
    // interface in the same way.
    std::shared_ptr<fake_device> m_device;
};

class fake_system final : public GenTL::Producer::ISystem, public fake_port, public fake_event_source {
public:
    fake_system();
    ~fake_system() override;

    Error get_info(GenTL::TL_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error get_num_interfaces(std::uint32_t* piNumIfaces) override;
    Error get_interface_id(std::uint32_t iIndex, char* sID, std::size_t* piSize) override;
    Error get_interface_info(const char*, GenTL::INTERFACE_INFO_CMD, GenTL::INFO_DATATYPE*, void*,
                             std::size_t*) override;
    Error open_interface(const char* sIfaceID, GenTL::IF_HANDLE* phIface) override;
    Error update_interface_list(GenTL::bool8_t* pbChanged, std::uint64_t iTimeout) override;
    void close() override;
    Error close_interface(GenTL::Producer::IInterface& iface) override;
    // Returns empty information. The filled-in texts, such as FakeTL, come from the factory's
    // transport_layer_info.
    GenTL::Producer::TransportLayerInfo get_transport_layer_info() override { return {}; }

    // Atomic and public, so a test can read it while another thread is updating the list.
    std::atomic<int> list_updates{0};

private:
    std::mutex m_mutex;
    std::shared_ptr<fake_interface> m_interface;
};

class fake_factory final : public GenTL::Producer::ISystemFactory {
public:
    // Refers to a member, so the result is valid as long as the factory lives.
    const GenTL::Producer::TransportLayerInfo& transport_layer_info() override { return m_info; }
    std::expected<std::shared_ptr<GenTL::Producer::ISystem>, Error> create_system() override;
    // Counts the call and frees nothing, so the factory and its counters stay usable afterwards.
    void release() override { ++released; }

    // Holding the returned pointer keeps the system alive. A test that checks whether the system
    // is destroyed must let go of it first.
    std::shared_ptr<fake_system> last_created();

    std::atomic<int> created{0};
    std::atomic<int> released{0};

private:
    std::mutex m_mutex;
    std::weak_ptr<fake_system> m_last_created;  // held weakly: the library owns its systems
    GenTL::Producer::TransportLayerInfo m_info{"FakeTL", "Fake Vendor", "Fake Model", "1.2.3", "Custom",
                                               "Fake Display"};
};

} // namespace gentl_fakes
