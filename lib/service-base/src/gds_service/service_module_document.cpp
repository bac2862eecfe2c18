/*
 * Builds the GenICam document for one kind of module: a generator takes the port and the root
 * category, the caller's callback adds the features, and finish seals it with a header made from
 * the service's description and the kind.
 */
#include "gds_service/service_module_document.h"

#include <fmt/format.h>

#include "gds_service/service_instance_base.h"

namespace gds_service {

genicam_gen::document_info make_service_document_info(const service_document_kind& kind)
{
    const auto* instance = get_service_instance();
    // Without an instance the header is still complete, filled from the V4L2 description.
    const auto description = instance ? instance->description() : gds_shared::k_v4l2_description;
    genicam_gen::document_info info;
    info.ModelName = fmt::format("{} {}", description.service_name, kind.merge_name);
    info.VendorName = std::string(description.vendor_name);
    info.ToolTip = std::string(kind.tool_tip);
    info.StandardNameSpace = genicam_gen::standard_name_space::None;
    info.MajorVersion = description.version_numbers[0];
    info.MinorVersion = description.version_numbers[1];
    info.SubMinorVersion = description.version_numbers[2];
    // Both GUIDs are constants, so system and interface documents carry the same pair and differ
    // in ModelName and ToolTip.
    info.ProductGuid = genicam_gen::make_guid_text("0A3E0E66-BB08-4FA1-B58F-03215305DDFE");
    info.VersionGuid = genicam_gen::make_guid_text("06C692DE-385C-4C1C-A997-C68F8CF841E7");
    return info;
}

genicam_gen::generated_document
build_service_document(const service_document_kind& kind,
                       const std::function<void(genicam_gen::document_registry_generator&)>& add_content)
{
    const genicam_gen::Port port(std::string(kind.port_name));
    genicam_gen::document_registry_generator generator(k_service_document_base, port);
    generator.add_root_category();
    // Calling an empty std::function would throw; without a callback the document keeps just its
    // port and root.
    if (add_content)
        add_content(generator);
    return generator.finish(make_service_document_info(kind));
}

} // namespace gds_service
