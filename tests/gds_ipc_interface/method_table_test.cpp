// The method catalogue as the function table holds it: four interfaces under
// their type names, each with its methods in the order of its operations.
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/interface_service.h"
#include "gds_ipc_interface/service/create_service_instance.h"
#include "gds_ipc_interface/service/service_method_tables.h"
#include "gds_ipc_interface/stream_channel_service.h"
#include "gds_ipc_interface/system_service.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_function_registrar.h"

namespace {

using namespace gds_ipc_interface;

// The order of the strings is part of the expectation, because the lists are compared element by
// element: swapping two registrations fails the test even when the set of names is unchanged.
const std::vector<std::string> k_system_methods = {
    "enum_interfaces", "open_interface", "get_interface_list_notification_id", "genicam_document",
    "genicam_read_mem", "genicam_write_mem", "property_store_read_int64", "property_store_read_string",
    "property_store_read_double", "property_store_has_entry"};

// Names such as genicam_read_mem also occur in the system and device lists. They don't collide,
// since each interface entry holds its own method list.
const std::vector<std::string> k_interface_methods = {
    "enum_devices", "open_device", "send_force_ip", "send_action_cmd", "get_device_dyn_info", "get_event_messages",
    "get_interface_service_info", "genicam_document", "genicam_read_mem", "genicam_write_mem",
    "execute_device_function", "firmware_package_upload", "firmware_package_upload_state"};

// These are wire names, not member names: get_DeviceUserID is the entry for the member
// get_device_user_id, so renaming the C++ member must leave the string here as it is.
const std::vector<std::string> k_device_methods = {
    "get_url_info_list", "get_device_service_info", "get_remote_device_original_genicam", "read_mem", "write_mem",
    "read_reg", "write_reg", "acquire_stream_channel", "get_stream_channel_setup_info", "get_event_messages",
    "genicam_document", "genicam_read_mem", "genicam_write_mem", "get_DeviceUserID", "set_DeviceUserID",
    "send_resend_cmd", "send_write_auto_values_cmd"};

const std::vector<std::string> k_stream_channel_methods = {"get_stream_open_info", "stream_close",
                                                          "queue_free_buffer", "get_pending_buffers"};

// Keeps table order and any duplicates, so comparing the result with an expected list checks
// names, order and count at once.
std::vector<std::string> names_of(const ipc_rpc::impl::method_list& methods)
{
    std::vector<std::string> names;
    for (const auto& method : methods)
        names.push_back(method.name);
    return names;
}

// The call order decides each interface's position in the table; the tests below rely on it when
// they index system as 0, interface as 1, device as 2 and stream channel as 3.
void register_all(ipc_rpc::impl::object_function_table_root& root)
{
    ipc_rpc::rpc_function_registrar registrar(root);
    register_system_service_methods(registrar);
    register_interface_service_methods(registrar);
    register_device_service_methods(registrar);
    register_stream_channel_service_methods(registrar);
}

TEST(MethodTables, HoldTheFourInterfacesInOrderWithTheirMethodsInOperationOrder)
{
    ipc_rpc::impl::object_function_table_root root;
    register_all(root);
    const auto& table = *root.table();
    EXPECT_TRUE(table.global_functions.empty());
    // An assertion that ends the test here, since the indexing below would run past the end of a
    // shorter table.
    ASSERT_EQ(table.interfaces.size(), 4u);

    // In the Itanium mangling, N and E enclose a nested name and each part is preceded by its
    // length: 17 for gds_ipc_interface, 14 for system_service.
    EXPECT_EQ(table.interfaces[0].type_name, "N17gds_ipc_interface14system_serviceE");
    EXPECT_EQ(table.interfaces[1].type_name, "N17gds_ipc_interface17interface_serviceE");
    EXPECT_EQ(table.interfaces[2].type_name, "N17gds_ipc_interface14device_serviceE");
    EXPECT_EQ(table.interfaces[3].type_name, "N17gds_ipc_interface22stream_channel_serviceE");

    EXPECT_EQ(names_of(table.interfaces[0].methods), k_system_methods);
    EXPECT_EQ(names_of(table.interfaces[1].methods), k_interface_methods);
    EXPECT_EQ(names_of(table.interfaces[2].methods), k_device_methods);
    EXPECT_EQ(names_of(table.interfaces[3].methods), k_stream_channel_methods);
    // The literal counts catch what the comparisons above can't: a method added to both the
    // registration and the expected list still changes the size.
    EXPECT_EQ(table.interfaces[0].methods.size(), 10u);
    EXPECT_EQ(table.interfaces[1].methods.size(), 13u);
    EXPECT_EQ(table.interfaces[2].methods.size(), 17u);
    EXPECT_EQ(table.interfaces[3].methods.size(), 4u);
    // A name can be listed with an empty invoker and pass the checks above, so each entry must
    // also hold something callable.
    for (const auto& interface : table.interfaces)
        for (const auto& method : interface.methods)
            EXPECT_TRUE(static_cast<bool>(method.invoker)) << interface.type_name << "::" << method.name;
}

TEST(MethodTables, RegisteringTwiceKeepsOneEntryPerMethod)
{
    ipc_rpc::impl::object_function_table_root root;
    register_all(root);
    // This pass uses a new registrar on the same root, so repeats have to be recognised from what
    // the root already holds. Plain appending would give eight interfaces, or 34 device methods.
    register_all(root);
    const auto& table = *root.table();
    ASSERT_EQ(table.interfaces.size(), 4u);
    EXPECT_EQ(names_of(table.interfaces[2].methods), k_device_methods);
}

TEST(MethodTables, CreateServiceInstanceIsTheOneGlobalFunction)
{
    ipc_rpc::impl::object_function_table_root root;
    ipc_rpc::rpc_function_registrar registrar(root);
    // The factory's null result plays no part here; what is checked is that a non-empty callable
    // registers without error.
    const auto ec = register_create_service_instance(
        registrar, [](const auto&, std::uint64_t) { return std::shared_ptr<system_service>(); });
    EXPECT_FALSE(ec);
    // Interface methods go under their own interfaces, so the global list must still have one
    // entry afterwards.
    register_all(root);
    ASSERT_EQ(root.table()->global_functions.size(), 1u);
    EXPECT_EQ(root.table()->global_functions[0].name, "create_service_instance");
    // An empty callable is refused with null_registration, even though the name is already
    // registered by this point.
    EXPECT_EQ(register_create_service_instance(registrar, {}),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::null_registration));
}

// The type names are the mangled names of the interface classes, which is
// what a peer built from the same declarations keys its tables by.
TEST(InterfaceTypeNames, AreTheMangledClassNames)
{
    // Wrapping the name in a string_view compares characters rather than pointers. Renaming a
    // class or its namespace changes the typeid side, so type_name must change with it. The match
    // depends on a compiler whose typeid names are Itanium-mangled, such as GCC or Clang.
    EXPECT_EQ(std::string_view(typeid(system_service).name()), system_service::type_name);
    EXPECT_EQ(std::string_view(typeid(interface_service).name()), interface_service::type_name);
    EXPECT_EQ(std::string_view(typeid(device_service).name()), device_service::type_name);
    EXPECT_EQ(std::string_view(typeid(stream_channel_service).name()), stream_channel_service::type_name);
}

} // namespace
