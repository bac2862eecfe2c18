/*
 * Arbitrates access to one device among its clients. A table holds each attached client with its
 * mode, and set_mode keeps the device's mode equal to the largest in that table, applying a change
 * to the device before recording it. The table, the exclusive holder and the stream channel's
 * owner share m_device_mutex, which the methods ending in _locked expect to be held.
 * m_mode_change_mutex is taken before it and spans the notifications too. The software-property
 * block has its own mutex, and can be put back to the values remembered once the device was set
 * up.
 */
#include "gds_service/device_ref_base.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/throttled_lines.h"
#include "gds_helper/uuid.h"
#include "gds_service/log_category.h"
#include "gds_shared/shm_software_properties.h"
#include "genicam_parser/genicam_error.h"

namespace gds_service {
namespace {

std::error_code access_denied()
{
    return std::make_error_code(std::errc::permission_denied);
}

// A client may open and close a device, or ask for what it cannot have, as
// often as it likes: these lines are held to a rate per user. Opening and
// closing are ordinary events, so a user doing them now and then sees each.
constexpr std::size_t k_event_lines_per_interval = 16;

// Requests without a known user share one subject, and so one rate in the log.
std::uint64_t subject_of(std::optional<uid_t> user) noexcept
{
    return user ? std::uint64_t{*user} : gds_helper::log::throttled_lines::k_no_subject;
}

} // namespace

device_ref_base::device_ref_base(std::string_view name, gds_helper::shm_block soft_prop_block)
    : m_name(name), m_soft_prop_block(std::move(soft_prop_block))
{
    const auto bytes = m_soft_prop_block.data();
    // An empty block is no error and is not logged; the message below is for a block that exists
    // but cannot hold the record.
    if (bytes.empty())
        return;
    m_soft_props = gds_shared::init_software_properties(bytes);
    if (!m_soft_props)
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "Software-property block '{}' of {} bytes is too small for its record.",
                  m_soft_prop_block.name(), bytes.size());
}

device_ref_base::~device_ref_base() = default;

void device_ref_base::restore_soft_prop_block()
{
    std::lock_guard lock(m_soft_prop_restore_mutex);
    if (!m_soft_prop_block.restore())
        return;
    // The pointer is taken anew from the restored block, since the old one need not point into it.
    // The record then starts from its initial values, and keeps them if no set-up values were
    // remembered.
    m_soft_props = gds_shared::init_software_properties(m_soft_prop_block.data());
    if (m_soft_props && m_soft_props_set_up)
        gds_shared::copy_software_properties(*m_soft_props, *m_soft_props_set_up);
    // Whoever broke it, any client's next open repairs it: as often as
    // another member breaks it again.
    BRUMO_LOG_THROTTLED(gds_helper::log::throttled_lines::k_no_subject, "restores of a software-property block",
                        spdlog::level::warn, k_log_category,
                        "Software-property block '{}' was resized by another process; it has its size and the values "
                        "the device set up again.",
                        m_soft_prop_block.name());
}

void device_ref_base::remember_soft_props_set_up()
{
    std::lock_guard lock(m_soft_prop_restore_mutex);
    if (!m_soft_props)
        return;
    // A later call replaces the earlier snapshot, so the last call decides what a restore brings
    // back.
    m_soft_props_set_up.emplace();
    gds_shared::copy_software_properties(*m_soft_props_set_up, *m_soft_props);
}

access_mode device_ref_base::get_access_mode()
{
    std::lock_guard lock(m_device_mutex);
    return m_device_mode;
}

std::expected<gds_helper::shm_block, std::error_code> device_ref_base::make_soft_prop_shm(std::string_view prefix)
{
    // The UUID gives every block a name of its own, even when two devices share a prefix.
    return gds_helper::shm_block::create(gds_shared::k_software_property_block_size,
                             fmt::format("{}_shm-softprop_{}", prefix, gds_helper::make_uuid_string()));
}

std::error_code device_ref_base::set_mode(client_id client, access_mode requested, std::optional<uid_t> client_user)
{
    // Held until the hooks below have returned. A hook must therefore not wait for a thread that
    // calls set_mode, as that thread would wait here; get_access_mode needs only the device mutex
    // and can be called.
    std::lock_guard change_lock(m_mode_change_mutex);
    std::unique_lock lock(m_device_mutex);
    // A client that leaves without naming its user again is still its user's.
    const auto subject = client_user ? subject_of(client_user) : subject_locked(client);
    // A lost device still lets its clients go, so the last one can close it.
    if (m_lost.load() && requested != access_mode::none)
        return GenICam::make_error_code(GenICam::error::device_lost);

    const access_mode old_mode = m_device_mode;
    std::error_code result;
    // The modes are ordered, with write_exclusive the highest, so one comparison catches a number
    // cast from outside the enumeration.
    if (requested > access_mode::write_exclusive)
        result = std::make_error_code(std::errc::invalid_argument);
    else
        result = set_mode_locked(client, requested, subject);
    if (!result) {
        // Done after the change, because a new client has no entry before it. After a request for
        // none the entry is gone and this stores nothing.
        if (client_user)
            remember_user_locked(client, client_user);
        BRUMO_LOG_THROTTLED_N(k_event_lines_per_interval, subject, "mode changes", spdlog::level::info,
                              k_log_category, "{} Set mode to '{}' for '{}' succeeded", log_prefix(),
                              access_mode_name(requested), client);
    } else {
        BRUMO_LOG_THROTTLED(subject, "failed mode changes", spdlog::level::info, k_log_category,
                            "{} Set mode to '{}' for '{}' failed.", log_prefix(), access_mode_name(requested), client);
    }
    const access_mode new_mode = m_device_mode;
    lock.unlock();

    if (result)
        return result;
    // Outside the device mutex (the hooks may start or join threads that ask
    // for the mode), but still under the mode-change mutex, so the
    // notifications keep the order of the changes.
    if (requested == access_mode::none)
        notify_client_detached(client);
    // Opened and closed concern the device, not the client. With A at read and B at a higher mode,
    // B leaving only detaches B; A leaving then detaches A and closes the device. A change between
    // two modes other than none calls neither hook. A client that held nothing and asks for none
    // is still reported as detached.
    if (old_mode != access_mode::none && new_mode == access_mode::none)
        notify_device_closed();
    else if (old_mode == access_mode::none && new_mode != access_mode::none)
        notify_device_opened();
    return {};
}

std::error_code device_ref_base::set_mode_locked(client_id client, access_mode requested, std::uint64_t subject)
{
    // The holder shuts out every other client whatever it asks for, even none.
    if (m_device_mode == access_mode::write_exclusive && m_exclusive_holder != nullptr &&
        m_exclusive_holder != client) {
        BRUMO_LOG_THROTTLED(subject, "requests refused beside an exclusive holder", spdlog::level::warn,
                            k_log_category,
                            "{} Failed to call set_mode, because the client ('{}') has write_exclusive access. "
                            "Requester: '{}'",
                            log_prefix(), m_exclusive_holder, client);
        return access_denied();
    }
    // The device already has this mode, so only the client's entry changes. No client can be
    // lowered here, since none holds more than the device's mode, and the stream channel needs no
    // attention.
    if (requested == m_device_mode) {
        set_client_mode_locked(client, requested);
        return {};
    }
    // Lower means lower than the device's mode, not than the client's own. A new client asking for
    // read on a device open for writing takes this path: the largest mode stays the same, the
    // device is not touched and the client is entered with read.
    if (requested < m_device_mode)
        return lower_mode_locked(client, requested);
    return raise_mode_locked(client, requested, subject);
}

// A lower request is never refused for policy; only a failing device can
// stop it, and then nothing changes.
std::error_code device_ref_base::lower_mode_locked(client_id client, access_mode requested)
{
    const access_mode new_mode = largest_mode_locked(client, requested);
    if (new_mode != m_device_mode) {
        // The device goes first, so that an error returns with the table, the stream channel and
        // the holder unchanged.
        if (auto ec = apply_access_mode(new_mode); ec)
            return ec;
    }
    // The stream channel needs write access; its owner loses it before its mode drops.
    if (m_stream_channel_owner == client && requested <= access_mode::read)
        release_stream_channel_ownership_locked(client);
    // Must follow the release above, which looks up the client's user in its entry for the log; a
    // request for none erases that entry here.
    set_client_mode_locked(client, requested);
    if (new_mode != m_device_mode) {
        // The holder was the only client, so any lower mode it takes ends the exclusive access and
        // others may attach again.
        if (m_device_mode == access_mode::write_exclusive)
            m_exclusive_holder = nullptr;
        m_device_mode = new_mode;
    }
    return {};
}

std::error_code device_ref_base::raise_mode_locked(client_id client, access_mode requested, std::uint64_t subject)
{
    if (requested == access_mode::write_exclusive) {
        // Any other entry blocks exclusive access, even one with read. A client's own entry does
        // not, so a lone reader can raise itself. Requests below write_exclusive are not checked
        // against other clients.
        const auto other = std::find_if(m_clients.begin(), m_clients.end(),
                                        [client](const client_entry& e) { return e.client != client; });
        if (other != m_clients.end()) {
            BRUMO_LOG_THROTTLED(subject, "requests for exclusive rights refused beside other clients",
                                spdlog::level::warn, k_log_category,
                                "{} Failed to get exclusive rights for id={}. Other clients (eg. {}) are currently "
                                "attached.",
                                log_prefix(), client, other->client);
            return access_denied();
        }
    }
    if (auto ec = apply_access_mode(requested); ec)
        return ec;
    m_device_mode = requested;
    set_client_mode_locked(client, requested);
    if (requested == access_mode::write_exclusive)
        m_exclusive_holder = client;
    return {};
}

// The table never stores none: an entry means an attached client, which the check for exclusive
// access relies on. A new entry has no user until remember_user_locked fills it in.
void device_ref_base::set_client_mode_locked(client_id client, access_mode mode)
{
    const auto found = std::find_if(m_clients.begin(), m_clients.end(),
                                    [client](const client_entry& e) { return e.client == client; });
    if (found == m_clients.end()) {
        if (mode != access_mode::none)
            m_clients.push_back({client, mode});
        return;
    }
    if (mode == access_mode::none)
        m_clients.erase(found);
    else
        found->mode = mode;
}

// The device mode the table would ask for once client holds mode.
access_mode device_ref_base::largest_mode_locked(client_id client, access_mode mode) const
{
    access_mode largest = mode;
    for (const auto& entry : m_clients) {
        // The client's own entry is skipped because its old mode is about to be replaced. If A
        // holds write_exclusive alone and asks for read, the result is read, not write_exclusive.
        if (entry.client != client)
            largest = std::max(largest, entry.mode);
    }
    return largest;
}

access_mode device_ref_base::client_mode_locked(client_id client) const
{
    for (const auto& entry : m_clients) {
        if (entry.client == client)
            return entry.mode;
    }
    // A client without an entry counts as none, which also makes acquire_stream_channel_ownership
    // refuse it.
    return access_mode::none;
}

void device_ref_base::remember_user_locked(client_id client, std::optional<uid_t> user)
{
    const auto found = std::find_if(m_clients.begin(), m_clients.end(),
                                    [client](const client_entry& e) { return e.client == client; });
    if (found != m_clients.end())
        found->user = user;
}

std::uint64_t device_ref_base::subject_locked(client_id client) const
{
    for (const auto& entry : m_clients) {
        if (entry.client == client)
            return subject_of(entry.user);
    }
    return gds_helper::log::throttled_lines::k_no_subject;
}

access_mode device_ref_base::client_mode(client_id client) const
{
    std::lock_guard lock(m_device_mutex);
    return client_mode_locked(client);
}

std::vector<device_ref_base::client_entry> device_ref_base::clients() const
{
    std::lock_guard lock(m_device_mutex);
    // Returns a copy made under the lock; it can be out of date as soon as the caller has it.
    return m_clients;
}

device_ref_base::client_id device_ref_base::stream_channel_owner() const
{
    std::lock_guard lock(m_device_mutex);
    return m_stream_channel_owner;
}

device_ref_base::client_id device_ref_base::exclusive_holder() const
{
    std::lock_guard lock(m_device_mutex);
    return m_exclusive_holder;
}

std::error_code device_ref_base::acquire_stream_channel_ownership(client_id client)
{
    std::lock_guard lock(m_device_mutex);
    if (m_lost.load()) // nothing to stream from; releasing still works
        return GenICam::make_error_code(GenICam::error::device_lost);
    const access_mode mode = client_mode_locked(client);
    const auto subject = subject_locked(client);
    if (mode <= access_mode::read) {
        BRUMO_LOG_THROTTLED(subject, "stream channel requests refused for too little access", spdlog::level::warn,
                            k_log_category,
                            "{} Stream channel failed to be acquired by client '{}', because it has only '{}' "
                            "access.",
                            log_prefix(), client, access_mode_name(mode));
        return access_denied();
    }
    // Asking again succeeds without being counted: a single release gives the channel up, however
    // often its owner acquired it.
    if (m_stream_channel_owner == client)
        return {};
    if (m_stream_channel_owner != nullptr) {
        BRUMO_LOG_THROTTLED(subject, "stream channel requests refused beside its owner", spdlog::level::warn,
                            k_log_category,
                            "{} Stream channel failed to be acquired stream channel by '{}'. Current owner is '{}'",
                            log_prefix(), client, m_stream_channel_owner);
        return access_denied();
    }
    m_stream_channel_owner = client;
    BRUMO_LOG_THROTTLED_N(k_event_lines_per_interval, subject, "stream channels acquired", spdlog::level::info,
                          k_log_category, "{} Stream channel acquired by '{}'.", log_prefix(), client);
    return {};
}

void device_ref_base::release_stream_channel_ownership(client_id client)
{
    std::lock_guard lock(m_device_mutex);
    release_stream_channel_ownership_locked(client);
}

void device_ref_base::release_stream_channel_ownership_locked(client_id client)
{
    // With no owner there is nothing to close, so a repeated release ends here without a log line.
    if (client == nullptr || m_stream_channel_owner == nullptr)
        return;
    const auto subject = subject_locked(client);
    if (m_stream_channel_owner == client) {
        m_stream_channel_owner = nullptr;
        BRUMO_LOG_THROTTLED_N(k_event_lines_per_interval, subject, "stream channels closed", spdlog::level::info,
                              k_log_category, "{} Stream channel closed by '{}'.", log_prefix(), client);
        return;
    }
    BRUMO_LOG_THROTTLED(subject, "stream channel closes refused beside its owner", spdlog::level::warn,
                        k_log_category, "{} Stream channel cannot be closed by '{}'. Current owner is '{}'",
                        log_prefix(), client, m_stream_channel_owner);
}

void device_ref_base::notify_device_lost()
{
    // The flag is set before the callbacks run, so a callback that asks for a mode or the stream
    // channel already gets device_lost. The table stays as it is, and clients still leave through
    // set_mode with none.
    m_lost.store(true);
    m_device_lost_callbacks.call_all();
}

void device_ref_base::notify_register_changed(std::uint64_t register_id, std::uint64_t value)
{
    gds_ipc_interface::device_event_entry entry{register_id, 0, value, {}};
    m_register_changed_callbacks.call_all(entry);
}

} // namespace gds_service
