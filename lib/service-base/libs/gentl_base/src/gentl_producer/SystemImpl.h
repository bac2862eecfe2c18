#pragma once
// The transport-layer module behind a TL handle: TL information, the
// interface list and its selector, the interfaces opened through it, its own
// register port ("TLPort") with the generated document, and the module event
// that announces a changed interface list. Abstract: a derived system lists
// the interfaces and creates the interface objects.
// Thread-safe: the interface list and the selector share one lock, the
// opened interfaces another; an open holds both (taken together), nothing
// else does. Enumeration runs without a lock. Lock order: these locks, then
// an interface's, then the handle registry's.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gentl_producer/EventSourceImpl.h"
#include "gentl_producer/FeatureDescription.h"
#include "gentl_producer/GenApiEvent.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/ISystem.h"
#include "gentl_producer/InterfaceInfo.h"
#include "gentl_producer/TrackedObject.h"
#include "gentl_producer/TransportLayerInfo.h"
#include "gentl_producer/VirtualPortImpl.h"

namespace GenTL::Producer {

class SystemImpl : public ISystem,
                   public VirtualPortImpl,
                   public EventSourceImpl,
                   public Util::TrackedObject {
public:
    // Event id (and data) of the interface-list-changed module event.
    static constexpr std::uint64_t k_interface_list_changed_event = 0x4001;
    // The time-out of the InterfaceUpdateList command, in milliseconds.
    static constexpr std::uint64_t k_update_command_timeout = 1000;

    // The description must outlive the system; no list is fetched here.
    explicit SystemImpl(const TransportLayerInfo& info);
    ~SystemImpl() override;

    Error get_info(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) override;
    Error get_num_interfaces(std::uint32_t* piNumIfaces) override;
    Error get_interface_id(std::uint32_t iIndex, char* sID, std::size_t* piSize) override;
    Error get_interface_info(const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                             void* pBuffer, std::size_t* piSize) override;
    Error open_interface(const char* sIfaceID, IF_HANDLE* phIface) override;
    Error update_interface_list(bool8_t* pbChanged, std::uint64_t iTimeout) override;
    // Removes the handles of the opened interfaces, closes them and lets them
    // go; the interface list and the event registration stay.
    void close() override;
    Error close_interface(IInterface& interface) override;
    TransportLayerInfo get_transport_layer_info() override;

    // The interfaces present now, in the consumer's order.
    virtual std::expected<std::vector<InterfaceInfo>, Error> EnumInterfacesImpl(std::uint64_t iTimeout) = 0;
    // A new interface object for the entry; the system registers it.
    virtual std::expected<std::shared_ptr<IInterface>, Error> OpenInterfaceImpl(const InterfaceInfo& info) = 0;

    Util::DocumentIdentity get_document_identity() override;
    // A derived system adding nodes calls this first.
    void build_register_map(Util::GenApiInterfaceBuilder& builder) override;

    // For the device service's notice of a changed interface list.
    void raise_interface_list_changed_event();
    // Queues one GenApi event when the consumer registered EVENT_MODULE.
    void raise_genapi_event(std::uint64_t event_id, const void* data, std::size_t length);

protected:
    const TransportLayerInfo& transport_layer() const noexcept { return m_info; }

private:
    // Features over the transport layer's information, strings 256 bytes long unless said otherwise.
    Util::FeatureDescription info_string(std::string_view name, TL_INFO_CMD command, std::uint64_t length = 256);
    Util::FeatureDescription info_uint32(std::string_view name, TL_INFO_CMD command);
    // Getters of a field of the selected interface's entry.
    template <class Field>
    Util::StringBufferGetter selected_interface_string(Field field);
    template <class Field>
    Util::ValueFunctions<std::uint32_t> selected_interface_address(Field field);
    void add_interface_selector(Util::GenApiInterfaceBuilder& builder);
    void add_gev_interface_features(Util::GenApiInterfaceBuilder& builder);
    void add_interface_list_event(Util::GenApiInterfaceBuilder& builder);
    // The selected entry's value through `get`, or GC_ERR_INVALID_INDEX for a selector past the list.
    template <class T, class Getter>
    Error query_selected_interface(T& value, Getter get);

    std::mutex m_interface_list_mutex;         // guards m_interface_list and m_interface_selector
    std::vector<InterfaceInfo> m_interface_list;
    std::mutex m_opened_interfaces_mutex;      // guards m_opened_interfaces
    std::map<std::string, std::shared_ptr<IInterface>> m_opened_interfaces;
    EventSourceImpl::event_ptr<GenApiEvent> m_module_event;
    const TransportLayerInfo& m_info;
    std::uint32_t m_interface_selector = 0;
};

} // namespace GenTL::Producer
