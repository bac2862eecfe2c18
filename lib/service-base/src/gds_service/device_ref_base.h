#pragma once
// The service's one object per physical device, shared by the device objects
// of every client that opened it. It decides which access mode each client
// may hold, opens and closes the real device (through apply_access_mode) when
// the largest of those modes changes, records the one client that owns the
// stream channel, owns the device's software-property block and fans out the
// device-lost and register-changed notifications.
// Thread-safe: RPC executor threads of all clients call in concurrently.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "gds_helper/shm_block.h"
#include "gds_ipc_interface/device_event_entry.h"
#include "gds_ipc_interface/device_info.h"
#include "gds_service/access_mode.h"
#include "gds_shared/callback_list.h"
#include "gds_shared/shm_software_properties.h"

namespace gds_service {

class device_ref_base {
public:
    // In practice the address of the client's device object; printed as a pointer.
    using client_id = const void*;

    struct client_entry {
        client_id client;
        access_mode mode; // read, write or write_exclusive
        std::optional<uid_t> user = std::nullopt;   // whose lines these are, for their rate
    };

    using device_lost_callback = std::function<void()>;
    using register_changed_callback = std::function<void(gds_ipc_interface::device_event_entry&)>;

    // Takes the software-property block over and writes its record's defaults.
    device_ref_base(std::string_view name, gds_helper::shm_block soft_prop_block);
    device_ref_base(const device_ref_base&) = delete;
    device_ref_base& operator=(const device_ref_base&) = delete;
    virtual ~device_ref_base();

    virtual gds_ipc_interface::device_info get_device_info() = 0;
    // The mode the real device is open in.
    virtual access_mode get_access_mode();
    // Text that starts every log line of this device.
    virtual std::string_view log_prefix() = 0;

    // Creates the 4096-byte block "/{prefix}_shm-softprop_{uuid}".
    static std::expected<gds_helper::shm_block, std::error_code> make_soft_prop_shm(std::string_view prefix);

    // Attaches, re-modes or (with none) detaches a client. Once the device is
    // lost only none is accepted; every other request answers the device-lost
    // error. The client's user (when known) holds the lines about its
    // requests, which it can repeat at will, to a rate of its own; the
    // stream channel's lines of an attached client count to it as well.
    std::error_code set_mode(client_id client, access_mode requested, std::optional<uid_t> client_user = std::nullopt);

    // 13 for a client below write or while another client owns the channel;
    // the device-lost error once the device is lost.
    std::error_code acquire_stream_channel_ownership(client_id client);
    void release_stream_channel_ownership(client_id client);

    // Marks the device lost for good and calls the device-lost callbacks.
    void notify_device_lost();
    void notify_register_changed(std::uint64_t register_id, std::uint64_t value);

    gds_shared::callback_list<device_lost_callback>& device_lost_callbacks() noexcept
    {
        return m_device_lost_callbacks;
    }
    gds_shared::callback_list<register_changed_callback>& register_changed_callbacks() noexcept
    {
        return m_register_changed_callbacks;
    }

    const std::string& name() const noexcept { return m_name; }
    bool is_lost() const noexcept { return m_lost.load(); }
    // The client's own mode; none when it is not attached.
    access_mode client_mode(client_id client) const;
    std::vector<client_entry> clients() const;
    client_id stream_channel_owner() const;
    client_id exclusive_holder() const;

    std::span<std::byte> soft_prop_bytes() const noexcept { return m_soft_prop_block.data(); }
    // The record in the block; null without a usable block.
    gds_shared::shm_software_properties* soft_props() const noexcept { return m_soft_props; }
    std::string soft_prop_block_name() const { return m_soft_prop_block.name(); }
    // Another member of the group may shrink or grow the block, which its
    // clients can write: gives it back its size and its default record, so
    // that the next client's settings work again. Any thread.
    void restore_soft_prop_block();

protected:
    // Keeps the record as the device's software features set it up (their
    // flags live in the block): a restored block gets these values back
    // instead of the bare defaults, so the features keep working. Call once
    // they are set up.
    void remember_soft_props_set_up();

    // The device mode left none (the first client attached). Runs on the
    // thread whose set_mode opened the device, outside the device mutex.
    virtual void notify_device_opened() {}
    // The device mode returned to none (the last client left).
    virtual void notify_device_closed() {}
    // The client left (its mode became none), before the device closes when
    // it was the last one; on the same thread, outside the device mutex.
    virtual void notify_client_detached(client_id /*client*/) {}
    // Opens, re-opens or (with none) closes the real device for a new device
    // mode. Runs under the device mutex.
    virtual std::error_code apply_access_mode(access_mode mode) = 0;

private:
    std::error_code set_mode_locked(client_id client, access_mode requested, std::uint64_t subject);
    std::error_code lower_mode_locked(client_id client, access_mode requested);
    std::error_code raise_mode_locked(client_id client, access_mode requested, std::uint64_t subject);
    void set_client_mode_locked(client_id client, access_mode mode);
    access_mode largest_mode_locked(client_id client, access_mode mode) const;
    access_mode client_mode_locked(client_id client) const;
    void remember_user_locked(client_id client, std::optional<uid_t> user);
    // The rate subject of an attached client's lines: its user's id.
    std::uint64_t subject_locked(client_id client) const;
    void release_stream_channel_ownership_locked(client_id client);

    std::string m_name;
    // Whole mode changes, including the open and closed notifications that
    // run after the device mutex is released: a leave and an attach at the
    // same moment must not reorder the close after the open. Taken before
    // m_device_mutex.
    std::mutex m_mode_change_mutex;
    mutable std::mutex m_device_mutex; // guards the client table, the device mode, the holder and the owner
    std::vector<client_entry> m_clients; // order of first attachment
    access_mode m_device_mode = access_mode::none;
    client_id m_exclusive_holder = nullptr;
    client_id m_stream_channel_owner = nullptr;
    std::atomic<bool> m_lost{false}; // set once, never cleared
    gds_shared::callback_list<device_lost_callback> m_device_lost_callbacks;
    gds_shared::callback_list<register_changed_callback> m_register_changed_callbacks;
    std::mutex m_soft_prop_restore_mutex;   // one restore at a time; guards m_soft_props_set_up
    std::optional<gds_shared::shm_software_properties> m_soft_props_set_up;
    gds_helper::shm_block m_soft_prop_block;
    gds_shared::shm_software_properties* m_soft_props = nullptr; // inside m_soft_prop_block
};

} // namespace gds_service
