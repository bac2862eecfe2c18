#pragma once
// One published document of a device: the finished document (text, its
// address and the register ranges behind it), the camera's own document
// bytes as received (empty for a document the service generated) and the
// description clients receive.
#include <cstddef>
#include <vector>

#include "gds_ipc_interface/device_genicam_url_info.h"
#include "genicam_generator/generated_document.h"

namespace gds_service {

struct url_info_entry {
    genicam_gen::generated_document document;
    std::vector<std::byte> remote_document;
    gds_ipc_interface::device_genicam_url_info info;
};

} // namespace gds_service
