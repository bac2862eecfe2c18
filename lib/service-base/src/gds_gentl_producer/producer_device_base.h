#pragma once
// The device module of a service-backed producer: the generic device bound
// to the service's device object. It keeps the service information of the
// device, turns the service's device-lost and event-message notifications
// into the device's lost state and remote-device events, maps the device's
// software-property block, adds the transform settings, the DeviceUserID
// and the document store commands to the device document, merges the
// service's TL device document and forwards register accesses its own map
// does not hold. The leaf owns the remote port and the one data stream.
// Thread-safe: the members set by init never change afterwards; the
// settings are atomics shared with the data stream's thread; notification
// runs come on the system's pool threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gds_gentl_producer/notification_entry.h"
#include "gds_gentl_producer/notification_registry.h"
#include "gds_helper/property_store_ro.h"
#include "gds_helper/shm_block.h"
#include "gds_ipc_interface/device_event_entry.h"
#include "gds_ipc_interface/device_genicam_url_info.h"
#include "gentl_producer/DeviceImpl.h"
#include "ipc_rpc/client/client_object_handle.h"

namespace gds_producer {

class device_data_stream_base;
class producer_device_remote_port_base;

class producer_device_base : public GenTL::Producer::DeviceImpl {
public:
    // The smallest software-property block the device maps.
    static constexpr std::size_t k_min_block_size = 4096;
    static constexpr std::size_t k_max_block_name = 255;

    // The registry and settings are the system's; the settings must outlive the device.
    producer_device_base(GenTL::Producer::IInterface& parent, const GenTL::Producer::DeviceInfo& info,
                         GenTL::DEVICE_ACCESS_FLAGS flags, std::shared_ptr<notification_registry> registry,
                         const gds_helper::property_store_ro& settings, ipc_rpc::client_object_handle service);
    ~producer_device_base() override;

    // Once, right after make_shared: service information, notifications, the block.
    virtual GenTL::Error init();
    virtual device_data_stream_base* get_data_stream() = 0;
    virtual producer_device_remote_port_base* get_remote_port() = 0;
    // The leaf's own nodes; none here.
    virtual void add_device_instance_GenICam_props(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);
    virtual GenTL::Error read_service_mem(std::uint64_t address, void* buffer, std::size_t* size);
    virtual GenTL::Error write_service_mem(std::uint64_t address, const void* buffer, std::size_t* size);
    virtual void notify_remote_device_event(const gds_ipc_interface::device_event_entry& entry) = 0;

    std::expected<std::shared_ptr<GenTL::Producer::IHandleTarget>, GenTL::Error> CreateRemotePortImpl() override;
    std::vector<std::string> EnumDataStreamsImpl() override;
    std::expected<std::shared_ptr<GenTL::Producer::IDataStream>, GenTL::Error>
    OpenDataStreamImpl(const std::string& id) override;
    std::expected<std::string, GenTL::Error> get_user_defined_name() override;
    void build_register_map(GenTL::Producer::Util::GenApiInterfaceBuilder& builder) override;

    GenTL::Error read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize) override;
    GenTL::Error write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize) override;

    // Raises one remote-device event per waiting service message, in order.
    void fetch_pending_messages();
    // The service's notice that the device is gone: the device is lost for
    // good and its data stream's waits end with the same error.
    void device_gone();
    // The service's URL records of the remote device port.
    std::expected<std::vector<gds_ipc_interface::device_genicam_url_info>, GenTL::Error> get_url_info_list();
    // The mapped software-property block, or null without one.
    std::byte* software_properties_block() const noexcept;
    // The id of the one data stream: the device id followed by "/Stream0".
    std::string stream_id() const;

    GenTL::Error store_tl_device_document();
    GenTL::Error store_remote_device_document();
    GenTL::Error store_original_remote_device_document();

    // Settings shared with the data stream.
    std::atomic<bool>& locked_due_to_stream_open() noexcept { return m_locked_due_to_stream_open; }
    std::uint32_t transform_max_concurrency() const noexcept { return m_transform_max_concurrency; }
    std::uint32_t transform_optimization_level() const noexcept { return m_transform_optimization_level; }
    bool transform_profiler_overlay() const noexcept { return m_transform_profiler_overlay; }
    bool transform_profiler_log() const noexcept { return m_transform_profiler_log; }

    const ipc_rpc::client_object_handle& service() const noexcept { return m_service; }
    const GenTL::Producer::DeviceInfo& info() const noexcept { return device_info(); }

    // Whether a block name may be opened: one leading "/", no further "/",
    // at most 255 bytes.
    static bool is_valid_block_name(std::string_view name) noexcept;

    // The file for the document `name`: "{name}.xml" in the directory of the
    // setting "debug_directory" (an empty value: relative to the working
    // directory), else in the current directory; nothing when that cannot be
    // determined. Never throws. The name stays inside the directory: "/" and
    // NUL become "_", and "." or ".." gets a leading "_".
    static std::optional<std::filesystem::path> write_debug_document(const gds_helper::property_store_ro& settings,
                                                                     std::string_view name);

    // The name as it appears in the file name.
    static std::string debug_document_file_name(std::string_view name);

    // Writes the document `name` where write_debug_document places it, by
    // the rule of every path a consumer names (gds_helper/whole_file.h). A
    // refusal or a failed write is logged at warning with its reason and
    // answered with GC_ERR_ERROR; nothing is written anywhere else.
    static GenTL::Error store_debug_document(const gds_helper::property_store_ro& settings, std::string_view name,
                                             const void* data, std::size_t length);

protected:
    // Withdraws both notification registrations, waiting for a run in
    // progress. A leaf calls it first in its destructor, so no run reaches
    // its members while they go.
    void withdraw_notifications();

private:
    void open_software_properties_block(const std::string& name);
    void add_producer_device_base_GenICam_props(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);
    void add_device_user_id(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);
    void add_debug_category(GenTL::Producer::Util::GenApiInterfaceBuilder& builder);
    GenTL::Error read_device_user_id(std::string& value);
    GenTL::Error write_device_user_id(std::string_view value);
    GenTL::Error store_document(std::string_view suffix, const std::vector<std::byte>& content);

    const gds_helper::property_store_ro& m_settings;
    std::shared_ptr<notification_registry> m_registry;
    ipc_rpc::client_object_handle m_service;
    std::uint64_t m_device_lost_id = 0;
    std::uint64_t m_event_messages_id = 0;
    std::uint64_t m_device_user_id_length = 0;
    std::uint32_t m_reserved[5] = {};
    std::string m_block_name;
    notification_entry m_device_lost_entry;
    notification_entry m_event_message_entry;
    gds_helper::shm_block m_software_properties;

    std::atomic<bool> m_locked_due_to_stream_open{false};
    std::atomic<std::uint32_t> m_image_transform_queue_mode{1};
    std::atomic<std::uint32_t> m_transform_max_concurrency{0};
    std::atomic<std::uint32_t> m_transform_optimization_level{0};
    std::atomic<bool> m_transform_profiler_overlay{false};
    std::atomic<bool> m_transform_profiler_log{false};
};

} // namespace gds_producer
