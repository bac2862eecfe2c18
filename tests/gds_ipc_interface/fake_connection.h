#pragma once
// The service end of one connection as invokers see it, without transport:
// a real object table filled from the function table under test, and the
// 512 notification ids. Registration can be made to fail. Calls to the peer
// are not part of these tests and fail with `connection_closed`.
#include <bitset>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/impl/object_table.h"
#include "ipc_rpc/rpc_call_context.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_error.h"

namespace gds_ipc_interface_test {

class fake_connection final : public ipc_rpc::rpc_connection_client {
public:
    static constexpr std::size_t k_notification_ids = 512;

    explicit fake_connection(const ipc_rpc::impl::object_function_table_root& functions)
        : m_objects(functions)
    {
    }

    std::expected<std::uint64_t, std::error_code> register_object(std::string_view interface_type,
                                                                  std::shared_ptr<void> object,
                                                                  std::weak_ptr<void> watched) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_registrations;
            if (m_registration_failure)
                return std::unexpected(*m_registration_failure);
        }
        return ipc_rpc::impl::add_object_instance(m_objects, interface_type, std::move(object),
                                                  std::move(watched));
    }

    std::error_code close_handle(ipc_rpc::object_handle object_id, ipc_rpc::rpc_flags) override
    {
        return m_objects.remove(object_id) ? std::error_code{}
                                           : ipc_rpc::make_error_code(ipc_rpc::rpc_error::object_not_found);
    }

    std::error_code call(ipc_rpc::object_handle, std::string_view, std::span<const std::byte>,
                         ipc_rpc::rpc_flags, std::vector<std::byte>&) override
    {
        return ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed);
    }

    std::optional<std::uint64_t> allocate_notification_id() override
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t id = 0; id < k_notification_ids; ++id) {
            if (!m_ids.test(id)) {
                m_ids.set(id);
                return id;
            }
        }
        return std::nullopt;
    }

    void release_notification_id(std::uint64_t id) override
    {
        std::lock_guard lock(m_mutex);
        if (id < k_notification_ids)
            m_ids.reset(id);
    }

    bool send_notification(std::uint64_t) override { return false; }

    void fail_registrations_with(std::error_code ec)
    {
        std::lock_guard lock(m_mutex);
        m_registration_failure = ec;
    }

    std::size_t registrations() const
    {
        std::lock_guard lock(m_mutex);
        return m_registrations;
    }

    std::size_t ids_in_use() const
    {
        std::lock_guard lock(m_mutex);
        return m_ids.count();
    }

    ipc_rpc::impl::object_table& objects() { return m_objects; }

private:
    ipc_rpc::impl::object_table m_objects;
    mutable std::mutex m_mutex; // guards the fields below
    std::bitset<k_notification_ids> m_ids;
    std::optional<std::error_code> m_registration_failure;
    std::size_t m_registrations = 0;
};

struct call_outcome {
    ipc_rpc::status status;
    std::vector<std::byte> result;
};

// Runs one call the way the callee does: look the method up in the
// connection's table by object id and name, build the context over the
// parameters, run the invoker and take a thrown status as the call's status.
inline call_outcome invoke(const std::shared_ptr<ipc_rpc::rpc_connection_client>& connection_owner,
                           fake_connection& connection, ipc_rpc::object_handle object_id,
                           std::string_view method, std::span<const std::byte> parameters)
{
    auto found = connection.objects().lookup(object_id, method);
    if (found.code != ipc_rpc::impl::lookup_code::found)
        return {ipc_rpc::status{-100 - static_cast<int>(found.code)}, {}};
    ipc_rpc::rpc_call_context context(found.object.get(), parameters, connection_owner);
    try {
        const auto status = (*found.invoker)(context);
        return {status, std::move(context.result)};
    } catch (const ipc_rpc::status& thrown) {
        return {thrown, std::move(context.result)};
    }
}

} // namespace gds_ipc_interface_test
