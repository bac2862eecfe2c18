#pragma once
// The service's one shared object per discovered V4L2 device: joins the
// device object to the service framework. It opens the device while any
// client holds it and closes it when the last one leaves, reports the
// device's identity, generates the device's GenICam document, through whose
// registers clients drive the camera, and hands the stream channel to the
// client that owns it.
// Thread-safe as its base: RPC threads of all clients call in concurrently.
// Created with std::make_shared only (the factory), never copied.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/types.h>

#include "gds_helper/shm_block.h"
#include "gds_ipc_interface/device_info.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/shm_stream_channel.h"
#include "genicam_generator/document_info.h"
#include "v4l2_device/impl/v4l2_device.h"
#include "v4l2_device/v4l2_device_info.h"

namespace v4l2drv {

class v4l2_device_ref : public gds_service::device_with_software_props_base,
                        public std::enable_shared_from_this<v4l2_device_ref> {
public:
    // The header GUIDs of every generated device document.
    static constexpr genicam_gen::guid_text k_product_guid =
        genicam_gen::make_guid_text("5B0C9E27-61D4-4A8E-9F3B-2C7A1D84E6F0");
    static constexpr genicam_gen::guid_text k_version_guid =
        genicam_gen::make_guid_text("C3E81F45-0A92-47B6-8D5C-9E1B47A2F3D8");

    // Used by make_v4l2_device_ref; the loss of the device is watched only
    // once watch_device_loss has run on the shared object.
    v4l2_device_ref(std::string_view name, const std::shared_ptr<impl::v4l2_device>& device,
                    gds_helper::shm_block block, const v4l2_device_info& identity);
    ~v4l2_device_ref() override;

    // Installs the device-lost handler, which holds this object weakly.
    void watch_device_loss();

    // The device id under which adapters list the device.
    std::string_view device_name() const noexcept { return m_device->name(); }
    std::string get_identity_string() const { return m_device->info().id; }
    const std::shared_ptr<impl::v4l2_device>& device() const noexcept { return m_device; }
    // The model name clients see: the product name, else the driver's card
    // name, else the USB ids.
    const std::string& model_name() const noexcept { return m_device_info.model_name; }

    gds_ipc_interface::device_info get_device_info() override;
    std::string_view log_prefix() override { return m_prefix; }

    // Makes the client the stream owner and opens the stream channel. A
    // failed open leaves the channel without owner; an owner whose channel
    // is open answers driver_status::stream_running.
    std::expected<gds_service::shm_stream_channel*, std::error_code>
    acquire_stream_channel_for_client(client_id client, std::optional<uid_t> client_user = std::nullopt);
    // Closes the channel (stopping a running stream) and ends the ownership.
    void release_stream_channel_for_client(client_id client);
    // Stops a running stream, keeping the channel open.
    void stop_stream();

    // The camera has no register space of its own: driver_status::not_implemented.
    std::expected<std::uint64_t, std::error_code> read_register(std::uint64_t address, void* buffer,
                                                                std::uint64_t size, std::uint32_t flags,
                                                                std::uint64_t timeout) override;
    std::expected<std::uint64_t, std::error_code> write_register(std::uint64_t address, const void* data,
                                                                 std::uint64_t size, std::uint32_t flags,
                                                                 std::uint64_t timeout) override;
    bool has_register_space() const noexcept override { return false; }

protected:
    std::error_code apply_access_mode(gds_service::access_mode mode) override;
    std::error_code create_genicam_document() override;
    void add_software_properties(gds_service::device_document_builder& builder) override;
    // The image-format and frame-rate step of the document.
    virtual std::expected<void, std::error_code> add_format_features(gds_service::device_document_builder& builder);

private:
    std::error_code generate_genicam_document();
    void add_fixed_features(gds_service::device_document_builder& builder);
    // TLParamsLocked, PayloadSize, AcquisitionStart and AcquisitionStop.
    void add_fixed_feature_rows(gds_service::device_document_builder& builder);
    using stream_command = std::expected<void, std::error_code> (*)(impl::v4l2_device&);
    // Runs the command on the device while the reference lives.
    std::function<std::error_code()> stream_command_entry(stream_command run);
    void add_property_features(gds_service::device_document_builder& builder);
    // Runs on the unplug monitor's thread, which must not close the device:
    // the closing goes to the loss thread, which keeps the object alive
    // until it is done.
    static void on_device_lost(std::shared_ptr<v4l2_device_ref> self);
    void close_lost_device();

    std::shared_ptr<impl::v4l2_device> m_device;
    std::string m_prefix;
    gds_ipc_interface::device_info m_device_info;
    std::string m_vendor_name;          // the document header's vendor
    // Behind "TLParamsLockedRegister": written by clients, and released by
    // the base when the client that set it leaves.
    bool m_tl_params_locked = false;
    // A Bayer camera's software-applied white-balance ratio; also listed
    // among the software properties, so the destructor stops the worker first.
    std::unique_ptr<gds_service::software_prop::software_prop_base> m_balance_ratio_software_applied;
    std::mutex m_loss_mutex;            // orders the loss thread's start before its end
    std::atomic<bool> m_loss_handled{false};
    std::jthread m_loss_thread;
};

// The reference of one accepted video node: its device object over the
// platform, its software-property block and the reference itself. The
// block's creation error is answered.
std::expected<std::shared_ptr<v4l2_device_ref>, std::error_code>
make_v4l2_device_ref(const v4l2_device_info& identity, impl::v4l2_device_platform platform = {});

} // namespace v4l2drv
