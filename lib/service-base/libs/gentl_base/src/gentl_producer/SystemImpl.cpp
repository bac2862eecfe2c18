/*
 * Answers the calls on the system module: its own information, the interface list, opening and
 * closing interfaces, and the register map that offers the same data as features.
 * update_interface_list replaces m_interface_list; the index, info and open calls and the
 * selected-interface features read it under m_interface_list_mutex. open_interface turns a listed
 * entry into a live object recorded in both HandleMap and m_opened_interfaces, and close and
 * close_interface take it out of both. An interface must therefore be in the current list before
 * it can be opened.
 */
#include "gentl_producer/SystemImpl.h"

#include <algorithm>
#include <array>
#include <utility>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/info_writers.h"
#include "gentl_producer/module_path.h"
#include "gentl_producer/query_tl_info.h"

namespace GenTL::Producer {
namespace {

using genicam_gen::reference_feature;

// The path is part of the id, so two copies with the same prefix at different paths get different
// ids.
std::string tl_id(const TransportLayerInfo& info)
{
    return info.id_prefix + "@" + get_module_path().string();
}

PortInfo tl_port_info(const TransportLayerInfo& info)
{
    return {info.vendor_name, info.model_name, info.tl_type, info.version, "TLPort", PortModule::TLSystem};
}

// The handle is the address of the IHandleTarget base, which can differ from that of the
// IInterface object. The cast has to come before the conversion to void*, or removal from
// HandleMap would use another address.
void* interface_handle_of(IInterface& interface)
{
    return static_cast<IHandleTarget*>(&interface);
}

} // namespace

// The bases are built before m_info, so their arguments are computed from the parameter and not
// from the member.
SystemImpl::SystemImpl(const TransportLayerInfo& info)
    : VirtualPortImpl(tl_id(info), tl_port_info(info), genicam_fixup::reference_row::gentl_system,
                      k_system_registers),
      TrackedObject("SystemImpl"),
      m_module_event(*this, EVENT_MODULE, [] { return std::make_shared<GenApiEvent>(EVENT_MODULE); }),
      m_info(info)
{
}

SystemImpl::~SystemImpl()
{
    // Runs while the members still exist. Inside a destructor the call reaches this class's
    // close(), even if a derived class overrides it.
    close();
    HandleMap::instance().remove(static_cast<IHandleTarget*>(this));
}

Error SystemImpl::get_info(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize)
{
    return query_tl_info(m_info, iInfoCmd, piType, pBuffer, piSize);
}

Error SystemImpl::get_num_interfaces(std::uint32_t* piNumIfaces)
{
    if (piNumIfaces == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumIfaces == nullptr"};
    // The count holds only for this moment. If an update shortens the list before get_interface_id
    // is called, that call answers GC_ERR_INVALID_INDEX.
    std::lock_guard lock(m_interface_list_mutex);
    *piNumIfaces = static_cast<std::uint32_t>(m_interface_list.size());
    return {};
}

Error SystemImpl::get_interface_id(std::uint32_t iIndex, char* sID, std::size_t* piSize)
{
    std::lock_guard lock(m_interface_list_mutex);
    if (iIndex >= m_interface_list.size())
        return {GC_ERR_INVALID_INDEX, "iIndex >= numIfaces"};
    // Written with the lock held, since an update could replace the string during the copy.
    return write_info_string_data(sID, piSize, m_interface_list[iIndex].id);
}

Error SystemImpl::get_interface_info(const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, std::size_t* piSize)
{
    // Must precede the search, because building a string_view from a null pointer is undefined.
    if (sIfaceID == nullptr)
        return {GC_ERR_INVALID_ID, "sIfaceID == nullptr"};
    // Held until the return: entry points into the list, and an update would invalidate it.
    std::lock_guard lock(m_interface_list_mutex);
    const auto entry = std::ranges::find(m_interface_list, std::string_view(sIfaceID), &InterfaceInfo::id);
    if (entry == m_interface_list.end())
        return {GC_ERR_INVALID_ID, "Unknown sIfaceID"};
    switch (iInfoCmd) {
    case INTERFACE_INFO_ID:
        return write_info_string(piType, pBuffer, piSize, entry->id);
    case INTERFACE_INFO_DISPLAYNAME:
        return write_info_string(piType, pBuffer, piSize, entry->display_name);
    case INTERFACE_INFO_TLTYPE:
        return write_info_string(piType, pBuffer, piSize, entry->tl_type);
    // Reached only for a listed id, as an unknown one is reported first. The output arguments are
    // left untouched.
    default:
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

Error SystemImpl::open_interface(const char* sIfaceID, IF_HANDLE* phIface)
{
    if (sIfaceID == nullptr)
        return {GC_ERR_INVALID_ID, "sIfaceID == nullptr"};
    if (phIface == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phInterface == nullptr"};
    // Both locks stay held to the end. The first keeps entry valid; the second joins the contains
    // test and the emplace into one step, so two callers cannot both open the same id. Taking them
    // in one scoped_lock avoids a deadlock over their order. OpenInterfaceImpl and
    // update_device_list run under both, so they must not wait for a thread that needs either.
    std::scoped_lock lock(m_interface_list_mutex, m_opened_interfaces_mutex);
    const auto entry = std::ranges::find(m_interface_list, std::string_view(sIfaceID), &InterfaceInfo::id);
    if (entry == m_interface_list.end())
        return {GC_ERR_INVALID_ID, "Unknown sIfaceID"};
    if (m_opened_interfaces.contains(entry->id))
        return {GC_ERR_RESOURCE_IN_USE, "Interface already opened"};
    auto opened = OpenInterfaceImpl(*entry);
    if (!opened)
        return opened.error();
    std::shared_ptr<IInterface> interface = std::move(*opened);
    // Success with a null pointer is possible for the return type, and the interface is
    // dereferenced next.
    if (!interface)
        return {GC_ERR_ERROR, "The system created no interface"};
    // Done before the handle exists, so a consumer never receives an interface whose first device
    // listing failed.
    if (auto refreshed = interface->update_device_list(nullptr, 0); !refreshed.ok()) {
        // Never registered; whatever the interface began goes with it.
        interface->close();
        return refreshed;
    }
    void* handle = HandleMap::instance().add(entry->id, interface, handle_kind_interface);
    // The emplace can throw, for instance when memory runs out. The handle would then stay
    // registered for an interface that close() does not know, so it is withdrawn before
    // rethrowing. phIface is set only after both registrations, so a failed call leaves it as it
    // was.
    try {
        m_opened_interfaces.emplace(entry->id, interface);
    } catch (...) {
        HandleMap::instance().remove(handle);
        interface->close();
        throw;
    }
    *phIface = handle;
    return {};
}

Error SystemImpl::update_interface_list(bool8_t* pbChanged, std::uint64_t iTimeout)
{
    // Enumerates before taking the lock, so other calls can use the old list meanwhile. On failure
    // the old list stays.
    auto listed = EnumInterfacesImpl(iTimeout);
    if (!listed)
        return listed.error();
    std::lock_guard lock(m_interface_list_mutex);
    // Compares element by element, so the same interfaces in another order count as a change too.
    // Neither the selector nor the opened interfaces are adjusted: an interface that has left the
    // list stays open until it is closed.
    const bool changed = *listed != m_interface_list;
    if (changed)
        m_interface_list = std::move(*listed);
    if (pbChanged != nullptr)
        *pbChanged = changed ? 1 : 0;
    return {};
}

void SystemImpl::close()
{
    // The interfaces move into this local under the lock and are closed after it is released, so a
    // close that leads back to close_interface can take the mutex. A second call finds the map
    // empty and does nothing.
    std::map<std::string, std::shared_ptr<IInterface>> closing;
    {
        std::lock_guard lock(m_opened_interfaces_mutex);
        for (const auto& [id, interface] : m_opened_interfaces)
            HandleMap::instance().remove(interface_handle_of(*interface));
        closing.swap(m_opened_interfaces);
    }
    // Closed here rather than by their last owner: a consumer call still
    // running on one must not keep its devices' handles alive.
    for (const auto& [id, interface] : closing)
        interface->close();
}

// Withdraws the handle and the system's share of ownership, without calling close() on the
// interface. The caller needs its own shared_ptr to go on using the reference afterwards.
Error SystemImpl::close_interface(IInterface& interface)
{
    HandleMap::instance().remove(interface_handle_of(interface));
    const auto id = interface.get_id();
    // Declared before the lock so that it is destroyed after the unlock. If it is the last owner,
    // the interface's destructor then runs without the mutex held; swapping the two lines would
    // run it inside.
    std::shared_ptr<IInterface> released;
    std::lock_guard lock(m_opened_interfaces_mutex);
    // Only this object's entry: a stale close must not drop a reopened interface.
    if (auto entry = m_opened_interfaces.find(id);
        entry != m_opened_interfaces.end() && entry->second.get() == &interface) {
        released = std::move(entry->second);
        m_opened_interfaces.erase(entry);
    }
    return {};
}

TransportLayerInfo SystemImpl::get_transport_layer_info()
{
    return m_info;
}

Util::DocumentIdentity SystemImpl::get_document_identity()
{
    return {m_info.vendor_name, m_info.model_name, m_info.display_name};
}

void SystemImpl::raise_interface_list_changed_event()
{
    // The data is the event id, little-endian, as the event register reads it.
    const std::array<std::uint8_t, 2> data{0x01, 0x40};
    // The two bytes read as 0x4001. They are spelled out by hand, so a change of the event id has
    // to be repeated in them.
    raise_genapi_event(k_interface_list_changed_event, data.data(), data.size());
}

void SystemImpl::raise_genapi_event(std::uint64_t event_id, const void* data, std::size_t length)
{
    // With no event held the notice is dropped; it is not kept for a later registration.
    if (auto event = m_module_event.held())
        event->push_event(event_id, data, length);
}

// Applies get to the selected entry under the lock and copies the result out, so nothing refers to
// the list afterwards. The index is tested on each use because the selector is stored unchecked
// and the list may have shrunk or be empty.
template <class T, class Getter>
Error SystemImpl::query_selected_interface(T& value, Getter get)
{
    std::lock_guard lock(m_interface_list_mutex);
    if (m_interface_selector >= m_interface_list.size())
        return {GC_ERR_INVALID_INDEX, "Unexpected interface selector"};
    value = get(m_interface_list[m_interface_selector]);
    return {};
}

void SystemImpl::build_register_map(Util::GenApiInterfaceBuilder& builder)
{
    using genicam_gen::feature_kind;
    // Kept in a named local because the TLType feature takes a string_view of it, which must stay
    // valid until add_features has run.
    const auto tl_type = tl_type_entry(m_info.tl_type);
    // Features with a .reg call back into this object on access, so the map must not be used after
    // the system is gone. Those without one carry a fixed value.
    const Util::FeatureDescription features[] = {
        info_string("TLID", TL_INFO_ID, 4128),
        info_string("TLVendorName", TL_INFO_VENDOR),
        info_string("TLModelName", TL_INFO_MODEL),
        info_string("TLVersion", TL_INFO_VERSION),
        info_string("TLFileName", TL_INFO_NAME),
        info_string("TLDisplayName", TL_INFO_DISPLAYNAME),
        info_string("TLPath", TL_INFO_PATHNAME, 4096),
        {.feature = reference_feature("TLType", feature_kind::Enumeration, std::string_view(tl_type))},
        info_uint32("GenTLVersionMajor", TL_INFO_GENTL_VER_MAJOR),
        info_uint32("GenTLVersionMinor", TL_INFO_GENTL_VER_MINOR),
        {.feature = reference_feature("GenTLSFNCVersionMajor", feature_kind::Integer, std::int64_t{1})},
        {.feature = reference_feature("GenTLSFNCVersionMinor", feature_kind::Integer, std::int64_t{2})},
        {.feature = reference_feature("InterfaceUpdateList", feature_kind::Command),
         .reg = {.access = Util::CommandFunction(
                     [this] { return update_interface_list(nullptr, k_update_command_timeout); })}},
        {.feature = reference_feature("InterfaceID", feature_kind::String),
         .reg = {.access = Util::StringBufferGetter([this](char* buffer, std::size_t size) {
                     // The selector is copied and the lock released first, because
                     // get_interface_id takes the same mutex. It tests the index again, which
                     // covers a list changed in between.
                     std::uint32_t index = 0;
                     {
                         std::lock_guard lock(m_interface_list_mutex);
                         index = m_interface_selector;
                     }
                     return get_interface_id(index, buffer, &size);
                 }),
                 .length = 256}},
        {.feature = reference_feature("InterfaceDisplayName", feature_kind::String),
         .reg = {.access = selected_interface_string([](const InterfaceInfo& i) { return i.display_name; }),
                 .length = 256}},
    };
    builder.add_features(features);
    add_interface_selector(builder);
    // Other transport layers do not get these nodes at all, rather than nodes without meaningful
    // values.
    if (m_info.tl_type == "GEV")
        add_gev_interface_features(builder);
    add_interface_list_event(builder);
}

// Uses the same query as get_info, so the feature and the info call draw on one source. The type
// and size the query reports back end in locals and are discarded.
Util::FeatureDescription SystemImpl::info_string(std::string_view name, TL_INFO_CMD command, std::uint64_t length)
{
    return {.feature = reference_feature(name, genicam_gen::feature_kind::String),
            .reg = {.access = Util::StringBufferGetter([this, command](char* buffer, std::size_t size) {
                        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
                        return query_tl_info(m_info, command, &type, buffer, &size);
                    }),
                    .length = length}};
}

Util::FeatureDescription SystemImpl::info_uint32(std::string_view name, TL_INFO_CMD command)
{
    return {.feature = reference_feature(name, genicam_gen::feature_kind::Integer),
            .reg = {.access = Util::ValueFunctions<std::uint32_t>{.get = [this, command](std::uint32_t& value) {
                        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
                        std::size_t size = sizeof(value);
                        return query_tl_info(m_info, command, &type, &value, &size);
                    }}}};
}

// The text is copied under the lock and written to the buffer after its release. The field
// function is captured by value because the returned getter outlives this call.
template <class Field>
Util::StringBufferGetter SystemImpl::selected_interface_string(Field field)
{
    return [this, field](char* buffer, std::size_t size) {
        std::string text;
        if (auto result = query_selected_interface(text, field); !result.ok())
            return result;
        return write_info_string_data(buffer, &size, text);
    };
}

template <class Field>
Util::ValueFunctions<std::uint32_t> SystemImpl::selected_interface_address(Field field)
{
    return {.get = [this, field](std::uint32_t& value) { return query_selected_interface(value, field); }};
}

void SystemImpl::add_interface_selector(Util::GenApiInterfaceBuilder& builder)
{
    auto& selector = builder.add_integer_node("InterfaceSelector");
    auto& selector_register = builder.add_uint32_register(
        "InterfaceSelectorRegister",
        [this](std::uint32_t& value) {
            std::lock_guard lock(m_interface_list_mutex);
            value = m_interface_selector;
            return Error{};
        },
        [this](std::uint32_t value) {
            // Stored without a range test. With 2 interfaces, writing 5 succeeds and the next read
            // of InterfaceDisplayName answers GC_ERR_INVALID_INDEX.
            std::lock_guard lock(m_interface_list_mutex);
            m_interface_selector = value;
            return Error{};
        });
    // Tells a GenApi client to read the register each time instead of reusing an earlier value.
    selector_register.Cachable = genicam_gen::cachable::NoCache;
    auto& selector_max = builder.add_uint32_register(
        "InterfaceSelectorMaxRegister",
        [this](std::uint32_t& value) {
            std::lock_guard lock(m_interface_list_mutex);
            // The highest valid index, so 3 interfaces give 2. The empty list is handled apart
            // because size() - 1 would wrap; it gives 0, although no index is valid then.
            value = m_interface_list.empty() ? 0 : static_cast<std::uint32_t>(m_interface_list.size() - 1);
            return Error{};
        },
        {});
    // Value and maximum link to registers, so the selector's upper limit follows each list update
    // while the minimum stays 0.
    selector.Value = genicam_gen::make_link_elem(selector_register);
    selector.Min = std::int64_t{0};
    selector.Max = genicam_gen::make_link_elem(selector_max);
    selector.EventID = k_interface_list_changed_event;
}

void SystemImpl::add_gev_interface_features(Util::GenApiInterfaceBuilder& builder)
{
    using genicam_gen::int_representation;
    // Takes the reference description and replaces only its Representation, so clients show the
    // integer as a MAC or IPv4 address.
    auto feature = [](std::string_view name, int_representation representation) {
        auto description = reference_feature(name, genicam_gen::feature_kind::Integer);
        description.Representation = representation;
        return description;
    };
    const Util::FeatureDescription features[] = {
        {.feature = feature("GevInterfaceMACAddress", int_representation::MACAddress),
         .reg = {.access = Util::ValueFunctions<std::int64_t>{.get = [this](std::int64_t& value) {
                     // A MAC address has 48 bits, so it stays positive in the signed 64-bit
                     // register.
                     return query_selected_interface(
                         value, [](const InterfaceInfo& i) { return static_cast<std::int64_t>(i.mac_address); });
                 }}}},
        {.feature = feature("GevInterfaceDefaultIPAddress", int_representation::IPV4Address),
         .reg = {.access = selected_interface_address([](const InterfaceInfo& i) { return i.default_ip_address; })}},
        {.feature = feature("GevInterfaceDefaultSubnetMask", int_representation::IPV4Address),
         .reg = {.access = selected_interface_address([](const InterfaceInfo& i) { return i.default_subnet_mask; })}},
        {.feature = feature("GevInterfaceDefaultGateway", int_representation::IPV4Address),
         .reg = {.access = selected_interface_address([](const InterfaceInfo& i) { return i.default_gateway; })}},
    };
    builder.add_features(features);
}

// The event's data lands on its own port; a consumer's GenApi event handling
// places it at the port's start, where the register reads it as the register
// map reads every value: little-endian, unsigned.
void SystemImpl::add_interface_list_event(Util::GenApiInterfaceBuilder& builder)
{
    auto& event_port = builder.add_port_node("EventInterfaceListChangedPort");
    event_port.EventID = k_interface_list_changed_event;
    genicam_gen::IntReg event_register{"EventInterfaceListChangedRegister"};
    // Must equal the size of the data pushed by raise_interface_list_changed_event.
    event_register.Length = std::uint64_t{2};
    event_register.AccessMode = genicam_gen::access_mode::RO;
    // Bound to the event port instead of the module's own port. The register is added as a bare
    // node, so no range in the register map answers for it.
    event_register.pPort = event_port.Name;
    event_register.Sign = genicam_gen::sign::Unsigned;
    event_register.Endianess = genicam_gen::endianess::LittleEndian;
    // The local has been moved from; the link below must use the node returned here.
    auto& event_register_node = builder.nodes().add_node(std::move(event_register));
    auto& event_node = builder.add_integer_node("EventInterfaceListChanged");
    event_node.Value = genicam_gen::make_link_elem(event_register_node);
}

} // namespace GenTL::Producer
