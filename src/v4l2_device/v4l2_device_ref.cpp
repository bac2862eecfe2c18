#include "v4l2_device/v4l2_device_ref.h"

#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/throttled_lines.h"
#include "gds_service/service_instance_base.h"
#include "gds_service/software_prop/software_BalanceRatio_software_applied.h"
#include "v4l2_device/driver_error.h"
#include "v4l2_device/log_category.h"

namespace v4l2drv {

namespace {

const gds_helper::property_store_ro* service_settings()
{
    auto* instance = gds_service::get_service_instance();
    return instance ? &instance->property_store() : nullptr;
}

// A document needs a model name: a camera without a USB product string
// goes by its driver's name, and without that by its USB ids.
std::string model_name_of(const v4l2_device_info& identity, const std::string& card_name)
{
    if (!identity.product_name.empty())
        return identity.product_name;
    if (!card_name.empty())
        return card_name;
    return fmt::format("{}:{}", identity.vendor_id, identity.product_id);
}

gds_ipc_interface::device_info make_device_info(const impl::v4l2_device& device, const v4l2_device_info& identity)
{
    gds_ipc_interface::device_info info;
    info.id = device.name();
    info.model_name = model_name_of(identity, device.card_name());
    info.vendor_name = identity.manufacturer;
    info.tl_type = "UVC";
    info.display_name = fmt::format("{} {}", identity.manufacturer, identity.product_name);
    info.serial_number = identity.serial_number;
    info.status = static_cast<std::uint32_t>(gds_ipc_interface::device_status::device_object);
    return info;
}

} // namespace

v4l2_device_ref::v4l2_device_ref(std::string_view name, const std::shared_ptr<impl::v4l2_device>& device,
                                 gds_helper::shm_block block, const v4l2_device_info& identity)
    : device_with_software_props_base(name, std::move(block), service_settings()),
      m_device(device),
      m_prefix(device->log_prefix()),
      m_device_info(make_device_info(*device, identity)),
      // The schema refuses an empty vendor as it does an empty model.
      m_vendor_name(identity.manufacturer.empty() ? identity.vendor_id : identity.manufacturer)
{
}

v4l2_device_ref::~v4l2_device_ref()
{
    stop_software_props_worker();
    // The loss thread holds this object until its last step, so when it
    // runs this destructor itself only its return is left: it cannot join
    // itself.
    if (m_loss_thread.joinable()) {
        if (m_loss_thread.get_id() == std::this_thread::get_id())
            m_loss_thread.detach();
        else
            m_loss_thread.join();
    }
}

std::expected<std::shared_ptr<v4l2_device_ref>, std::error_code>
make_v4l2_device_ref(const v4l2_device_info& identity, impl::v4l2_device_platform platform)
{
    auto device = std::make_shared<impl::v4l2_device>(identity, std::move(platform));
    auto block = gds_service::device_ref_base::make_soft_prop_shm("v4l2-device");
    if (!block)
        return std::unexpected(block.error());
    auto reference = std::make_shared<v4l2_device_ref>(device->name(), device, std::move(*block), identity);
    reference->watch_device_loss();
    return reference;
}

void v4l2_device_ref::watch_device_loss()
{
    // Set while the device is closed: the monitor that calls it starts only
    // when a client opens the device.
    m_device->set_device_lost_callback([weak = weak_from_this()] {
        if (auto self = weak.lock())
            on_device_lost(std::move(self));
    });
}

void v4l2_device_ref::on_device_lost(std::shared_ptr<v4l2_device_ref> self)
{
    self->notify_device_lost();
    if (self->m_loss_handled.exchange(true))
        return;
    auto& owner = *self;
    std::lock_guard lock(owner.m_loss_mutex);
    // The monitor thread keeps no reference: the object may end on the
    // loss thread, never on the monitor that its device joins.
    owner.m_loss_thread = std::jthread([keep = std::move(self)]() mutable {
        gds_helper::unblock_sigbus();
        // Waits until the thread is recorded, so that a destructor run from
        // here finds itself in m_loss_thread.
        { std::lock_guard started(keep->m_loss_mutex); }
        keep->close_lost_device();
        keep.reset();
    });
}

void v4l2_device_ref::close_lost_device()
{
    // Capture ends before the node goes; the channel stays open for its
    // owner, whose release closes it.
    (void)m_device->stream_channel_stop();
    (void)m_device->close_device();
}

gds_ipc_interface::device_info v4l2_device_ref::get_device_info()
{
    auto info = m_device_info;
    info.access_mode = static_cast<std::uint32_t>(get_access_mode());
    return info;
}

std::error_code v4l2_device_ref::apply_access_mode(gds_service::access_mode mode)
{
    if (mode == gds_service::access_mode::none) {
        if (m_device)
            (void)m_device->close_device();
        return {};
    }
    // Between read, write and write_exclusive the device stays as it is.
    if (m_device->opened())
        return {};
    if (auto claimed = m_device->claim(); !claimed)
        return claimed.error();
    return {};
}

std::expected<gds_service::shm_stream_channel*, std::error_code>
v4l2_device_ref::acquire_stream_channel_for_client(client_id client, std::optional<uid_t> client_user)
{
    const bool owned_before = stream_channel_owner() == client;
    if (auto error = acquire_stream_channel_ownership(client))
        return std::unexpected(error);
    if (owned_before && m_device->stream_channel_is_open())
        return std::unexpected(driver_error(driver_status::stream_running));
    auto prepared = m_device->prepare_stream_channel(client_user);
    if (!prepared) {
        // An owner without a channel would keep every other client out.
        // A client may ask again as often as it likes.
        BRUMO_LOG_THROTTLED(client_user ? std::uint64_t{*client_user} : gds_helper::log::throttled_lines::k_no_subject,
                            "stream channels that could not be opened", spdlog::level::warn, k_category,
                            "{} The stream channel could not be opened for '{}': {}", m_prefix,
                            static_cast<const void*>(client), prepared.error().message());
        release_stream_channel_ownership(client);
    }
    return prepared;
}

void v4l2_device_ref::release_stream_channel_for_client(client_id client)
{
    const bool was_capturing = m_device->streaming();
    m_device->close_stream_channel();
    release_stream_channel_ownership(client);
    if (was_capturing)
        notify_stream_ended();
}

void v4l2_device_ref::stop_stream()
{
    const bool was_capturing = m_device->streaming();
    (void)m_device->stream_channel_stop();
    if (was_capturing)
        notify_stream_ended();
}

std::expected<std::uint64_t, std::error_code> v4l2_device_ref::read_register(std::uint64_t, void*, std::uint64_t,
                                                                             std::uint32_t, std::uint64_t)
{
    return std::unexpected(driver_error(driver_status::not_implemented));
}

std::expected<std::uint64_t, std::error_code> v4l2_device_ref::write_register(std::uint64_t, const void*,
                                                                              std::uint64_t, std::uint32_t,
                                                                              std::uint64_t)
{
    return std::unexpected(driver_error(driver_status::not_implemented));
}

std::error_code v4l2_device_ref::create_genicam_document()
{
    if (!m_device)
        return driver_error(driver_status::device_not_open);
    return generate_genicam_document();
}

void v4l2_device_ref::add_software_properties(gds_service::device_document_builder& builder)
{
    // Only a Bayer camera gets the software white-balance ratio: the
    // producer applies it while it demosaics.
    const auto format_state = m_device->format_state();
    if (!format_state || !format_state->has_bayer_format())
        return;
    add_owned_prop(m_balance_ratio_software_applied,
                   gds_service::software_prop::software_BalanceRatio_software_applied::create(*this, builder));
}

std::expected<void, std::error_code>
v4l2_device_ref::add_format_features(gds_service::device_document_builder& builder)
{
    auto* block = soft_props();
    if (block == nullptr)
        return std::unexpected(driver_error(driver_status::generic_error));
    return m_device->add_format_nodes(builder, *block);
}

} // namespace v4l2drv
