#pragma once
// Answers one TL_INFO query from a transport-layer description, for the
// system's TLGetInfo and for GCGetInfo before any system is open. The ID and
// the path name carry the path of the loaded producer library.
// Thread-safe: reads only its arguments and the loader's answer.
#include <cstddef>

#include "gentl_producer/TransportLayerInfo.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

// Strings for ID, vendor, model, version, TL type, name, path name and
// display name; INT32 1 (UTF-8) for the encoding; UINT32 1 and 5 for the
// GenTL version. Any other command: GC_ERR_NOT_IMPLEMENTED without a text.
Error query_tl_info(const TransportLayerInfo& info, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                    std::size_t* piSize);

} // namespace GenTL::Producer
