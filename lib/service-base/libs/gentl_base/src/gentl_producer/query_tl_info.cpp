/*
 * Maps each supported command to one value and passes it to the writer for its data type, together
 * with the consumer's output pointers. Most texts come from the description; the ID, the file name
 * and the path are built from the module path on every call.
 */
#include "gentl_producer/query_tl_info.h"

#include <string>

#include "gentl_producer/info_writers.h"
#include "gentl_producer/module_path.h"

namespace GenTL::Producer {

Error query_tl_info(const TransportLayerInfo& info, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                    std::size_t* piSize)
{
    switch (iInfoCmd) {
    case TL_INFO_ID:
        // A prefix of X and a library at /opt/p.cti give X@/opt/p.cti, so copies in different
        // directories have different IDs.
        return write_info_string(piType, pBuffer, piSize, info.id_prefix + "@" + get_module_path().string());
    case TL_INFO_VENDOR:
        return write_info_string(piType, pBuffer, piSize, info.vendor_name);
    case TL_INFO_MODEL:
        return write_info_string(piType, pBuffer, piSize, info.model_name);
    case TL_INFO_VERSION:
        return write_info_string(piType, pBuffer, piSize, info.version);
    case TL_INFO_TLTYPE:
        return write_info_string(piType, pBuffer, piSize, info.tl_type);
    case TL_INFO_NAME:
        // The last path component only: p.cti for /opt/p.cti.
        return write_info_string(piType, pBuffer, piSize, get_module_path().filename().string());
    case TL_INFO_PATHNAME:
        return write_info_string(piType, pBuffer, piSize, get_module_path().string());
    case TL_INFO_DISPLAYNAME:
        return write_info_string(piType, pBuffer, piSize, info.display_name);
    case TL_INFO_CHAR_ENCODING:
        return write_info_int32(piType, pBuffer, piSize, TL_CHAR_ENCODING_UTF8);
    case TL_INFO_GENTL_VER_MAJOR:
        return write_info_uint32(piType, pBuffer, piSize, 1);
    case TL_INFO_GENTL_VER_MINOR:
        return write_info_uint32(piType, pBuffer, piSize, 5);
    default:
        // No writer runs on this path, so the output pointers stay untouched.
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

} // namespace GenTL::Producer
