#pragma once
// The part view of a delivered buffer, for consumers that read every buffer
// through the multi-part calls. This producer delivers single images: a
// buffer has exactly one part, index 0, whose information mirrors the
// buffer's own, answered through the stream's buffer information. The
// buffer's payload type stays "image".
#include <cstddef>
#include <cstdint>

#include "gentl_producer/IDataStream.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

// 1 for every buffer the stream knows; null piNumParts GC_ERR_INVALID_PARAMETER, and the
// stream's own answer for a buffer it did not announce.
Error get_num_buffer_parts(IDataStream& stream, BUFFER_HANDLE hBuffer, std::uint32_t* piNumParts);

// A buffer the stream does not know gives the stream's answer; a part other
// than 0 GC_ERR_INVALID_INDEX; an unknown command GC_ERR_INVALID_PARAMETER.
Error get_buffer_part_info(IDataStream& stream, BUFFER_HANDLE hBuffer, std::uint32_t iPartIndex,
                           BUFFER_PART_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize);

} // namespace GenTL::Producer
