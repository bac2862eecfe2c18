#pragma once
// The service module documents: the small GenICam documents with which the
// service describes its system and interface objects to every client. Each
// sits at the same base address behind a port of its own; the generator
// places its registers and its own XML text there.
// Built on the executor thread that creates the object; pure otherwise.
#include <cstdint>
#include <functional>
#include <string_view>

#include "genicam_generator/document_info.h"
#include "genicam_generator/document_registry_generator.h"
#include "genicam_generator/generated_document.h"

namespace gds_service {

inline constexpr std::uint64_t k_service_document_base = 0x400000000000;

struct service_document_kind {
    std::string_view port_name;     // "TLPort", "InterfacePort"
    std::string_view merge_name;    // "TLSystem-merge", "TLInterface-merge"
    std::string_view tool_tip;
};

inline constexpr service_document_kind k_tl_system_document{"TLPort", "TLSystem-merge",
                                                            "Service GenICam document for TLSystem"};
inline constexpr service_document_kind k_tl_interface_document{"InterfacePort", "TLInterface-merge",
                                                               "Service GenICam document for TLInterface"};

// The header of a service document, from the service instance's description.
genicam_gen::document_info make_service_document_info(const service_document_kind& kind);

// Port, Root, then what add_content adds; finished with the kind's header.
genicam_gen::generated_document
build_service_document(const service_document_kind& kind,
                       const std::function<void(genicam_gen::document_registry_generator&)>& add_content);

} // namespace gds_service
