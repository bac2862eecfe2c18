/*
 * Answers a consumer's calls on one opened device and publishes the same answers as register
 * features. Information requests go through get_info, which settles the lost state, the access
 * status and the user-defined name itself and passes the rest to the shared record query. Ports
 * and streams come from the derived device's hooks, are entered in the HandleMap and are
 * remembered here as a weak reference plus a raw handle. Closing runs the other way: the handle is
 * removed, the stream is shut down, the table entry goes. The hooks and stream shutdowns run
 * without m_mutex, so they may call back into code that takes it.
 */
#include "gentl_producer/DeviceImpl.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "gentl_producer/GenApiInterfaceBuilder.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/ISystem.h"
#include "gentl_producer/default_error_message.h"
#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {
namespace {

using genicam_gen::reference_feature;

// A 256-byte string feature over the device's information.
Util::FeatureDescription info_string(DeviceImpl& device, std::string_view name, DEVICE_INFO_CMD command)
{
    return {.feature = reference_feature(name, genicam_gen::feature_kind::String),
            .reg = {.access = Util::StringBufferGetter([&device, command](char* buffer, std::size_t size) {
                        // The size parameter is this call's own copy, so the length get_info
                        // writes back goes no further. The device is captured by reference, so the
                        // getter must not be called after the device has ended.
                        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
                        return device.get_info(command, &type, buffer, &size);
                    }),
                    .length = 256}};
}

// A 32-bit register over the device's information of type T, converted.
template <class T, class Convert>
Util::ValueFunctions<std::uint32_t> info_value(DeviceImpl& device, DEVICE_INFO_CMD command, Convert convert)
{
    return {.get = [&device, command, convert](std::uint32_t& value) {
        // The zeroed value also serves text: DeviceType reads into a 32-character array, which its
        // converter then takes as a C string.
        T raw{};
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        std::size_t size = sizeof(raw);
        auto result = device.get_info(command, &type, &raw, &size);
        // On an error the caller's value stays untouched and the error itself is the register's
        // answer, as for a lost device.
        if (result.ok())
            value = convert(raw);
        return result;
    }};
}

// Present only where the device's information has them.
void add_optional_texts(Util::GenApiInterfaceBuilder& builder, const DeviceInfo& info)
{
    for (const auto& [name, text] : {std::pair{"DeviceFamilyName", &info.family_name},
                                     std::pair{"DeviceManufacturerInfo", &info.manufacturer_info}}) {
        // Tests whether the optional holds a value, not whether its text is empty: an empty text
        // that is present still gets its node.
        if (!*text)
            continue;
        const Util::FeatureDescription constant[] = {
            {.feature = reference_feature(name, genicam_gen::feature_kind::String, **text)}};
        builder.add_features(constant);
    }
}

// These values are written into the document as constants when it is built, so unlike the features
// that read through get_info they keep answering after the device is lost.
void add_gev_device_features(Util::GenApiInterfaceBuilder& builder, const DeviceInfo& info)
{
    using genicam_gen::int_representation;
    const auto constant = [](std::string_view name, std::uint64_t value, int_representation representation) {
        auto feature = reference_feature(name, genicam_gen::feature_kind::Integer, static_cast<std::int64_t>(value));
        feature.Representation = representation;
        return Util::FeatureDescription{.feature = feature};
    };
    const Util::FeatureDescription features[] = {
        constant("GevDeviceMACAddress", info.mac_address, int_representation::MACAddress),
        constant("GevDeviceIPAddress", info.ip_address, int_representation::IPV4Address),
        constant("GevDeviceSubnetMask", info.subnet_mask, int_representation::IPV4Address),
        constant("GevDeviceGateway", info.gateway, int_representation::IPV4Address),
        {.feature = reference_feature("DeviceChunkDataFormat", genicam_gen::feature_kind::Enumeration, "GigEVision")},
    };
    builder.add_features(features);
}

// Runs while the base classes are being constructed, when m_parent and m_info do not exist yet. It
// therefore works on the constructor's arguments and must not be changed to read the members.
PortInfo device_port_info(IInterface& parent, const DeviceInfo& info)
{
    const auto tl = parent.parent_system().get_transport_layer_info();
    return {info.vendor, info.model, tl.tl_type, tl.version, "DevicePort", PortModule::TLDevice};
}

// The DeviceType value of a TL type text: the reference's entries in their order.
std::uint32_t device_type_value(std::string_view tl_type)
{
    // The position in this table is the register value, so the order matters: "GEV" gives 0, "CL"
    // gives 1, "U3V" gives 4, and a text that is not listed gives 5, the table's size.
    constexpr std::array<std::string_view, 5> k_types{"GEV", "CL", "CLHS", "CXP", "U3V"};
    const auto found = std::ranges::find(k_types, tl_type);
    return static_cast<std::uint32_t>(found - k_types.begin());
}

// Removes the handle of an object the device handed out: the live object's
// entry, or a dead one, never that of a newer object at the same address.
void remove_handed_out(void* handle, const std::shared_ptr<IHandleTarget>& alive)
{
    // Null means that no handle was ever handed out, for example when get_port was never called.
    if (handle == nullptr)
        return;
    // With the owner already gone, alive is null: an entry whose object is dead too is removed,
    // while a living object under the same handle differs from null and keeps its entry.
    const auto found = HandleMap::instance().lookup(handle);
    if (!found.object || found.object == alive)
        HandleMap::instance().remove(handle);
}

Error device_lost()
{
    return {DeviceImpl::k_device_lost, "Device lost"};
}

} // namespace

DeviceImpl::DeviceImpl(IInterface& parent, const DeviceInfo& info, DEVICE_ACCESS_FLAGS iOpenFlags)
    : VirtualPortImpl(info.id, device_port_info(parent, info), genicam_fixup::reference_row::gentl_device,
                      k_device_registers),
      TrackedObject("DeviceImpl"), m_parent(parent), m_info(info), m_access_flags(iOpenFlags),
      m_error_event(*this, EVENT_ERROR, [] { return std::make_shared<ErrorEvent>(); }),
      m_module_event(*this, EVENT_MODULE, [] { return std::make_shared<GenApiEvent>(EVENT_MODULE); })
{
}

DeviceImpl::~DeviceImpl()
{
    // Streams go before the port and the device's own handle. The derived part has already been
    // destroyed here, so a stream that still needs its members must have been closed by the
    // derived destructor.
    close_open_data_streams();
    std::shared_ptr<IHandleTarget> port;
    void* port_handle = nullptr;
    {
        // Only the copying happens under the lock. The port reference is declared outside this
        // block, so if it turns out to be the last one, the port is destroyed after the lock is
        // released.
        std::lock_guard lock(m_mutex);
        port = m_remote_port.lock();
        port_handle = m_remote_port_handle;
    }
    remove_handed_out(port_handle, port);
    HandleMap::instance().remove(static_cast<IHandleTarget*>(this));
}

void DeviceImpl::close_open_data_streams()
{
    // Closing a stream may reach close_data_stream, which changes the table:
    // the walk goes over a copy taken out of it.
    std::map<std::string, open_stream> closing;
    {
        // The swap leaves the table empty, so a second call, such as the destructor's after a
        // derived destructor's, finds nothing to close.
        std::lock_guard lock(m_mutex);
        closing.swap(m_open_streams);
    }
    for (const auto& [id, entry] : closing) {
        auto stream = entry.stream.lock();
        // The handle is removed before the shutdown, so new calls can no longer find the stream
        // through it while it ends. If the stream object is already gone, removing the handle is
        // all that remains to do.
        remove_handed_out(entry.handle, stream);
        if (stream)
            stream->shutdown();
    }
}

Error DeviceImpl::get_port(PORT_HANDLE* phRemoteDevice)
{
    if (phRemoteDevice == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "ppRemoteDevice == nullptr"};
    // Held across the whole creation, so two simultaneous calls cannot create two ports. The mutex
    // is not recursive: CreateRemotePortImpl must not call get_port or open_data_stream on this
    // device, or it would deadlock.
    std::lock_guard open_lock(m_open_mutex);
    {
        std::lock_guard lock(m_mutex);
        // Repeated calls share one port as long as the derived device keeps it alive; once it has
        // expired, a new one is created.
        if (auto port = m_remote_port.lock()) {
            *phRemoteDevice = port.get();
            return {};
        }
    }
    auto created = CreateRemotePortImpl();
    if (!created)
        return created.error();
    std::shared_ptr<IHandleTarget> port = std::move(*created);
    if (!port)
        return {GC_ERR_ERROR, "The device created no remote port"};
    // The port is registered under an id derived from the device's: a device "cam1" gets
    // "cam1_remotePortId".
    void* handle = HandleMap::instance().add(m_info.id + "_remotePortId", port, handle_kind_port);
    {
        std::lock_guard lock(m_mutex);
        m_remote_port = port;
        m_remote_port_handle = handle;
    }
    *phRemoteDevice = handle;
    return {};
}

Error DeviceImpl::get_num_data_streams(std::uint32_t* piNumDataStreams)
{
    if (piNumDataStreams == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumDataStreams == nullptr"};
    *piNumDataStreams = static_cast<std::uint32_t>(EnumDataStreamsImpl().size());
    return {};
}

Error DeviceImpl::get_data_stream_id(std::uint32_t iIndex, char* sDataStreamID, std::size_t* piSize)
{
    // One enumeration serves both the range check and the access, so the index stays valid even if
    // the next enumeration would differ.
    const auto ids = EnumDataStreamsImpl();
    if (iIndex >= ids.size())
        return {GC_ERR_INVALID_INDEX, "iIndex >= numDataStreams"};
    return write_info_string_data(sDataStreamID, piSize, ids[iIndex]);
}

Error DeviceImpl::open_data_stream(const char* sDataStreamID, DS_HANDLE* phDataStream)
{
    if (phDataStream == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phDataStream == nullptr"};
    if (sDataStreamID == nullptr)
        return {GC_ERR_INVALID_ID, "Unknown sDataStreamID"};
    const std::string id(sDataStreamID);
    // An unknown id is refused before any lock is taken, and phDataStream is written only once the
    // stream is registered and entered in the table.
    const auto ids = EnumDataStreamsImpl();
    if (std::ranges::find(ids, id) == ids.end())
        return {GC_ERR_INVALID_ID, "Unknown sDataStreamID"};
    // Keeps the in-use check below true until the entry is added: m_mutex is released while the
    // hook runs, but no other open can slip in between. OpenDataStreamImpl must therefore not open
    // a stream or request the port on this device.
    std::lock_guard open_lock(m_open_mutex);
    {
        std::lock_guard lock(m_mutex);
        // Alive or not, the entry stays until the stream is closed.
        if (m_open_streams.contains(id))
            return {GC_ERR_RESOURCE_IN_USE, {}};
    }
    auto opened = OpenDataStreamImpl(id);
    if (!opened)
        return opened.error();
    std::shared_ptr<IDataStream> stream = std::move(*opened);
    if (!stream)
        return {GC_ERR_ERROR, "The device created no data stream"};
    void* handle = HandleMap::instance().add(id, stream, handle_kind_data_stream);
    // Adding the entry can throw for lack of memory. The handle must then be taken back, or it
    // would stay registered for a stream the caller never received. The lock has been released by
    // the time the handler runs.
    try {
        std::lock_guard lock(m_mutex);
        m_open_streams.emplace(id, open_stream{stream, handle});
    } catch (...) {
        HandleMap::instance().remove(handle);
        throw;
    }
    *phDataStream = handle;
    return {};
}

Error DeviceImpl::get_info(DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize)
{
    // Comes before every other case, so even the access status and the user-defined name are
    // refused once the device is lost.
    if (m_lost.load())
        return device_lost();
    // The record's own status is passed over, because the answer here depends on how this device
    // was opened: read-only flags give OPEN_READONLY, all other flags OPEN_READWRITE.
    if (iInfoCmd == DEVICE_INFO_ACCESS_STATUS) {
        const auto status = m_access_flags == DEVICE_ACCESS_READONLY ? DEVICE_ACCESS_STATUS_OPEN_READONLY
                                                                      : DEVICE_ACCESS_STATUS_OPEN_READWRITE;
        return write_info_int32(piType, pBuffer, piSize, status);
    }
    // Goes through the virtual getter, so a derived device can supply a current name in place of
    // the record's.
    if (iInfoCmd == DEVICE_INFO_USER_DEFINED_NAME) {
        const auto name = get_user_defined_name();
        if (!name)
            return name.error();
        return write_info_string(piType, pBuffer, piSize, *name);
    }
    return query_device_info(m_info, iInfoCmd, piType, pBuffer, piSize);
}

// The handle is the address of the parent's IHandleTarget part. The cast matters, since with
// several base classes the address of another part may differ; close_data_stream and the
// destructor form their handles the same way.
Error DeviceImpl::get_parent_if(IF_HANDLE* phIface)
{
    if (phIface == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phIface == nullptr"};
    *phIface = static_cast<IHandleTarget*>(&m_parent);
    return {};
}

std::string DeviceImpl::get_id()
{
    return m_info.id;
}

IInterface& DeviceImpl::parent_interface()
{
    return m_parent;
}

Error DeviceImpl::close_data_stream(IDataStream& stream)
{
    HandleMap::instance().remove(static_cast<IHandleTarget*>(&stream));
    // The entry is still in the table during the shutdown, so an attempt to open the same id
    // meanwhile gets GC_ERR_RESOURCE_IN_USE instead of a second stream beside one that is still
    // ending.
    stream.shutdown();
    const auto id = stream.get_id();
    std::shared_ptr<IDataStream> open;  // released after the lock
    std::lock_guard lock(m_mutex);
    // Only this object's entry (or a dead one): a stale close must not drop a reopened stream.
    if (auto entry = m_open_streams.find(id); entry != m_open_streams.end()) {
        // Example: stream A is closed, its id is opened again as B, then A is closed once more.
        // The entry now holds B, which is not A, so it stays.
        open = entry->second.stream.lock();
        if (!open || open.get() == &stream)
            m_open_streams.erase(entry);
    }
    return {};
}

std::expected<std::string, Error> DeviceImpl::get_user_defined_name()
{
    if (!m_info.user_defined_name)
        return std::unexpected(Error{GC_ERR_NOT_IMPLEMENTED, {}});
    return *m_info.user_defined_name;
}

Util::DocumentIdentity DeviceImpl::get_document_identity()
{
    return {m_info.vendor, m_info.model, m_info.display_name};
}

void DeviceImpl::notify_device_lost()
{
    // Set before the event is raised, so a consumer woken by the event already gets the lost
    // answer from get_info.
    m_lost.store(true);
    raise_error(device_lost());
}

void DeviceImpl::raise_error(const Error& error)
{
    auto event = m_error_event.held();
    if (!event)
        return;
    if (error.message.empty())
        event->push_error(error.code, default_error_message(error.code));
    else
        event->push_error(error.code, error.message);
}

Error DeviceImpl::query_device_info(const DeviceInfo& info, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                    void* pBuffer, std::size_t* piSize)
{
    // The qualification is needed: the plain name would find this member again and recurse without
    // end.
    return Producer::query_device_info(info, iInfoCmd, piType, pBuffer, piSize);
}

void DeviceImpl::build_register_map(Util::GenApiInterfaceBuilder& builder)
{
    using genicam_gen::feature_kind;
    const Util::FeatureDescription information[] = {
        info_string(*this, "DeviceID", DEVICE_INFO_ID),
        info_string(*this, "DeviceSerialNumber", DEVICE_INFO_SERIAL_NUMBER),
        info_string(*this, "DeviceVendorName", DEVICE_INFO_VENDOR),
        info_string(*this, "DeviceModelName", DEVICE_INFO_MODEL),
        info_string(*this, "DeviceVersion", DEVICE_INFO_VERSION),
        {.feature = reference_feature("DeviceType", feature_kind::Enumeration),
         .reg = {.access = info_value<std::array<char, 32>>(
                     *this, DEVICE_INFO_TLTYPE, [](const auto& tl_type) { return device_type_value(tl_type.data()); })}},
        info_string(*this, "DeviceDisplayName", DEVICE_INFO_DISPLAYNAME),
        {.feature = reference_feature("DeviceTimestampFrequency", feature_kind::Integer),
         .reg = {.access = Util::ValueFunctions<std::uint64_t>{.get = [this](std::uint64_t& value) {
                     INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
                     std::size_t size = sizeof(value);
                     return get_info(DEVICE_INFO_TIMESTAMP_FREQUENCY, &type, &value, &size);
                 }}}},
        {.feature = reference_feature("DeviceAccessStatus", feature_kind::Enumeration),
         .reg = {.access = info_value<std::int32_t>(*this, DEVICE_INFO_ACCESS_STATUS, [](std::int32_t status) {
                     return static_cast<std::uint32_t>(status);
                 })}},
    };
    // These features call get_info at each read, so they follow the device's state, whereas the
    // texts added next are fixed when the document is built.
    builder.add_features(information);
    add_optional_texts(builder, m_info);
    // The selector's range of 0 to 0 goes with StreamID below, which reads index 0.
    auto stream_selector = reference_feature("StreamSelector", feature_kind::Integer);
    stream_selector.Min = 0;
    stream_selector.Max = 0;
    const Util::FeatureDescription streams[] = {
        {.feature = reference_feature("DeviceEndianessMechanism", feature_kind::Enumeration, "Standard")},
        {.feature = stream_selector},
        {.feature = reference_feature("StreamID", feature_kind::String),
         .reg = {.access = Util::StringBufferGetter([this](char* buffer, std::size_t size) {
                     // Enumerates at each read; a device that lists no streams answers
                     // GC_ERR_INVALID_INDEX.
                     return get_data_stream_id(0, buffer, &size);
                 }),
                 .length = 256}},
    };
    builder.add_features(streams);
    if (m_info.tl_type == "GEV")
        add_gev_device_features(builder, m_info);
}

} // namespace GenTL::Producer
