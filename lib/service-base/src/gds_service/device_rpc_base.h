#pragma once
// Base of a client's device object: notification ids, the device event queue
// for the client, and the answers for what a device of this system never
// does (plain register access, DeviceUserID, resends). No TLDevice service
// document exists, so its reads and writes answer "Invalid address". The
// device's own documents, registers and streams stay with the derived class.
// Called from the RPC executor threads; the event queue is guarded by its
// own mutex and filled from the device layer's threads.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gds_ipc_interface/device_service.h"
#include "gds_service/notification_id_container.h"
#include "gds_service/service_document_base.h"
#include "genicam_generator/document_registry_generator.h"

namespace gds_service {

class device_rpc_base : public service_document_base<gds_ipc_interface::device_service> {
public:
    // Above this many queued events the oldest half is dropped.
    static constexpr std::size_t k_event_queue_limit = 1024;

    gds_ipc_interface::device_service_info get_device_service_info() override;
    std::expected<std::uint32_t, std::error_code> read_reg(std::uint64_t address, std::uint32_t flags,
                                                           std::uint64_t timeout_ms) override;
    std::error_code write_reg(std::uint64_t address, std::uint32_t value, std::uint32_t flags,
                              std::uint64_t timeout_ms) override;
    std::vector<gds_ipc_interface::device_event_entry> get_event_messages() override;
    std::expected<std::string, std::error_code> get_device_user_id() override;
    std::error_code set_device_user_id(std::string user_id) override;
    void send_resend_cmd(std::uint32_t stream_index, std::uint64_t block_id, std::uint32_t first_packet,
                         std::uint32_t last_packet, bool resend_all) override;

    // Hook for a TLDevice document; never called, since none is built.
    virtual void add_device_features(genicam_gen::document_registry_generator& generator);

    // Queues one event for the client and tells it; from any thread.
    void add_event_message(gds_ipc_interface::device_event_entry entry);

protected:
    device_rpc_base(notification_id_container device_lost, notification_id_container event_messages);

    const notification_id_container& device_lost() const noexcept { return m_device_lost; }

private:
    notification_id_container m_device_lost;
    notification_id_container m_event_messages;
    std::mutex m_events_mutex;
    std::vector<gds_ipc_interface::device_event_entry> m_events;   // guarded by m_events_mutex
};

} // namespace gds_service
