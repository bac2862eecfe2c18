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

// The TLType and InterfaceType entry of a TL type: the standard's names for
// the two vision standards, the type's own text for any other.
inline std::string tl_type_entry(const std::string& tl_type)
{
    if (tl_type == "GEV")
        return "GigEVision";
    if (tl_type == "U3V")
        return "USB3Vision";
    return tl_type;
}

} // namespace GenTL::Producer
