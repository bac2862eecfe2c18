/*
 * Creates device objects and adds the DeviceReachableStatus feature to the interface's register
 * map. The feature is an enumeration over an integer register whose read callback,
 * execute_FetchReachableValue, asks the service about the currently selected device. A read
 * therefore runs from the enumeration through the register to the service, and the number that
 * comes back picks the entry name.
 */
#include "v4l2drv_gentl_producer/interface_instance.h"

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_ipc_interface/client/interface_service_calls.h"
#include "gentl_producer/error_conversion.h"
#include "v4l2drv_gentl_producer/device_instance.h"

namespace v4l2drv::gentl {

namespace {

struct reachability_entry {
    const char* name;
    std::int64_t value;
    const char* description;
};

// The register passes the service's number through unchanged, so these values have to agree with
// gds_ipc_interface::device_reachability. A state added there needs an entry here and a wider
// range check in execute_FetchReachableValue.
constexpr reachability_entry k_reachability_entries[] = {
    {"Discovered", 0, "Device was recently discovered, reachability is still unclear."},
    {"Unreachable", 1, "The device is currently unreachable and has to reconfigured to be use able."},
    {"Reachable", 2, "The device is currently reachable."},
};

} // namespace

std::expected<std::shared_ptr<GenTL::Producer::IDevice>, GenTL::Error>
interface_instance::create_device(const GenTL::Producer::DeviceInfo& info, GenTL::DEVICE_ACCESS_FLAGS flags,
                                  ipc_rpc::client_object_handle device)
{
    auto created = std::make_shared<device_instance>(*this, info, flags, registry(), settings(), std::move(device));
    // A device that fails its set-up is dropped, closing the service's device object again.
    if (auto result = created->init(); !result.ok())
        return std::unexpected(std::move(result));
    return created;
}

void interface_instance::build_register_map_(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    // The callback captures this, so the register must not be read after the interface object is
    // gone.
    auto& reachable_register = builder.add_uint32_register(
        "DeviceReachableStatus_Register", [this](std::uint32_t& value) { return execute_FetchReachableValue(value); },
        {});
    reachable_register.EventID = k_reachability_event;
    // Without NoCache a client could keep seeing the state from an earlier read, even after the
    // selector moved to another device.
    reachable_register.Cachable = genicam_gen::cachable::NoCache;

    genicam_gen::Enumeration status{"DeviceReachableStatus"};
    status.ToolTip = "Current device reachability state.";
    status.Description = "Current device reachability state.";
    status.DisplayName = "Device Reachable Status";
    status.Visibility = genicam_gen::visibility::Beginner;
    status.ImposedAccessMode = genicam_gen::access_mode::RO;
    status.Value = genicam_gen::make_link_elem(reachable_register);
    // Copies DeviceID's availability condition, so the status is available exactly when DeviceID
    // is. Without a DeviceID node no condition is set.
    if (const auto* device_id = builder.nodes().find_node<genicam_gen::String>("DeviceID"))
        status.pIsAvailable = device_id->pIsAvailable;
    for (const auto& entry : k_reachability_entries)
        status.add_entry(entry.name, entry.name, entry.value).Description = entry.description;
    builder.nodes().add_node(std::move(status));

    // Lists the status as selected by DeviceSelector, which tells GenApi that its value belongs to
    // the chosen device and changes with the selector.
    if (auto* selector = builder.nodes().find_node<genicam_gen::Integer>("DeviceSelector"))
        selector->pSelected.push_back("DeviceReachableStatus");
    builder.add_feature_to_category("DeviceReachableStatus", "DeviceEnumeration");
}

GenTL::Error interface_instance::execute_FetchReachableValue(std::uint32_t& value)
{
    const auto device = selected_device_info();
    if (!device)
        return {GenTL::GC_ERR_INVALID_INDEX, "No device selected to check reachable status."};
    const auto info = gds_ipc_interface::interface_calls::get_device_dyn_info(service(), device->id);
    if (!info)
        return GenTL::Producer::to_gentl_error(info.error());
    // Accepts 0 to 2. A 3 would match no enumeration entry, so it becomes an error naming the
    // value and the device, and the caller's value stays untouched.
    if (info->reachability > static_cast<std::uint32_t>(gds_ipc_interface::device_reachability::reachable))
        return {GenTL::GC_ERR_ERROR,
                fmt::format("The service reported the unknown reachability value {} for device '{}'.",
                            info->reachability, device->id)};
    value = info->reachability;
    // The id holds the camera's own product and serial strings.
    BRUMO_LOG(spdlog::level::debug, gds_helper::log::k_category_default, "{} -> {}",
              gds_helper::log::escaped(device->id), value);
    return {};
}

} // namespace v4l2drv::gentl
