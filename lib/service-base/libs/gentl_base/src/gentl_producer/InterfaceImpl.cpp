/*
 * Keeps the device list of one GenTL interface and the devices opened from it, and shows both
 * through a GenApi register map. update_device_list() refills the list from EnumDevices(), the
 * lookups and selectors read it, and open_device() turns an entry into an object with a handle,
 * which close_device() or close() takes back. m_mutex guards the list, the open devices and the
 * selector indices; m_open_mutex keeps whole opens apart and is taken first. The register
 * callbacks run later, take m_mutex themselves and refer to members, so they must not outlive the
 * interface.
 */
#include "gentl_producer/InterfaceImpl.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gentl_producer/DeviceImpl.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {
namespace {

// An open stream's handle keeps its device object alive, so the device's
// end alone would not reach its streams: they end with the close, their
// handles go and every wait on them ends.
void close_streams_of(IDevice& device)
{
    // The cast gives null for a device not built on DeviceImpl, and such a device is passed over.
    if (auto* generic = dynamic_cast<DeviceImpl*>(&device))
        generic->close_open_data_streams();
}

// Runs in the constructor's initialiser list, before the members exist, so it works from the
// parent alone. Vendor, model, type and version are the transport layer's; the port name and
// module kind are fixed here.
PortInfo interface_port_info(ISystem& parent)
{
    const auto tl = parent.get_transport_layer_info();
    return {tl.vendor_name, tl.model_name, tl.tl_type, tl.version, "InterfacePort", PortModule::TLInterface};
}

// Converts to the IHandleTarget part before the pointer becomes void*. A void* made from another
// base of the object could hold a different address, which would not match the handle.
void* device_handle_of(IDevice& device)
{
    return static_cast<IHandleTarget*>(&device);
}

Error no_device_selected()
{
    return {GC_ERR_INVALID_INDEX, "DeviceSelector >= iNumDevices"};
}

// A selector over a list: its maximum, its availability, its index register
// and the Integer node. Answers the name of the availability register, which
// the nodes of the selected item use.
template <class Item>
std::string add_selector(Util::GenApiInterfaceBuilder& builder, std::string_view name, std::mutex& mutex,
                         const std::vector<Item>& items, std::uint32_t& index, std::string_view invalidator,
                         std::optional<std::uint64_t> event_id)
{
    // The callbacks hold mutex, items and index by reference and look at them on each access, so
    // list changes show without rebuilding the map. The three must therefore live as long as the
    // registers. The node references are used again below, so the builder must keep them valid
    // while it adds more nodes.
    auto& max_register = builder.add_uint32_register(
        fmt::format("{}MaxRegister", name),
        [&mutex, &items](std::uint32_t& value) {
            std::lock_guard lock(mutex);
            // The highest index, so 3 items give 2. An empty list is handled apart because size()
            // - 1 would wrap around; its 0 looks like a list of one, and the availability register
            // tells the two cases apart.
            value = items.empty() ? 0 : static_cast<std::uint32_t>(items.size() - 1);
            return Error{};
        },
        {});
    auto& available_register = builder.add_bool_register(
        fmt::format("{}AvailableRegister", name),
        [&mutex, &items](bool& value) {
            std::lock_guard lock(mutex);
            value = !items.empty();
            return Error{};
        },
        {});
    // Read and written under the interface's lock, never range-checked: an
    // index past the list shows only in the reads of the selected item.
    auto& index_register = builder.add_uint32_register(
        fmt::format("{}Register", name),
        [&mutex, &index](std::uint32_t& value) {
            std::lock_guard lock(mutex);
            value = index;
            return Error{};
        },
        [&mutex, &index](std::uint32_t value) {
            std::lock_guard lock(mutex);
            index = value;
            return Error{};
        });
    // Keeps GenApi from answering with a remembered index, so a read reaches the getter above.
    index_register.Cachable = genicam_gen::cachable::NoCache;
    auto& selector = builder.add_integer_node(name);
    selector.Value = genicam_gen::make_link_elem(index_register);
    selector.Min = std::int64_t{0};
    // A link instead of a number, so the upper bound follows the list as it grows or shrinks.
    selector.Max = genicam_gen::make_link_elem(max_register);
    selector.pIsAvailable = available_register.Name;
    // The invalidator names the node whose use makes cached values of these registers stale.
    // DeviceSelector passes DeviceUpdateList; the subnet and gateway selectors pass an empty name
    // and skip this.
    for (genicam_gen::register_base* reg :
         std::initializer_list<genicam_gen::register_base*>{&max_register, &available_register, &index_register})
        if (!invalidator.empty())
            reg->pInvalidator = {std::string(invalidator)};
    // Ties the nodes to the event that announces a change of the list; nullopt leaves them without
    // one.
    for (genicam_gen::node_base* node :
         std::initializer_list<genicam_gen::node_base*>{&max_register, &available_register, &index_register,
                                                        &selector})
        node->EventID = event_id;
    return available_register.Name;
}

// The read of one selected item's value: GC_ERR_INVALID_INDEX with the node's name, the
// index and the item count when the index is past the list.
template <class Value, class Item, class Getter>
Util::ValueGetter<Value> build_item_query(std::mutex& mutex, const std::vector<Item>& items,
                                          const std::uint32_t& index, std::string name, Getter get)
{
    // The getter outlives this call, so it owns its name and the get function, while the list and
    // index stay references to the live values.
    return [&mutex, &items, &index, name = std::move(name), get](Value& value) {
        std::lock_guard lock(mutex);
        // Tested under the same lock as the read below, so the list cannot shrink in between. With
        // 2 items, index 1 passes and index 2 fails with "(2) >= num items (2)".
        if (index >= items.size())
            return Error{GC_ERR_INVALID_INDEX, fmt::format("{} ({}) >= num items ({})", name, index, items.size())};
        value = static_cast<Value>(get(items[index]));
        return Error{};
    };
}

// Marks a feature and the register behind it as available only while its
// selector points at an item.
template <class K>
void set_available(Util::GenApiInterfaceBuilder& builder, K& feature, const std::string& available)
{
    feature.pIsAvailable = available;
    // A feature that holds a plain value has no register behind it to mark.
    if (!feature.Value.is_link())
        return;
    // The link carries just a name, so the register is looked up among the builder's nodes. Its
    // concrete type varies, hence the visit.
    if (auto* node = builder.nodes().find_node(feature.Value.link.Name))
        std::visit([&](auto& reg) { reg.pIsAvailable = available; }, *node);
}

} // namespace

// Bases are initialised before members, so info.id is still intact for VirtualPortImpl when info
// is moved into m_info afterwards. The port information has to come from parent for the same
// reason: m_parent is not set yet.
InterfaceImpl::InterfaceImpl(ISystem& parent, InterfaceInfo info)
    : VirtualPortImpl(info.id, interface_port_info(parent), genicam_fixup::reference_row::gentl_interface,
                      k_interface_registers),
      TrackedObject("InterfaceImpl"), m_info(std::move(info)), m_parent(parent),
      m_module_event(*this, EVENT_MODULE, [] { return std::make_shared<GenApiEvent>(EVENT_MODULE); })
{
}

InterfaceImpl::~InterfaceImpl()
{
    // Has to come first: it needs the members that hold the open devices. Inside a destructor the
    // call reaches this class's close(), not an override in a derived class, whose part is already
    // gone.
    close();
    HandleMap::instance().remove(static_cast<IHandleTarget*>(this));
}

Error InterfaceImpl::get_info(INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                              std::size_t* piSize)
{
    // Reads m_info without taking m_mutex, so these strings must not change while calls can
    // arrive.
    switch (iInfoCmd) {
    case INTERFACE_INFO_ID:
        return write_info_string(piType, pBuffer, piSize, m_info.id);
    case INTERFACE_INFO_DISPLAYNAME:
        return write_info_string(piType, pBuffer, piSize, m_info.display_name);
    case INTERFACE_INFO_TLTYPE:
        return write_info_string(piType, pBuffer, piSize, m_info.tl_type);
    default:
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

Error InterfaceImpl::get_num_devices(std::uint32_t* piNumDevices)
{
    if (piNumDevices == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumDevices == nullptr"};
    // Counts the stored list and starts no search. The number can be out of date once the lock is
    // gone, which is why get_device_id() tests its index again.
    std::lock_guard lock(m_mutex);
    *piNumDevices = static_cast<std::uint32_t>(m_devices.size());
    return {};
}

Error InterfaceImpl::get_device_id(std::uint32_t iIndex, char* sIDeviceID, std::size_t* piSize)
{
    std::lock_guard lock(m_mutex);
    if (iIndex >= m_devices.size())
        return {GC_ERR_INVALID_INDEX, "iIndex >= numDevices"};
    // Written with the lock still held, because the id is read straight from the list entry.
    return write_info_string_data(sIDeviceID, piSize, m_devices[iIndex].id);
}

Error InterfaceImpl::update_device_list(bool8_t* pbChanged, std::uint64_t iTimeout)
{
    // Runs without m_mutex, so readers are not held up for as long as the search takes. On failure
    // the stored list stays as it was.
    auto listed = EnumDevices(iTimeout);
    if (!listed)
        return listed.error();
    std::vector<DeviceInfo> replaced;  // the old entries go after the lock
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        // Vectors compare element by element, so the same devices in a different order also count
        // as a change.
        changed = *listed != m_devices;
        if (changed) {
            // Open devices and the selector are left alone. If index 2 was selected and the list
            // shrinks from 3 entries to 1, reads of the selected device fail until the index or
            // the list changes.
            replaced = std::exchange(m_devices, std::move(*listed));
        }
    }
    // The flag is optional: the DeviceUpdateList command passes null.
    if (pbChanged != nullptr)
        *pbChanged = changed ? 1 : 0;
    return {};
}

Error InterfaceImpl::get_device_info(const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, std::size_t* piSize)
{
    if (sDeviceID == nullptr)
        return {GC_ERR_INVALID_ID, "sDeviceID == nullptr"};
    // Filled under the lock and used after it. The copied entry survives a list update, and the
    // shared pointer keeps an open device alive while it answers, so no device is called with
    // m_mutex held.
    device_snapshot device;
    {
        std::lock_guard lock(m_mutex);
        const auto found = std::ranges::find(m_devices, std::string_view(sDeviceID), &DeviceInfo::id);
        if (found == m_devices.end())
            return {GC_ERR_INVALID_ID, "Unknown sDeviceID"};
        device = {*found, opened_device_locked(found->id)};
    }
    return answer_device_info(device, iInfoCmd, piType, pBuffer, piSize);
}

// The caller must already hold m_mutex. Taking it here would lock a std::mutex twice from one
// thread, since get_device_info() and selected_device() call this under their own lock.
std::shared_ptr<IDevice> InterfaceImpl::opened_device_locked(const std::string& id) const
{
    const auto found = m_opened_devices.find(id);
    return found == m_opened_devices.end() ? nullptr : found->second;
}

Error InterfaceImpl::answer_device_info(const device_snapshot& device, DEVICE_INFO_CMD iInfoCmd,
                                        INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize)
{
    // An open device knows its current access status; the list only the one
    // it had when it was made.
    if (iInfoCmd == DEVICE_INFO_ACCESS_STATUS && device.opened)
        return device.opened->get_info(iInfoCmd, piType, pBuffer, piSize);
    return DeviceImpl::query_device_info(device.entry, iInfoCmd, piType, pBuffer, piSize);
}

Error InterfaceImpl::open_device(const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, DEV_HANDLE* phDevice)
{
    if (sDeviceID == nullptr)
        return {GC_ERR_INVALID_ID, "sDeviceID == nullptr"};
    if (phDevice == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phDevice == nullptr"};
    // Held for the whole open, since m_mutex is released while OpenDeviceImpl() runs. Without it
    // two calls for one id could both pass the "already opened" test; now the second waits and
    // gets GC_ERR_RESOURCE_IN_USE if the first succeeded.
    std::lock_guard open_lock(m_open_mutex);
    DeviceInfo entry;
    {
        std::lock_guard lock(m_mutex);
        const auto found = std::ranges::find(m_devices, std::string_view(sDeviceID), &DeviceInfo::id);
        if (found == m_devices.end())
            return {GC_ERR_INVALID_ID, "Unknown sDeviceID"};
        if (m_opened_devices.contains(found->id))
            return {GC_ERR_RESOURCE_IN_USE, "Device already opened"};
        // Copied, because a list update may replace the vector while the device is being opened.
        entry = *found;
    }
    auto opened = OpenDeviceImpl(entry, iOpenFlags);
    if (!opened)
        return opened.error();
    std::shared_ptr<IDevice> device = std::move(*opened);
    // A result without an error can still carry a null pointer, which must not get a handle.
    if (!device)
        return {GC_ERR_ERROR, "The interface created no device"};
    void* handle = HandleMap::instance().add(entry.id, device, handle_kind_device);
    // The handle already exists here. If storing the device throws, the handle is taken back, so
    // none remains for a device that close() would not find. The caller's out-parameter is written
    // after both steps succeed.
    try {
        std::lock_guard lock(m_mutex);
        m_opened_devices.emplace(entry.id, device);
    } catch (...) {
        HandleMap::instance().remove(handle);
        throw;
    }
    *phDevice = handle;
    return {};
}

Error InterfaceImpl::get_parent_tl(TL_HANDLE* phSystem)
{
    if (phSystem == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phSystem == nullptr"};
    *phSystem = static_cast<IHandleTarget*>(&m_parent);
    return {};
}

std::string InterfaceImpl::get_id()
{
    return m_info.id;
}

ISystem& InterfaceImpl::parent_system()
{
    return m_parent;
}

// May run more than once: after an explicit close the destructor calls it again and finds an empty
// map.
void InterfaceImpl::close()
{
    std::map<std::string, std::shared_ptr<IDevice>> closing;  // released after the lock
    {
        std::lock_guard lock(m_mutex);
        // The handles go before the streams are ended, so they stop naming devices that are
        // closing. m_opened_devices still holds a reference to each device, so removing a handle
        // cannot destroy one under the lock.
        for (const auto& [id, device] : m_opened_devices)
            HandleMap::instance().remove(device_handle_of(*device));
        closing.swap(m_opened_devices);
    }
    // Runs without m_mutex, on devices that this interface no longer lists as open. The references
    // in closing keep them alive until the function returns.
    for (const auto& [id, device] : closing)
        close_streams_of(*device);
}

Error InterfaceImpl::close_device(IDevice& device)
{
    // The device is used again below, so the caller must keep it alive across the loss of its
    // handle.
    HandleMap::instance().remove(device_handle_of(device));
    close_streams_of(device);
    const auto id = device.get_id();
    std::shared_ptr<IDevice> released;  // released after the lock
    // Declared after released and so destroyed before it: the mutex is free by the time the last
    // reference may go and the device's destructor runs.
    std::lock_guard lock(m_mutex);
    // Only this object's entry: a stale close must not drop a reopened device.
    if (auto entry = m_opened_devices.find(id); entry != m_opened_devices.end() && entry->second.get() == &device) {
        released = std::move(entry->second);
        m_opened_devices.erase(entry);
    }
    // Also the answer when no entry matched, so closing a device twice is no error.
    return {};
}

// Identifies the transport layer and nothing of the single interface, so the interfaces of one
// system give the same identity.
Util::DocumentIdentity InterfaceImpl::get_document_identity()
{
    const auto tl = m_parent.get_transport_layer_info();
    return {tl.vendor_name, tl.model_name, tl.display_name};
}

// Hands out a copy, which stays valid when the list is replaced. An empty list gives nullopt for
// index 0 too.
std::optional<DeviceInfo> InterfaceImpl::selected_device_info()
{
    std::lock_guard lock(m_mutex);
    if (m_device_selector >= m_devices.size())
        return std::nullopt;
    return m_devices[m_device_selector];
}

void InterfaceImpl::raise_genapi_event(std::uint64_t event_id, const void* data, std::size_t length)
{
    // Without a held event the data is dropped, not kept for a later registration.
    if (auto event = m_module_event.held())
        event->push_event(event_id, data, length);
}

void InterfaceImpl::raise_device_list_changed_event()
{
    // The data is the event id, little-endian, as the event register reads it.
    const std::array<std::uint8_t, 2> data{0x01, 0x30};
    // Low byte first, the two bytes read back as 0x3001. They are written out by hand, so they
    // must be kept in step with k_device_list_changed_event, and their count with the length of
    // EventDeviceListChangedRegister.
    raise_genapi_event(k_device_list_changed_event, data.data(), data.size());
}

// Takes the entry and its open device under one lock, so that both belong to the same selection.
std::expected<InterfaceImpl::device_snapshot, Error> InterfaceImpl::selected_device()
{
    std::lock_guard lock(m_mutex);
    if (m_device_selector >= m_devices.size())
        return std::unexpected(no_device_selected());
    const auto& entry = m_devices[m_device_selector];
    return device_snapshot{entry, opened_device_locked(entry.id)};
}

Util::StringBufferGetter InterfaceImpl::build_device_string_query(DEVICE_INFO_CMD iInfoCmd)
{
    // Answered from one snapshot of the selected entry: a list update in
    // between must not turn the selection into an unknown id.
    return [this, iInfoCmd](char* buffer, std::size_t size) {
        const auto device = selected_device();
        if (!device)
            return device.error();
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        // size is the callback's own copy, so the length written back to it goes no further; the
        // register's user sees the buffer and the Error.
        return answer_device_info(*device, iInfoCmd, &type, buffer, &size);
    };
}

void InterfaceImpl::build_register_map(Util::GenApiInterfaceBuilder& builder)
{
    const auto add_info_string = [&](std::string_view name, INTERFACE_INFO_CMD command) {
        // The callback stays with the register after this function ends, so it takes command by
        // value and not through the outer reference capture.
        builder.add_string_feature(name, 256, [this, command](char* buffer, std::size_t size) {
            INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
            return get_info(command, &type, buffer, &size);
        });
    };
    add_info_string("InterfaceID", INTERFACE_INFO_ID);
    add_info_string("InterfaceDisplayName", INTERFACE_INFO_DISPLAYNAME);
    builder.add_enumeration_constant("InterfaceType", tl_type_entry(m_info.tl_type));
    builder.add_integer_constant("InterfaceTLVersionMajor", 1);
    builder.add_integer_constant("InterfaceTLVersionMinor", 5);
    // A command has nowhere to put the changed flag, so it passes null and reports just the Error.
    builder.add_command_feature("DeviceUpdateList",
                                [this] { return update_device_list(nullptr, k_update_command_timeout); });

    // The event's data lands on its own port; a consumer's GenApi event
    // handling places it at the port's start, where the register reads it
    // as the register map reads every value: little-endian, unsigned.
    auto& event_port = builder.add_port_node("EventDeviceListChangedPort");
    event_port.EventID = k_device_list_changed_event;
    genicam_gen::IntReg event_register{"EventDeviceListChangedRegister"};
    event_register.Length = std::uint64_t{2};
    event_register.AccessMode = genicam_gen::access_mode::RO;
    event_register.pPort = event_port.Name;
    event_register.Sign = genicam_gen::sign::Unsigned;
    event_register.Endianess = genicam_gen::endianess::LittleEndian;
    // event_register is moved from here; later uses have to go through the returned node.
    auto& event_register_node = builder.nodes().add_node(std::move(event_register));
    auto& event_node = builder.add_integer_node("EventDeviceListChanged");
    event_node.Value = genicam_gen::make_link_elem(event_register_node);

    // Must come before add_device_nodes(), which needs the availability register's name and looks
    // up the DeviceSelector node.
    const auto available = add_selector(builder, "DeviceSelector", m_mutex, m_devices, m_device_selector,
                                        "DeviceUpdateList", k_device_list_changed_event);
    add_device_nodes(builder, available);
    // The type has to match exactly; an interface of another type gets none of the address nodes.
    if (m_info.tl_type == "GEV")
        add_gev_nodes(builder, available);
}

void InterfaceImpl::add_device_nodes(Util::GenApiInterfaceBuilder& builder, const std::string& available)
{
    using genicam_gen::feature_kind;
    // Every per-device feature and its register are available while the
    // selector points at a device.
    const auto per_device = [&](std::string_view name, feature_kind kind, Util::RegisterAccess access,
                                std::uint64_t length = 0) {
        // Starts from the reference's node and replaces its availability, so that feature and
        // register follow the same selector.
        auto feature = genicam_gen::reference_feature(name, kind);
        feature.pIsAvailable = available;
        return Util::FeatureDescription{
            .feature = feature, .reg = {.access = std::move(access), .length = length, .pIsAvailable = available}};
    };
    auto user_id = per_device("DeviceUserID", feature_kind::String,
                              build_device_string_query(DEVICE_INFO_USER_DEFINED_NAME), 128);
    // The feature needs more than a selected device: the entry must also have a user-defined name.
    // The register itself keeps the selector's availability, so for a device without a name the
    // feature alone is unavailable.
    user_id.feature.pIsAvailable = "DeviceUserID_AvailableRegister";
    user_id.reg.name = "DeviceUserIDRegister";
    const Util::FeatureDescription features[] = {
        per_device("DeviceID", feature_kind::String, build_device_string_query(DEVICE_INFO_ID), 256),
        per_device("DeviceVendorName", feature_kind::String, build_device_string_query(DEVICE_INFO_VENDOR), 256),
        per_device("DeviceModelName", feature_kind::String, build_device_string_query(DEVICE_INFO_MODEL), 256),
        per_device("DeviceSerialNumber", feature_kind::String, build_device_string_query(DEVICE_INFO_SERIAL_NUMBER),
                   256),
        // Not the reference's node: its register is shorter and answers
        // without asking the device information.
        {.feature = {.name = "DeviceVersion", .kind = feature_kind::String, .ToolTip = "Version of the remote Device.",
                     .Description = "Version of the remote Device.", .DisplayName = "Device Version",
                     .Visibility = genicam_gen::visibility::Expert, .ImposedAccessMode = genicam_gen::access_mode::RO,
                     .pIsAvailable = available, .category = "DeviceEnumeration"},
         .reg = {.name = "DeviceVersion_Register", .access = selected_device_version(), .length = 64,
                 .pIsAvailable = available}},
        user_id,
        {.reg = {.name = "DeviceUserID_AvailableRegister", .access = selected_device_has_user_id()}},
        per_device("DeviceAccessStatus", feature_kind::Enumeration, selected_device_access_status()),
        per_device("DeviceTLVersionMajor", feature_kind::Integer, selected_device_field(&DeviceInfo::tl_version_major)),
        per_device("DeviceTLVersionMinor", feature_kind::Integer, selected_device_field(&DeviceInfo::tl_version_minor)),
    };
    builder.add_features(features);
    // DeviceVersion is described by hand above, so its link from the selector is added here as
    // well, unless it is already present.
    if (auto* selector = builder.nodes().find_node<genicam_gen::Integer>("DeviceSelector");
        selector && std::ranges::find(selector->pSelected, "DeviceVersion") == selector->pSelected.end())
        selector->pSelected.emplace_back("DeviceVersion");
}

// Reads the list entry directly, so an open device is not asked. An index past the list gives
// GC_ERR_INVALID_INDEX without a text.
Util::StringFunctions InterfaceImpl::selected_device_version()
{
    return {.get = [this](std::string& value) {
        std::lock_guard lock(m_mutex);
        if (m_device_selector >= m_devices.size())
            return Error{GC_ERR_INVALID_INDEX, {}};
        value = m_devices[m_device_selector].version;
        return Error{};
    }};
}

Util::ValueFunctions<bool> InterfaceImpl::selected_device_has_user_id()
{
    return {.get = [this](bool& value) {
        std::lock_guard lock(m_mutex);
        // An index past the list reads as false, not as an error, because this value itself
        // answers whether DeviceUserID can be used. The index test must stay on the left, as it
        // guards the element access.
        value = m_device_selector < m_devices.size() && m_devices[m_device_selector].user_defined_name.has_value();
        return Error{};
    }};
}

// Goes through answer_device_info(), so an open device reports its current status and a closed one
// the status from the list. The status is fetched as a signed 32-bit number and stored on success
// alone; a failure leaves value untouched.
Util::ValueFunctions<std::uint32_t> InterfaceImpl::selected_device_access_status()
{
    return {.get = [this](std::uint32_t& value) {
        const auto device = selected_device();
        if (!device)
            return device.error();
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        std::int32_t status = 0;
        std::size_t size = sizeof(status);
        auto result = answer_device_info(*device, DEVICE_INFO_ACCESS_STATUS, &type, &status, &size);
        if (result.ok())
            value = static_cast<std::uint32_t>(status);
        return result;
    }};
}

// The member pointer picks the number to read, so the major and minor version share one getter.
Util::ValueFunctions<std::uint32_t> InterfaceImpl::selected_device_field(std::uint32_t DeviceInfo::*field)
{
    return {.get = [this, field](std::uint32_t& value) {
        std::lock_guard lock(m_mutex);
        if (m_device_selector >= m_devices.size())
            return no_device_selected();
        value = m_devices[m_device_selector].*field;
        return Error{};
    }};
}

void InterfaceImpl::add_gev_nodes(Util::GenApiInterfaceBuilder& builder, const std::string& devices_available)
{
    // Read once, while the map is built: a later change of m_info.mac_address would not show here.
    builder.add_integer_constant("GevInterfaceMACAddress", m_info.mac_address).Representation =
        genicam_gen::int_representation::MACAddress;

    // The subnets belong to m_info and not to the device list, so neither the update command nor
    // the list event is tied to this selector.
    const auto subnets_available = add_selector(builder, "GevInterfaceSubnetSelector", m_mutex, m_info.subnets,
                                                m_subnet_selector, {}, std::nullopt);
    set_available(builder,
                  builder.add_ipv4_feature("GevInterfaceSubnetIPAddress",
                                           build_item_query<std::uint32_t>(
                                               m_mutex, m_info.subnets, m_subnet_selector,
                                               "GevInterfaceSubnetIPAddress",
                                               [](const GEVSubnet& s) { return s.ip_address; })),
                  subnets_available);
    set_available(builder,
                  builder.add_ipv4_feature("GevInterfaceSubnetMask",
                                           build_item_query<std::uint32_t>(
                                               m_mutex, m_info.subnets, m_subnet_selector, "GevInterfaceSubnetMask",
                                               [](const GEVSubnet& s) { return s.subnet_mask; })),
                  subnets_available);

    // A gateway is a bare address, not a structure, so its getter below returns the item itself.
    const auto gateways_available = add_selector(builder, "GevInterfaceGatewaySelector", m_mutex, m_info.gateways,
                                                 m_gateway_selector, {}, std::nullopt);
    set_available(builder,
                  builder.add_ipv4_feature("GevInterfaceGateway",
                                           build_item_query<std::uint32_t>(m_mutex, m_info.gateways,
                                                                           m_gateway_selector, "GevInterfaceGateway",
                                                                           [](std::uint32_t g) { return g; })),
                  gateways_available);

    // The lambda is used within this function, but the getter it builds is kept by the register.
    // That getter therefore copies field and receives the name as a std::string of its own.
    const auto add_device_ipv4 = [&](std::string_view name, std::uint32_t DeviceInfo::*field) {
        set_available(builder,
                      builder.add_ipv4_feature(name, build_item_query<std::uint32_t>(
                                                         m_mutex, m_devices, m_device_selector, std::string(name),
                                                         [field](const DeviceInfo& d) { return d.*field; })),
                      devices_available);
    };
    add_device_ipv4("GevDeviceIPAddress", &DeviceInfo::ip_address);
    add_device_ipv4("GevDeviceSubnetMask", &DeviceInfo::subnet_mask);
    add_device_ipv4("GevDeviceGateway", &DeviceInfo::gateway);
    // Uses a 64-bit value, as a MAC address has 48 bits and would not fit the 32 bits used for the
    // IPv4 features.
    set_available(builder,
                  builder.add_mac_feature("GevDeviceMACAddress",
                                          build_item_query<std::int64_t>(m_mutex, m_devices, m_device_selector,
                                                                         "GevDeviceMACAddress",
                                                                         [](const DeviceInfo& d) { return d.mac_address; })),
                  devices_available);
}

} // namespace GenTL::Producer
