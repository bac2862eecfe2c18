#pragma once
// A device reference whose hooks only record what they were asked, for the
// arbitration tests. apply_access_mode can be told to fail once.
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "gds_service/device_ref_base.h"

namespace gds_service_test {

class fake_device : public gds_service::device_ref_base {
public:
    explicit fake_device(gds_helper::shm_block block = {}) : device_ref_base("fake-device", std::move(block)) {}

    gds_ipc_interface::device_info get_device_info() override { return {}; }
    std::string_view log_prefix() override { return "[fake]"; }

    // "apply:<mode>", "opened", "closed" in call order, emptied by the call.
    std::vector<std::string> take_calls()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_calls, {});
    }
    void fail_next_apply(std::error_code ec)
    {
        std::lock_guard lock(m_mutex);
        m_next_failure = ec;
    }
    bool is_open() const
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }
    bool worker_running() const
    {
        std::lock_guard lock(m_mutex);
        return m_worker_running;
    }
    // Notifications that found the device mode contradicting them.
    int inconsistent_notifications() const
    {
        std::lock_guard lock(m_mutex);
        return m_inconsistent;
    }

protected:
    std::error_code apply_access_mode(gds_service::access_mode mode) override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("apply:" + std::string(gds_service::access_mode_name(mode)));
        if (auto ec = std::exchange(m_next_failure, {}); ec)
            return ec;
        m_open = mode != gds_service::access_mode::none;
        return {};
    }

    // Like the real device base, the hooks start and stop a worker and may
    // ask for the device mode (which takes the device mutex).
    void notify_device_opened() override
    {
        const bool consistent = get_access_mode() != gds_service::access_mode::none;
        std::lock_guard lock(m_mutex);
        m_calls.push_back("opened");
        m_inconsistent += consistent && !m_worker_running ? 0 : 1;
        m_worker_running = true;
    }
    void notify_device_closed() override
    {
        const bool consistent = get_access_mode() == gds_service::access_mode::none;
        std::lock_guard lock(m_mutex);
        m_calls.push_back("closed");
        m_inconsistent += consistent && m_worker_running ? 0 : 1;
        m_worker_running = false;
    }

private:
    mutable std::mutex m_mutex; // guards the records below
    std::vector<std::string> m_calls;
    std::error_code m_next_failure;
    bool m_open = false;
    bool m_worker_running = false;
    int m_inconsistent = 0;
};

} // namespace gds_service_test
