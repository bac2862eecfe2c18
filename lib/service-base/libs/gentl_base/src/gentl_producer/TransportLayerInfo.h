#pragma once
// The description of the transport layer: what TL information queries answer
// and what the module documents carry. The creator owns it.
#include <string>

namespace GenTL::Producer {

struct TransportLayerInfo {
    std::string id_prefix;  // TL_INFO_ID is this, "@" and the library's path
    std::string vendor_name;
    std::string model_name;
    std::string version;
    std::string tl_type;
    std::string display_name;

    bool operator==(const TransportLayerInfo&) const = default;
};

} // namespace GenTL::Producer
