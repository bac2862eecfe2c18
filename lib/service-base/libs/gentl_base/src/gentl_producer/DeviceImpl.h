#pragma once
// The device module behind a DEV handle: the device's information (a copy of
// the record it was opened from), its remote port, its data streams, its
// register port ("DevicePort") with the generated document, and the error
// and module events. A lost device answers every information query with
// -10000 "Device lost" from then on. Abstract: a derived device supplies the
// remote port, the stream ids and the stream objects.
// Ownership: the derived device owns its remote port and its streams; this
// object refers to them weakly and removes their handles when it closes them
// or ends.
// Thread-safe: one lock guards the open-stream table and the remote-port
// reference; stream opening and port creation are serialised by a second
// lock taken first. The derived hooks run without the first.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gentl_producer/DeviceInfo.h"
#include "gentl_producer/ErrorEvent.h"
#include "gentl_producer/EventSourceImpl.h"
#include "gentl_producer/GenApiEvent.h"
#include "gentl_producer/IDataStream.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/TrackedObject.h"
#include "gentl_producer/VirtualPortImpl.h"

namespace GenTL::Producer {

class DeviceImpl : public IDevice,
                   public VirtualPortImpl,
                   public EventSourceImpl,
                   public std::enable_shared_from_this<DeviceImpl>,
                   private Util::TrackedObject {
public:
    // The first custom GenTL code; this producer's answer for a lost device.
    static constexpr GC_ERROR k_device_lost = GC_ERR_CUSTOM_ID;

    DeviceImpl(IInterface& parent, const DeviceInfo& info, DEVICE_ACCESS_FLAGS iOpenFlags);
    ~DeviceImpl() override;

    Error get_port(PORT_HANDLE* phRemoteDevice) override;
    Error get_num_data_streams(std::uint32_t* piNumDataStreams) override;
    Error get_data_stream_id(std::uint32_t iIndex, char* sDataStreamID, std::size_t* piSize) override;
    Error open_data_stream(const char* sDataStreamID, DS_HANDLE* phDataStream) override;
    Error get_info(DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) override;
    Error get_parent_if(IF_HANDLE* phIface) override;
    std::string get_id() override;
    IInterface& parent_interface() override;
    // Removes the stream's handle, shuts it down and forgets it.
    Error close_data_stream(IDataStream& stream) override;

    // The remote device port; the derived device keeps it alive.
    virtual std::expected<std::shared_ptr<IHandleTarget>, Error> CreateRemotePortImpl() = 0;
    virtual std::vector<std::string> EnumDataStreamsImpl() = 0;
    // The stream of that id; the derived device keeps it alive while it is open.
    virtual std::expected<std::shared_ptr<IDataStream>, Error> OpenDataStreamImpl(const std::string& id) = 0;
    // The record's user-defined name; GC_ERR_NOT_IMPLEMENTED without a text when it has none.
    virtual std::expected<std::string, Error> get_user_defined_name();

    Util::DocumentIdentity get_document_identity() override;
    // A derived device adding nodes calls this first.
    void build_register_map(Util::GenApiInterfaceBuilder& builder) override;

    // For the device service's notice that the device is gone: sets lost for
    // good and raises -10000 "Device lost" on the error event.
    void notify_device_lost();
    // Queues the error (an empty text takes the code's default text) when the
    // consumer registered EVENT_ERROR; nothing otherwise.
    void raise_error(const Error& error);

    // The DEVICE_INFO answers of a device record, for devices and interfaces.
    static Error query_device_info(const DeviceInfo& info, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                   void* pBuffer, std::size_t* piSize);

    bool is_lost() const noexcept { return m_lost.load(); }

    // Closes every stream still open, as close_data_stream does. The
    // interface calls it when it closes the device, the destructor too; a
    // derived device whose streams use its own members calls it first in its
    // own destructor.
    void close_open_data_streams();

protected:
    const DeviceInfo& device_info() const noexcept { return m_info; }
    DEVICE_ACCESS_FLAGS access_flags() const noexcept { return m_access_flags; }

private:
    IInterface& m_parent;
    const DeviceInfo m_info;
    const DEVICE_ACCESS_FLAGS m_access_flags;
    std::atomic<bool> m_lost{false};
    std::mutex m_open_mutex;  // serialises stream opening and port creation; taken before m_mutex
    std::mutex m_mutex;       // guards m_remote_port and m_open_streams
    // A handle is kept beside each weak reference: the derived device's
    // objects may be gone before this part ends, their handles must still go.
    struct open_stream {
        std::weak_ptr<IDataStream> stream;
        void* handle;
    };

    std::weak_ptr<IHandleTarget> m_remote_port;
    void* m_remote_port_handle = nullptr;
    std::map<std::string, open_stream> m_open_streams;
    EventSourceImpl::event_ptr<ErrorEvent> m_error_event;
    EventSourceImpl::event_ptr<GenApiEvent> m_module_event;
};

} // namespace GenTL::Producer
