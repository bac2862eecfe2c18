// The catalogue is checked by the compiler: these static checks state what
// must not compile (a method without an entry, a client argument of another
// type than the method takes), using the same constraints remote_call has.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "gds_ipc_interface/client/remote_call.h"
#include "gds_ipc_interface/service_catalogue.h"

namespace {

using namespace gds_ipc_interface;
using handle = ipc_rpc::client_object_handle;

struct probe_service {
    static constexpr std::string_view type_name = "probe_service";
    std::error_code listed(std::uint32_t) { return {}; }
    std::error_code unlisted() { return {}; }
    std::error_code renamed(std::string) { return {}; }
};

struct twice_named_service {
    static constexpr std::string_view type_name = "twice_named_service";
    std::error_code first() { return {}; }
    std::error_code second() { return {}; }
};

} // namespace

namespace gds_ipc_interface {
template <>
struct method_catalogue<probe_service> {
    static constexpr auto methods = std::make_tuple(method<&probe_service::listed>("listed"),
                                                    method<&probe_service::renamed>("other_name"));
};
template <>
struct method_catalogue<twice_named_service> {
    static constexpr auto methods = std::make_tuple(method<&twice_named_service::first>("same"),
                                                    method<&twice_named_service::second>("same"));
};
} // namespace gds_ipc_interface

namespace {

template <auto Member, class... Args>
concept can_call = requires(const handle& h, const Args&... args) { remote_call<Member>(h, args...); };

// Without a catalogue entry there is no wire name: the call does not compile.
static_assert(can_call<&probe_service::listed, std::uint32_t>);
static_assert(!can_call<&probe_service::unlisted>);

// The client's argument types are the method's, in order and count.
static_assert(!can_call<&probe_service::listed, std::uint64_t>, "wider integer");
static_assert(!can_call<&probe_service::listed, int>, "signed integer");
static_assert(!can_call<&probe_service::listed>, "missing argument");
static_assert(!can_call<&probe_service::listed, std::uint32_t, std::uint32_t>, "extra argument");
static_assert(can_call<&device_service::write_reg, std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t>);
static_assert(!can_call<&device_service::write_reg, std::uint32_t, std::uint64_t, std::uint32_t, std::uint64_t>,
              "address and value swapped");
static_assert(!can_call<&device_service::write_mem, std::uint64_t, std::string_view, std::uint32_t,
                        std::uint64_t>, "text where bytes travel");
// Text travels the same whether owned or viewed.
static_assert(can_call<&device_service::set_device_user_id, std::string_view>);
static_assert(can_call<&probe_service::renamed, std::string>);

// The wire name is the entry's, not the member's.
static_assert(wire_name_of<&probe_service::renamed>() == "other_name");
static_assert(wire_name_of<&device_service::get_device_user_id>() == "get_DeviceUserID");
static_assert(wire_name_of<&interface_service::genicam_read_mem>() == "genicam_read_mem");

// A wire name listed twice would leave the second method unreachable.
static_assert(catalogue_well_formed<probe_service>());
static_assert(!catalogue_well_formed<twice_named_service>());

// Results follow the method's declaration.
static_assert(std::is_same_v<remote_result_t<&device_service::send_write_auto_values_cmd>, std::error_code>);
static_assert(std::is_same_v<remote_result_t<&device_service::acquire_stream_channel>,
                             std::expected<handle, std::error_code>>);
static_assert(std::is_same_v<remote_result_t<&system_service::enum_interfaces>,
                             std::expected<std::vector<interface_info>, std::error_code>>);

TEST(MethodCatalogue, CallOnAnEmptyHandleSendsNothingAndReportsTheClosedConnection)
{
    const handle empty;
    EXPECT_EQ(remote_call<&probe_service::listed>(empty, std::uint32_t{1}),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed));
    EXPECT_EQ(remote_call<&device_service::send_write_auto_values_cmd>(empty),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed));
}

} // namespace
