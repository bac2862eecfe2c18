/*
 * Answers the device-service calls that need no device access and passes device events on to the
 * client. Threads of the device layer append events to a queue and send a notification, and the
 * client then takes the whole queue in one call. Register and user-id requests are refused, and a
 * resend request has no effect.
 */
#include "gds_service/device_rpc_base.h"

#include <utility>

#include "gds_service/not_supported.h"

namespace gds_service {

device_rpc_base::device_rpc_base(notification_id_container device_lost, notification_id_container event_messages)
    : m_device_lost(std::move(device_lost)), m_event_messages(std::move(event_messages))
{
}

gds_ipc_interface::device_service_info device_rpc_base::get_device_service_info()
{
    gds_ipc_interface::device_service_info info;
    info.device_lost_notification_id = m_device_lost.id();
    info.event_messages_notification_id = m_event_messages.id();
    return info;
}

std::expected<std::uint32_t, std::error_code> device_rpc_base::read_reg(std::uint64_t, std::uint32_t, std::uint64_t)
{
    return std::unexpected(not_supported());
}

std::error_code device_rpc_base::write_reg(std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t)
{
    return not_supported();
}

std::vector<gds_ipc_interface::device_event_entry> device_rpc_base::get_event_messages()
{
    std::lock_guard lock(m_events_mutex);
    // Taking the events and emptying the queue is one locked step, so an event is handed out once.
    return std::exchange(m_events, {});
}

std::expected<std::string, std::error_code> device_rpc_base::get_device_user_id()
{
    return std::unexpected(not_supported());
}

std::error_code device_rpc_base::set_device_user_id(std::string)
{
    return not_supported();
}

void device_rpc_base::send_resend_cmd(std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t, bool) {}

void device_rpc_base::add_device_features(genicam_gen::document_registry_generator&) {}

void device_rpc_base::add_event_message(gds_ipc_interface::device_event_entry entry)
{
    {
        std::lock_guard lock(m_events_mutex);
        m_events.push_back(std::move(entry));
        // Bounds the queue for a client that does not fetch: the 1025th entry drops the oldest 512
        // and leaves 513.
        if (m_events.size() > k_event_queue_limit)
            m_events.erase(m_events.begin(), m_events.begin() + k_event_queue_limit / 2);
    }
    m_event_messages.notify();
}

} // namespace gds_service
