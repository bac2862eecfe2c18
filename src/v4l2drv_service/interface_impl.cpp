/*
 * Puts one client's calls onto an adapter that other clients' interface objects may share.
 * Listing, reachability queries and device functions pass straight through, while open_device
 * looks the id up, makes a device object and opens it before the client receives it. Construction
 * ties the adapter's list changes to the client's notification, and destruction cuts that tie.
 * add_interface_features extends the interface's document with a register, a boolean over it and a
 * category that shows the boolean.
 */
#include "v4l2drv_service/interface_impl.h"

#include <utility>

#include "genicam_generator/node_builders.h"
#include "v4l2drv_service/device_impl.h"

namespace v4l2drv_service {
namespace {

namespace gg = genicam_gen;

// The one text serves as both tooltip and description, so it is copied into the first and moved
// into the second; the other order would copy from a moved-from string.
gg::node_description expert_description(std::string text, std::string display_name)
{
    gg::node_description description;
    description.NameSpace = gg::name_space::Custom;
    description.ToolTip = text;
    description.Description = std::move(text);
    description.DisplayName = std::move(display_name);
    description.Visibility = gg::visibility::Expert;
    return description;
}

} // namespace

interface_impl::interface_impl(gds_service::notification_id_container device_list_changed,
                               gds_service::notification_id_container event_messages,
                               std::shared_ptr<v4l2drv::adapter> adapter)
    : interface_rpc_base(std::move(device_list_changed), std::move(event_messages)),
      m_adapter(std::move(adapter))
{
    // The adapter walks its subscribers under their list's lock, which the
    // unsubscription in the destructor waits for, so `this` outlives every call.
    m_adapter->subscribe(this, [this] { (void)this->device_list_changed().notify(); });
    init_service_genicam_document();
}

interface_impl::~interface_impl()
{
    // The key is the same pointer that was given to subscribe.
    m_adapter->unsubscribe(this);
}

std::vector<gds_ipc_interface::device_info> interface_impl::enum_devices()
{
    return m_adapter->enum_devices();
}

std::expected<std::shared_ptr<gds_ipc_interface::device_service>, std::error_code>
interface_impl::open_device(std::string id, std::uint32_t open_mode)
{
    // An id that is not (or no longer) listed names nothing to open.
    const auto device = m_adapter->find_device(id);
    if (!device)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // shared_from_this() needs a shared_ptr that already owns this object, which is why creation
    // goes through std::make_shared.
    auto made = make_device_impl(*this, device, shared_from_this());
    if (!made)
        return std::unexpected(made.error());
    // When open fails, only the error is returned and `made` goes out of scope here, so the client
    // never gets a device object that is not open.
    if (auto error = (*made)->open(open_mode))
        return std::unexpected(error);
    return std::shared_ptr<gds_ipc_interface::device_service>(std::move(*made));
}

std::expected<gds_ipc_interface::device_dyn_info, std::error_code>
interface_impl::get_device_dyn_info(std::string_view id)
{
    return m_adapter->get_device_dyn_info(id);
}

std::error_code interface_impl::execute_device_function(std::string_view device_id,
                                                        std::string_view function_name)
{
    // Called on the class and not on m_adapter: the device is identified by its id alone.
    return v4l2drv::adapter::execute_device_function(device_id, function_name);
}

void interface_impl::add_interface_features(gg::document_registry_generator& generator)
{
    gg::register_description reg_description;
    reg_description.Length = 1;
    auto& flag_register =
        generator.nodes.add_node(gg::make_int_reg("DiscoverEnable_Register", std::move(reg_description)));
    // The flag is the adapter's: every client's interface object shows the same value.
    generator.registry.add_function_entry(
        flag_register,
        [adapter = m_adapter](bool& enabled) {
            // Both lambdas hold their own shared_ptr to the adapter and not `this`, so the adapter
            // stays alive as long as the registry keeps the entry.
            enabled = adapter->discover_enable();
            return std::error_code{};
        },
        [adapter = m_adapter](bool enabled) {
            adapter->set_discover_enable(enabled);
            return std::error_code{};
        });

    gg::boolean_description flag;
    // Assigning through the base reference replaces only the common node fields; the boolean's own
    // fields are filled in afterwards.
    static_cast<gg::node_description&>(flag) = expert_description(
        "Enables/Disables sending out broadcast discover packages on this interface.", "Discover Enable");
    flag.Streamable = gg::yes_no::Yes;
    flag.Value = gg::make_link_elem(flag_register.Name);
    generator.nodes.add_node(gg::make_boolean("DiscoverEnable", std::move(flag)));

    gg::category_description category = {};
    static_cast<gg::node_description&>(category) =
        expert_description("Settings for the v4l2 interface.", "Interface Settings");
    category.pFeature.emplace_back("DiscoverEnable");
    generator.nodes.add_node(gg::make_category("InterfaceSettingsCategory", std::move(category)));
    // Without a root category the new category is still in the document, but nothing links to it
    // from the top.
    if (auto* root = generator.root())
        root->add_feature("InterfaceSettingsCategory");
}

} // namespace v4l2drv_service
