#pragma once
// The interface module behind an IF handle: its description, the devices
// found on it, the devices opened through it, its register port
// ("InterfacePort") with the generated document and the module event that
// announces a changed device list. Abstract: a derived interface lists the
// devices and creates the device objects.
// Thread-safe: one lock guards the device list, the three selectors and the
// opened devices; enumeration, device creation and calls into devices run
// without it. Opens are serialised by a second lock taken first.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gentl_producer/DeviceInfo.h"
#include "gentl_producer/EventSourceImpl.h"
#include "gentl_producer/GenApiEvent.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/ISystem.h"
#include "gentl_producer/InterfaceInfo.h"
#include "gentl_producer/RegisterMap.h"
#include "gentl_producer/TrackedObject.h"
#include "gentl_producer/VirtualPortImpl.h"

namespace GenTL::Producer {

class InterfaceImpl : public IInterface,
                      public VirtualPortImpl,
                      public EventSourceImpl,
                      public Util::TrackedObject {
public:
    // Event id (and data) of the device-list-changed module event.
    static constexpr std::uint64_t k_device_list_changed_event = 0x3001;
    // The time-out of the DeviceUpdateList command, in milliseconds.
    static constexpr std::uint64_t k_update_command_timeout = 1000;

    // No devices are listed here; the system refreshes the list after creation.
    InterfaceImpl(ISystem& parent, InterfaceInfo info);
    ~InterfaceImpl() override;

    Error get_info(INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) override;
    Error get_num_devices(std::uint32_t* piNumDevices) override;
    Error get_device_id(std::uint32_t iIndex, char* sIDeviceID, std::size_t* piSize) override;
    Error update_device_list(bool8_t* pbChanged, std::uint64_t iTimeout) override;
    Error get_device_info(const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                          std::size_t* piSize) override;
    Error open_device(const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, DEV_HANDLE* phDevice) override;
    Error get_parent_tl(TL_HANDLE* phSystem) override;
    std::string get_id() override;
    ISystem& parent_system() override;
    // Removes the handles of the opened devices and lets them go; the device
    // list and the selectors stay.
    void close() override;
    Error close_device(IDevice& device) override;

    // The devices present now, in the consumer's order.
    virtual std::expected<std::vector<DeviceInfo>, Error> EnumDevices(std::uint64_t iTimeout) = 0;
    // A new device object for the entry; the interface registers it.
    virtual std::expected<std::shared_ptr<IDevice>, Error> OpenDeviceImpl(const DeviceInfo& info,
                                                                          DEVICE_ACCESS_FLAGS iOpenFlags) = 0;

    Util::DocumentIdentity get_document_identity() override;
    // A derived interface adding nodes calls this first.
    void build_register_map(Util::GenApiInterfaceBuilder& builder) override;

    // The entry DeviceSelector points at, or nothing past the list's end.
    std::optional<DeviceInfo> selected_device_info();
    // Queues one GenApi event when the consumer registered EVENT_MODULE.
    void raise_genapi_event(std::uint64_t event_id, const void* data, std::size_t length);
    // For the device service's notice of a changed device list.
    void raise_device_list_changed_event();

protected:
    const InterfaceInfo& interface_info() const noexcept { return m_info; }
    // The read of a per-device string register: the selected device's
    // answer to the command, or GC_ERR_INVALID_INDEX when DeviceSelector is past the list.
    Util::StringBufferGetter build_device_string_query(DEVICE_INFO_CMD iInfoCmd);

private:
    // A device's list entry with the device object when it is open, taken
    // under one hold of the lock, so the answer matches one list.
    struct device_snapshot {
        DeviceInfo entry;
        std::shared_ptr<IDevice> opened;
    };

    // The selected device, or the GC_ERR_INVALID_INDEX of the per-device registers.
    std::expected<device_snapshot, Error> selected_device();
    std::shared_ptr<IDevice> opened_device_locked(const std::string& id) const;
    static Error answer_device_info(const device_snapshot& device, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                    void* pBuffer, std::size_t* piSize);
    void add_device_nodes(Util::GenApiInterfaceBuilder& builder, const std::string& available);
    // Getters of the selected device's entry for its features.
    Util::StringFunctions selected_device_version();
    Util::ValueFunctions<bool> selected_device_has_user_id();
    Util::ValueFunctions<std::uint32_t> selected_device_access_status();
    Util::ValueFunctions<std::uint32_t> selected_device_field(std::uint32_t DeviceInfo::*field);
    void add_gev_nodes(Util::GenApiInterfaceBuilder& builder, const std::string& devices_available);

    const InterfaceInfo m_info;
    ISystem& m_parent;
    std::mutex m_open_mutex;  // serialises open_device; taken before m_mutex
    std::mutex m_mutex;       // guards m_devices, the selectors and m_opened_devices
    std::vector<DeviceInfo> m_devices;
    std::map<std::string, std::shared_ptr<IDevice>> m_opened_devices;
    EventSourceImpl::event_ptr<GenApiEvent> m_module_event;
    std::uint32_t m_device_selector = 0;
    std::uint32_t m_gateway_selector = 0;
    std::uint32_t m_subnet_selector = 0;
};

} // namespace GenTL::Producer
