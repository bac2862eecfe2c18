/*
 * Implements an in-memory module tree for tests: a factory creates a system, which opens one
 * interface, which opens one device, which opens one stream and hands out one remote port. Opening
 * creates the child, keeps it in a shared_ptr and registers it in the handle map; closing removes
 * the handle and drops the pointer. Children refer to their parent by plain reference and handle,
 * so they must not outlive it. The tree's state is changed under locks, and a fake event lets
 * tests push data to blocked readers or abort them.
 */
#include "fake_modules.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "gentl_producer/info_writers.h"
#include "gentl_producer/library_state.h"

namespace gentl_fakes {

using namespace GenTL;
using namespace GenTL::Producer;

namespace {

Error fakes_not_implemented()
{
    return {GC_ERR_NOT_IMPLEMENTED, {}};
}

// Computes a module's handle as the address of its IHandleTarget base. The result must equal the
// value that HandleMap gave out for the same object, because removal relies on it. Classes with
// several interfaces are first cast to the interface they were registered through, so that the
// address is taken by the same path.
template <class Module>
void* fakes_handle_of(Module* module)
{
    return static_cast<IHandleTarget*>(module);
}

} // namespace

// --- fake_port

Error fake_port::read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize)
{
    // Tested before the range, so this address fails with its own message whatever the size of the
    // memory.
    if (iAddress == k_failing_address)
        return {GC_ERR_INVALID_ADDRESS, "fake: failing address"};
    // Written as a subtraction because address plus size could wrap around; the first test keeps
    // the subtraction from going below zero. With 16 bytes of memory, address 12 and size 8, 8 is
    // more than the remaining 4 and the read is refused. Address 16 with size 0 passes.
    if (iAddress > memory.size() || *piSize > memory.size() - iAddress)
        return {GC_ERR_INVALID_ADDRESS, {}};
    std::memcpy(pBuffer, memory.data() + iAddress, *piSize);
    return {};
}

Error fake_port::write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize)
{
    if (iAddress == k_failing_address)
        return {GC_ERR_INVALID_ADDRESS, "fake: failing address"};
    // The same range rule as for reading. Nothing is stored unless the whole range fits, so a
    // refused write leaves the memory as it was.
    if (iAddress > memory.size() || *piSize > memory.size() - iAddress)
        return {GC_ERR_INVALID_ADDRESS, {}};
    std::memcpy(memory.data() + iAddress, pBuffer, *piSize);
    return {};
}

Error fake_port::get_port_url(char* sURL, std::size_t* piSize)
{
    return write_info_string_data(sURL, piSize, "local:fake.xml;0;0");
}

Error fake_port::get_port_info(PORT_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

Error fake_port::get_num_port_urls(std::uint32_t* piNumURLs)
{
    *piNumURLs = 1;
    return {};
}

Error fake_port::get_port_url_info(std::uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

// Like the producer's ports: entries in order, stopping at the first failure
// with the number completed before it.
Error fake_port::read_port_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries)
{
    // Copied because *piNumEntries also carries the answer. If the second of three entries fails,
    // it becomes 1 and the third is not tried; after a full success it keeps the original count.
    const std::size_t count = *piNumEntries;
    for (std::size_t i = 0; i < count; ++i) {
        // read_port takes the size by pointer, and a local copy keeps the caller's entry
        // unchanged.
        std::size_t size = pEntries[i].Size;
        if (Error e = read_port(pEntries[i].Address, pEntries[i].pBuffer, &size); !e.ok()) {
            *piNumEntries = i;
            return e;
        }
    }
    return {};
}

Error fake_port::write_port_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries)
{
    const std::size_t count = *piNumEntries;
    // Entries written before a failing one stay written; there is no rollback.
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t size = pEntries[i].Size;
        if (Error e = write_port(pEntries[i].Address, pEntries[i].pBuffer, &size); !e.ok()) {
            *piNumEntries = i;
            return e;
        }
    }
    return {};
}

// --- fake_event

Error fake_event::get_data(void* pBuffer, std::size_t* piSize, std::uint64_t iTimeout)
{
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    // Tested before waiting, so a buffer that is too small neither blocks the caller nor takes an
    // event out of the queue.
    if (*piSize < sizeof(EVENT_NEW_BUFFER_DATA))
        return {GC_ERR_BUFFER_TOO_SMALL, fmt::format("Buffer too small, expected {} bytes ({} provided)",
                                                     sizeof(EVENT_NEW_BUFFER_DATA), *piSize)};
    std::unique_lock lock(m_mutex);
    // Fixed once before the loop, so wake-ups that bring nothing for this caller do not lengthen
    // its wait. An infinite wait does not use it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeout);
    // Every wake-up starts again from the top, since a wait can end without cause and notify_all
    // wakes all readers though one event serves only one of them. The order of the tests is the
    // priority: closed, then killed, then data. With a kill and an event both pending, the caller
    // gets GC_ERR_ABORT and the event stays queued. A timeout of 0 still returns an event that is
    // already there.
    for (;;) {
        if (m_closed)
            return {GC_ERR_ABORT, "Event closed by parent."};
        if (m_kills > 0) {
            // Each kill ends exactly one get_data call. A kill that arrives while nobody waits is
            // kept for the next caller.
            --m_kills;
            return {GC_ERR_ABORT, {}};
        }
        if (!m_queue.empty()) {
            std::memcpy(pBuffer, &m_queue.front(), sizeof(EVENT_NEW_BUFFER_DATA));
            m_queue.pop_front();
            *piSize = sizeof(EVENT_NEW_BUFFER_DATA);
            return {};
        }
        // Raised while the lock is held, and the wait releases that lock, so another thread that
        // sees the higher count knows this one has entered its wait.
        ++m_waiters;
        bool timed_out = false;
        if (iTimeout == GENTL_INFINITE)
            m_wake.wait(lock);
        else
            timed_out = m_wake.wait_until(lock, deadline) == std::cv_status::timeout;
        --m_waiters;
        if (timed_out)
            return {GC_ERR_TIMEOUT, "Timeout elapsed while waiting for event"};
    }
}

Error fake_event::get_data_info(const void*, std::size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

Error fake_event::get_info(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize)
{
    if (iInfoCmd != EVENT_NUM_IN_QUEUE)
        return fakes_not_implemented();
    std::lock_guard lock(m_mutex);
    return write_info_uint64(piType, pBuffer, piSize, m_queue.size());
}

Error fake_event::flush()
{
    // Drops the pending events only; outstanding kills and the closed state stay.
    std::lock_guard lock(m_mutex);
    m_queue.clear();
    return {};
}

Error fake_event::kill()
{
    std::lock_guard lock(m_mutex);
    ++m_kills;
    // All readers wake, the first to get the lock uses up the kill, and the others go back to
    // waiting.
    m_wake.notify_all();
    return {};
}

void fake_event::close()
{
    std::lock_guard lock(m_mutex);
    // Nothing here sets this back. Current and later get_data calls end with GC_ERR_ABORT, even if
    // events are still queued.
    m_closed = true;
    m_wake.notify_all();
}

void fake_event::push(const EVENT_NEW_BUFFER_DATA& data)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(data);
    m_wake.notify_all();
}

// Lets a caller hold back a push or a kill until a reader is really blocked in get_data.
int fake_event::waiters()
{
    std::lock_guard lock(m_mutex);
    return m_waiters;
}

// --- fake_event_source

fake_event_source::~fake_event_source()
{
    // The handle goes first, so that no new call can find the event; close then wakes readers that
    // are already inside. The event object itself may live on through a pointer from
    // registered_event.
    if (m_event) {
        HandleMap::instance().remove(fakes_handle_of(m_event.get()));
        m_event->close();
    }
}

Error fake_event_source::register_event(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent)
{
    if (phEvent == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phEvent == nullptr"};
    // A source offers a single event type, chosen at construction, and answers all others as not
    // implemented.
    if (iEventID != m_offered)
        return fakes_not_implemented();
    // The test and the creation share one lock, so of two simultaneous registrations one gets the
    // event and the other GC_ERR_RESOURCE_IN_USE.
    std::lock_guard lock(m_mutex);
    if (m_event)
        return {GC_ERR_RESOURCE_IN_USE, {}};
    m_event = std::make_shared<fake_event>();
    *phEvent = HandleMap::instance().add("Event", m_event, handle_kind_event);
    return {};
}

Error fake_event_source::unregister_event(EVENT_TYPE iEventID)
{
    if (iEventID != m_offered)
        return fakes_not_implemented();
    std::lock_guard lock(m_mutex);
    if (!m_event)
        return {GC_ERR_NOT_INITIALIZED, "Event was not registered previously"};
    // Same order as in the destructor: unpublish, wake the readers, then release. Once the pointer
    // is reset, the type can be registered again and gets a new event.
    HandleMap::instance().remove(fakes_handle_of(m_event.get()));
    m_event->close();
    m_event.reset();
    return {};
}

// The returned pointer is a shared one, so the event outlives a later unregister_event. It is null
// while nothing is registered.
std::shared_ptr<fake_event> fake_event_source::registered_event()
{
    std::lock_guard lock(m_mutex);
    return m_event;
}

// --- fake_stream

fake_stream::fake_stream(fake_device& parent, void* parent_handle)
    : fake_event_source(EVENT_NEW_BUFFER), m_parent(parent), m_parent_handle(parent_handle)
{
}

fake_stream::~fake_stream() = default;

// Takes no lock, so callers must already hold m_mutex. It only compares addresses and does not
// read through hBuffer, so an unknown or already revoked handle simply gives nullptr.
fake_stream::buffer* fake_stream::find(BUFFER_HANDLE hBuffer)
{
    const auto it = std::find_if(m_buffers.begin(), m_buffers.end(), [&](const auto& b) { return b.get() == hBuffer; });
    return it == m_buffers.end() ? nullptr : it->get();
}

Error fake_stream::announce_buffer(void* pBuffer, std::size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer)
{
    if (pBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pBuffer == nullptr"};
    if (phBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phBuffer == nullptr"};
    std::lock_guard lock(m_mutex);
    // Each record is allocated on its own because its address is the buffer handle and must not
    // move when the vector grows. The null last member marks the memory as the caller's.
    m_buffers.push_back(std::make_unique<buffer>(buffer{pBuffer, iSize, pPrivate, nullptr}));
    *phBuffer = m_buffers.back().get();
    return {};
}

Error fake_stream::alloc_and_announce_buffer(std::size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer)
{
    if (phBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phBuffer == nullptr"};
    auto memory = std::make_unique<std::uint8_t[]>(iBufferSize);
    std::lock_guard lock(m_mutex);
    // Taken before the move below, which leaves memory null. The record then owns the bytes and
    // frees them when it is destroyed.
    void* base = memory.get();
    m_buffers.push_back(std::make_unique<buffer>(buffer{base, iBufferSize, pPrivate, std::move(memory)}));
    *phBuffer = m_buffers.back().get();
    return {};
}

// Reads the library's announced-buffer flag as the producer's stream does.
Error fake_stream::start_acquisition(ACQ_START_FLAGS iStartFlags, std::uint64_t iNumToAcquire)
{
    if (iStartFlags != ACQ_START_FLAGS_DEFAULT)
        return {GC_ERR_NOT_IMPLEMENTED, fmt::format("Unexpected iStartFlags ({})", iStartFlags)};
    if (iNumToAcquire == 0)
        return {GC_ERR_INVALID_PARAMETER, "iNumToAcquire == 0"};
    std::lock_guard lock(m_mutex);
    if (m_running)
        return {GC_ERR_RESOURCE_IN_USE, "Acquisition already started"};
    // With the flag at 1, two announced buffers are enough even if the usual minimum is higher; a
    // single buffer gains nothing from it.
    const bool allow_fewer = g_bAllowFewerAnnouncedBuffers.load() == 1 && m_buffers.size() >= 2;
    if (m_buffers.size() < k_fake_announce_min && !allow_fewer)
        return {GC_ERR_INVALID_BUFFER,
                fmt::format("Number of announced buffers < BUF_ANNOUNCE_MIN ({})", k_fake_announce_min)};
    m_running = true;
    return {};
}

Error fake_stream::stop_acquisition(ACQ_STOP_FLAGS)
{
    std::lock_guard lock(m_mutex);
    // Stopping twice is an error, as is stopping before a start. The queued marks of the buffers
    // stay as they are.
    if (!m_running)
        return {GC_ERR_RESOURCE_IN_USE, "Acquisition not running"};
    m_running = false;
    return {};
}

Error fake_stream::get_info(STREAM_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

Error fake_stream::get_buffer_id(std::uint32_t iIndex, BUFFER_HANDLE* phBuffer)
{
    if (phBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phBuffer == nullptr"};
    std::lock_guard lock(m_mutex);
    if (iIndex >= m_buffers.size())
        return {GC_ERR_INVALID_INDEX, "Unexpected iIndex"};
    *phBuffer = m_buffers[iIndex].get();
    return {};
}

Error fake_stream::revoke_buffer(BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate)
{
    // Declared outside the locked block, so that the record and any memory it owns are freed after
    // the mutex is released.
    std::unique_ptr<buffer> revoked;
    {
        std::lock_guard lock(m_mutex);
        const auto it =
            std::find_if(m_buffers.begin(), m_buffers.end(), [&](const auto& b) { return b.get() == hBuffer; });
        if (it == m_buffers.end())
            return {GC_ERR_INVALID_HANDLE, "hBuffer was not announced"};
        // A queued buffer stays announced and the caller gets GC_ERR_BUSY; nothing has been
        // changed at this point.
        if ((*it)->queued)
            return {GC_ERR_BUSY, "hBuffer is in input queue"};
        revoked = std::move(*it);
        m_buffers.erase(it);
    }
    // Memory that the stream allocated is freed when this call returns, so null is reported for
    // it. The caller gets a pointer back only for memory it announced itself.
    if (ppBuffer != nullptr)
        *ppBuffer = revoked->own_memory ? nullptr : revoked->base;
    if (ppPrivate != nullptr)
        *ppPrivate = revoked->user_ptr;
    return {};
}

Error fake_stream::queue_buffer(BUFFER_HANDLE hBuffer)
{
    std::lock_guard lock(m_mutex);
    buffer* b = find(hBuffer);
    if (b == nullptr)
        return {GC_ERR_INVALID_HANDLE, "Unknown hBuffer"};
    // Queuing a buffer that is already queued succeeds again and changes nothing.
    b->queued = true;
    return {};
}

Error fake_stream::get_buffer_info(BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                   void* pBuffer, std::size_t* piSize)
{
    std::lock_guard lock(m_mutex);
    const buffer* b = find(hBuffer);
    if (b == nullptr)
        return {GC_ERR_INVALID_HANDLE, "Unknown hBuffer"};
    // Only the base and the size come from the buffer. The other answers are fixed constants, the
    // same for each announced buffer, whether or not it was ever queued.
    switch (iInfoCmd) {
    case BUFFER_INFO_BASE: return write_info_ptr(piType, pBuffer, piSize, b->base);
    case BUFFER_INFO_SIZE: return write_info_sizet(piType, pBuffer, piSize, b->size);
    case BUFFER_INFO_WIDTH: return write_info_sizet(piType, pBuffer, piSize, k_fake_width);
    case BUFFER_INFO_HEIGHT: return write_info_sizet(piType, pBuffer, piSize, k_fake_height);
    case BUFFER_INFO_XOFFSET: return write_info_sizet(piType, pBuffer, piSize, k_fake_x_offset);
    case BUFFER_INFO_YOFFSET: return write_info_sizet(piType, pBuffer, piSize, k_fake_y_offset);
    case BUFFER_INFO_XPADDING: return write_info_sizet(piType, pBuffer, piSize, k_fake_x_padding);
    case BUFFER_INFO_PAYLOADTYPE: return write_info_sizet(piType, pBuffer, piSize, PAYLOAD_TYPE_IMAGE);
    case BUFFER_INFO_PIXELFORMAT: return write_info_uint64(piType, pBuffer, piSize, k_fake_pixel_format);
    case BUFFER_INFO_PIXELFORMAT_NAMESPACE:
        return write_info_uint64(piType, pBuffer, piSize, k_fake_pixel_format_namespace);
    case BUFFER_INFO_DELIVERED_IMAGEHEIGHT: return write_info_sizet(piType, pBuffer, piSize, k_fake_delivered_height);
    case BUFFER_INFO_DATA_SIZE: return write_info_sizet(piType, pBuffer, piSize, k_fake_data_size);
    default: return fakes_not_implemented();
    }
}

Error fake_stream::get_buffer_chunk_data(BUFFER_HANDLE, SINGLE_CHUNK_DATA*, std::size_t*)
{
    return {GC_ERR_NO_DATA, "The buffer does not contain chunk data"};
}

Error fake_stream::get_parent_dev(DEV_HANDLE* phDevice)
{
    if (phDevice == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phDevice == nullptr"};
    *phDevice = m_parent_handle;
    return {};
}

Error fake_stream::get_buffer_info_stacked(BUFFER_HANDLE hBuffer, DS_BUFFER_INFO_STACKED* pInfoStacked,
                                           std::size_t iNumInfos)
{
    if (pInfoStacked == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pInfoStacked == nullptr"};
    // Each entry keeps its own result and a failing one does not stop the rest. With an unknown
    // hBuffer and three entries, all three hold GC_ERR_INVALID_HANDLE while the call itself
    // returns success. The lock is taken anew for each entry, so a buffer may be revoked between
    // two of them.
    for (std::size_t i = 0; i < iNumInfos; ++i) {
        auto& entry = pInfoStacked[i];
        INFO_DATATYPE type = entry.iType;
        std::size_t size = entry.iSize;
        entry.iResult = get_buffer_info(hBuffer, entry.iInfoCmd, &type, entry.pBuffer, &size).code;
        entry.iType = type;
        entry.iSize = size;
    }
    return {};
}

void fake_stream::shutdown()
{
    std::lock_guard lock(m_mutex);
    m_running = false;
    // Drops every buffer, queued ones included, so all buffer handles of this stream end here,
    // together with the memory it allocated.
    m_buffers.clear();
}

IDevice& fake_stream::parent_device()
{
    return m_parent;
}

// --- fake_device

fake_device::fake_device(fake_interface& parent, void* parent_handle)
    : fake_event_source(EVENT_MODULE), m_parent(parent), m_parent_handle(parent_handle)
{
}

// Like the producer's device: its destruction closes its stream and removes
// its remote port's handle.
fake_device::~fake_device()
{
    // Done in the body, while the children still exist. The base class destructor runs after this
    // and takes care of the device's own event.
    if (m_stream)
        HandleMap::instance().remove(fakes_handle_of(static_cast<IDataStream*>(m_stream.get())));
    if (m_port)
        HandleMap::instance().remove(fakes_handle_of(m_port.get()));
}

Error fake_device::get_port(PORT_HANDLE* phRemoteDevice)
{
    if (phRemoteDevice == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "ppRemoteDevice == nullptr"};
    std::lock_guard lock(m_mutex);
    // The port is created on the first request. Later calls return the same handle, and the port
    // lives as long as the device does.
    if (!m_port) {
        m_port = std::make_shared<fake_remote_port>();
        HandleMap::instance().add("dev0_remotePortId", m_port, handle_kind_port);
    }
    *phRemoteDevice = fakes_handle_of(m_port.get());
    return {};
}

Error fake_device::get_num_data_streams(std::uint32_t* piNumDataStreams)
{
    *piNumDataStreams = 1;
    return {};
}

Error fake_device::get_data_stream_id(std::uint32_t iIndex, char* sDataStreamID, std::size_t* piSize)
{
    if (iIndex >= 1)
        return {GC_ERR_INVALID_INDEX, "iIndex >= numStreams"};
    return write_info_string_data(sDataStreamID, piSize, "stream0");
}

Error fake_device::open_data_stream(const char* sDataStreamID, DS_HANDLE* phDataStream)
{
    // The null test has to come first, because building a string_view from a null pointer is
    // undefined.
    if (sDataStreamID == nullptr || std::string_view(sDataStreamID) != "stream0")
        return {GC_ERR_INVALID_ID, "Unknown sDataStreamID"};
    if (phDataStream == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phDataStream == nullptr"};
    std::lock_guard lock(m_mutex);
    // One stream at a time; after close_data_stream has dropped it, a new one can be opened under
    // the same ID.
    if (m_stream)
        return {GC_ERR_RESOURCE_IN_USE, "Data stream already opened"};
    // The stream receives the device as a reference and as a ready-made handle, the latter for
    // get_parent_dev. The cast below registers it through IDataStream, the same interface that is
    // used when its handle is removed.
    m_stream = std::make_shared<fake_stream>(*this, fakes_handle_of(static_cast<IDevice*>(this)));
    *phDataStream = HandleMap::instance().add("stream0", std::static_pointer_cast<IDataStream>(m_stream),
                                              handle_kind_data_stream);
    return {};
}

Error fake_device::get_info(DEVICE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

Error fake_device::get_parent_if(IF_HANDLE* phIface)
{
    if (phIface == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phIface == nullptr"};
    *phIface = m_parent_handle;
    return {};
}

IInterface& fake_device::parent_interface()
{
    return m_parent;
}

Error fake_device::close_data_stream(IDataStream& stream)
{
    // The handle goes before the shutdown, so no new call can find a stream that is losing its
    // buffers.
    HandleMap::instance().remove(fakes_handle_of(&stream));
    stream.shutdown();
    std::lock_guard lock(m_mutex);
    // The pointer is dropped only if it belongs to this very stream. After the reset the argument
    // may refer to a destroyed object and must not be used again.
    if (m_stream.get() == &stream)
        m_stream.reset();
    return {};
}

// --- fake_interface

fake_interface::fake_interface(fake_system& parent, void* parent_handle)
    : fake_event_source(EVENT_MODULE), m_parent(parent), m_parent_handle(parent_handle)
{
}

fake_interface::~fake_interface()
{
    // Has no effect if the device was closed before, since close finds an empty pointer then.
    close();
}

Error fake_interface::get_info(INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

Error fake_interface::get_num_devices(std::uint32_t* piNumDevices)
{
    if (piNumDevices == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumDevices == nullptr"};
    *piNumDevices = 1;
    return {};
}

Error fake_interface::get_device_id(std::uint32_t iIndex, char* sIDeviceID, std::size_t* piSize)
{
    if (iIndex >= 1)
        return {GC_ERR_INVALID_INDEX, "iIndex >= numDevices"};
    return write_info_string_data(sIDeviceID, piSize, "dev0");
}

Error fake_interface::update_device_list(bool8_t* pbChanged, std::uint64_t)
{
    // The device list is fixed, so a change is never reported. The output is optional and the
    // timeout is ignored.
    if (pbChanged != nullptr)
        *pbChanged = 0;
    return {};
}

Error fake_interface::get_device_info(const char*, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

Error fake_interface::open_device(const char* sDeviceID, DEVICE_ACCESS_FLAGS, DEV_HANDLE* phDevice)
{
    if (sDeviceID == nullptr)
        return {GC_ERR_INVALID_ID, "sDeviceID == nullptr"};
    if (std::string_view(sDeviceID) != "dev0")
        return {GC_ERR_INVALID_ID, "Unknown sDeviceID"};
    if (phDevice == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phDevice == nullptr"};
    std::lock_guard lock(m_mutex);
    // Only one device can be open at a time, whatever access flags are asked for.
    if (m_device)
        return {GC_ERR_RESOURCE_IN_USE, "Device already opened"};
    m_device = std::make_shared<fake_device>(*this, fakes_handle_of(static_cast<IInterface*>(this)));
    *phDevice = HandleMap::instance().add("dev0", std::static_pointer_cast<IDevice>(m_device), handle_kind_device);
    return {};
}

Error fake_interface::get_parent_tl(TL_HANDLE* phSystem)
{
    if (phSystem == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phSystem == nullptr"};
    *phSystem = m_parent_handle;
    return {};
}

ISystem& fake_interface::parent_system()
{
    return m_parent;
}

void fake_interface::close()
{
    // Locals are destroyed in reverse order, so this one must be declared before the lock.
    std::shared_ptr<fake_device> device;  // destroyed after unlocking: it removes its own children's handles
    std::lock_guard lock(m_mutex);
    if (m_device)
        HandleMap::instance().remove(fakes_handle_of(static_cast<IDevice*>(m_device.get())));
    device = std::move(m_device);
}

Error fake_interface::close_device(IDevice& device)
{
    HandleMap::instance().remove(fakes_handle_of(&device));
    // Declared before the lock for the same reason as in close: the device's destructor must not
    // run while this mutex is held.
    std::shared_ptr<fake_device> closed;
    std::lock_guard lock(m_mutex);
    // If another device is passed, or none is open, only the handle is removed and the call still
    // returns success.
    if (static_cast<IDevice*>(m_device.get()) == &device)
        closed = std::move(m_device);
    return {};
}

// --- fake_system

fake_system::fake_system() : fake_event_source(EVENT_MODULE) {}

fake_system::~fake_system()
{
    close();
}

Error fake_system::get_info(TL_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

Error fake_system::get_num_interfaces(std::uint32_t* piNumIfaces)
{
    if (piNumIfaces == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumIfaces == nullptr"};
    *piNumIfaces = 1;
    return {};
}

Error fake_system::get_interface_id(std::uint32_t iIndex, char* sID, std::size_t* piSize)
{
    if (iIndex >= 1)
        return {GC_ERR_INVALID_INDEX, "iIndex >= numIfaces"};
    return write_info_string_data(sID, piSize, "if0");
}

Error fake_system::get_interface_info(const char*, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return fakes_not_implemented();
}

Error fake_system::open_interface(const char* sIfaceID, IF_HANDLE* phIface)
{
    if (sIfaceID == nullptr)
        return {GC_ERR_INVALID_ID, "sIfaceID == nullptr"};
    // Here the output pointer is tested before the ID is compared, so an unknown ID together with
    // a null pointer gives GC_ERR_INVALID_PARAMETER. open_device does it the other way round.
    if (phIface == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phInterface == nullptr"};
    if (std::string_view(sIfaceID) != "if0")
        return {GC_ERR_INVALID_ID, "Unknown sIfaceID"};
    std::lock_guard lock(m_mutex);
    if (m_interface)
        return {GC_ERR_RESOURCE_IN_USE, "Interface already opened"};
    // Hands the interface its parent as a reference and as a handle, which get_parent_tl later
    // returns.
    m_interface = std::make_shared<fake_interface>(*this, fakes_handle_of(static_cast<ISystem*>(this)));
    *phIface = HandleMap::instance().add("if0", std::static_pointer_cast<IInterface>(m_interface),
                                         handle_kind_interface);
    return {};
}

Error fake_system::update_interface_list(bool8_t* pbChanged, std::uint64_t)
{
    // Counts every call, so a test can see whether an update reached the system.
    ++list_updates;
    if (pbChanged != nullptr)
        *pbChanged = 0;
    return {};
}

void fake_system::close()
{
    std::shared_ptr<fake_interface> iface;  // destroyed after unlocking
    std::lock_guard lock(m_mutex);
    // Only the interface's own handle is removed here. The rest follows when its last owner lets
    // go: its destructor closes the device, whose destructor removes the handles of the stream and
    // the port.
    if (m_interface)
        HandleMap::instance().remove(fakes_handle_of(static_cast<IInterface*>(m_interface.get())));
    iface = std::move(m_interface);
}

Error fake_system::close_interface(IInterface& iface)
{
    HandleMap::instance().remove(fakes_handle_of(&iface));
    std::shared_ptr<fake_interface> closed;
    std::lock_guard lock(m_mutex);
    // Both sides are compared as IInterface pointers. With no interface open the left side is null
    // and nothing matches.
    if (static_cast<IInterface*>(m_interface.get()) == &iface)
        closed = std::move(m_interface);
    return {};
}

// --- fake_factory

std::expected<std::shared_ptr<ISystem>, Error> fake_factory::create_system()
{
    ++created;
    auto system = std::make_shared<fake_system>();
    std::lock_guard lock(m_mutex);
    // Kept as a weak reference, so the factory does not prolong the system's life; the caller
    // becomes its owner.
    m_last_created = system;
    return system;
}

std::shared_ptr<fake_system> fake_factory::last_created()
{
    std::lock_guard lock(m_mutex);
    // Gives null if no system was created yet or if the latest one has been destroyed.
    return m_last_created.lock();
}

} // namespace gentl_fakes
