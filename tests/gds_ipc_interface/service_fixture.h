/*
 * Gives a test a ready connection on which four mocked services can be called by method name with
 * raw parameter bytes. Construction fills the function table, builds the connection on it and
 * registers the mocks, keeping their handles in m_ids. A test sets expectations on m_mocks and
 * then uses call(), which picks a handle and passes the request to invoke(). The order of target,
 * of m_ids and of the registrations has to agree.
 */
#pragma once
// A function table with the four method tables, a fake connection built on
// it, and one strict mock of each interface registered on that connection
// the way the service registers returned objects.
#include <memory>
#include <span>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_connection.h"
#include "gds_ipc_interface/service/service_method_tables.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "service_mocks.h"
#include "wire_bytes.h"

namespace gds_ipc_interface_test {

inline ipc_rpc::impl::object_function_table_root make_service_table()
{
    ipc_rpc::impl::object_function_table_root root;
    ipc_rpc::rpc_function_registrar registrar(root);
    gds_ipc_interface::register_system_service_methods(registrar);
    gds_ipc_interface::register_interface_service_methods(registrar);
    gds_ipc_interface::register_device_service_methods(registrar);
    gds_ipc_interface::register_stream_channel_service_methods(registrar);
    return root;
}

// StrictMock turns a call without a matching expectation into a test failure, so a request
// dispatched to the wrong method or object is noticed.
struct strict_mocks {
    std::shared_ptr<::testing::StrictMock<mock_system>> system =
        std::make_shared<::testing::StrictMock<mock_system>>();
    std::shared_ptr<::testing::StrictMock<mock_interface>> interface =
        std::make_shared<::testing::StrictMock<mock_interface>>();
    std::shared_ptr<::testing::StrictMock<mock_device>> device =
        std::make_shared<::testing::StrictMock<mock_device>>();
    std::shared_ptr<::testing::StrictMock<mock_stream_channel>> stream =
        std::make_shared<::testing::StrictMock<mock_stream_channel>>();
};

// The enumerator values index m_ids: system is 0 and stream is 3, matching the order in the
// fixture's constructor.
enum class target { system, interface, device, stream };

class service_fixture : public ::testing::Test {
protected:
    service_fixture()
        : m_root(make_service_table()), m_connection(std::make_shared<fake_connection>(m_root)),
          m_owner(m_connection)
    {
        m_ids[0] = add<system_service>(m_mocks.system);
        m_ids[1] = add<interface_service>(m_mocks.interface);
        m_ids[2] = add<device_service>(m_mocks.device);
        m_ids[3] = add<stream_channel_service>(m_mocks.stream);
    }

    template <class I>
    ipc_rpc::object_handle add(std::shared_ptr<I> object)
    {
        const auto id =
            m_connection->register_object(I::type_name, std::shared_ptr<void>(std::move(object)), {});
        EXPECT_TRUE(id.has_value());
        // After a failed registration the constructor carries on with handle 0; the EXPECT above
        // has already marked the test as failed.
        return id.value_or(0);
    }

    call_outcome call(target to, std::string_view method, const bytes& parameters)
    {
        return invoke(m_owner, *m_connection, m_ids[static_cast<int>(to)], method, parameters);
    }

    // For handles outside m_ids, such as one obtained from a further add().
    call_outcome call(ipc_rpc::object_handle id, std::string_view method, const bytes& parameters)
    {
        return invoke(m_owner, *m_connection, id, method, parameters);
    }

    // Members are initialized in declaration order, so the table must stay ahead of the connection
    // built on it, and the connection ahead of m_owner.
    ipc_rpc::impl::object_function_table_root m_root;
    std::shared_ptr<fake_connection> m_connection;
    // The same object as m_connection, held through its base type, which is the form invoke() is
    // given.
    std::shared_ptr<ipc_rpc::rpc_connection_client> m_owner;
    strict_mocks m_mocks;
    ipc_rpc::object_handle m_ids[4]{};
};

} // namespace gds_ipc_interface_test
