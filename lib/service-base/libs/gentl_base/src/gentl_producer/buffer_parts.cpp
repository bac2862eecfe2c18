#include "gentl_producer/buffer_parts.h"

#include <optional>

#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {
namespace {

// Asks the stream about the buffer, which resolves it among the stream's
// announced buffers: an unknown buffer gets the stream's own refusal.
Error probe_buffer(IDataStream& stream, BUFFER_HANDLE hBuffer)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t payload_type = 0;
    std::size_t size = sizeof(payload_type);
    return stream.get_buffer_info(hBuffer, BUFFER_INFO_PAYLOADTYPE, &type, &payload_type, &size);
}

// The buffer information a part command mirrors.
std::optional<BUFFER_INFO_CMD> mirrored_buffer_info(BUFFER_PART_INFO_CMD command)
{
    switch (command) {
    case BUFFER_PART_INFO_BASE: return BUFFER_INFO_BASE;
    case BUFFER_PART_INFO_DATA_SIZE: return BUFFER_INFO_DATA_SIZE;
    case BUFFER_PART_INFO_DATA_FORMAT: return BUFFER_INFO_PIXELFORMAT;
    case BUFFER_PART_INFO_DATA_FORMAT_NAMESPACE: return BUFFER_INFO_PIXELFORMAT_NAMESPACE;
    case BUFFER_PART_INFO_WIDTH: return BUFFER_INFO_WIDTH;
    case BUFFER_PART_INFO_HEIGHT: return BUFFER_INFO_HEIGHT;
    case BUFFER_PART_INFO_XOFFSET: return BUFFER_INFO_XOFFSET;
    case BUFFER_PART_INFO_YOFFSET: return BUFFER_INFO_YOFFSET;
    case BUFFER_PART_INFO_XPADDING: return BUFFER_INFO_XPADDING;
    case BUFFER_PART_INFO_DELIVERED_IMAGEHEIGHT: return BUFFER_INFO_DELIVERED_IMAGEHEIGHT;
    default: return std::nullopt;
    }
}

} // namespace

Error get_num_buffer_parts(IDataStream& stream, BUFFER_HANDLE hBuffer, std::uint32_t* piNumParts)
{
    if (piNumParts == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumParts == nullptr"};
    if (Error unknown = probe_buffer(stream, hBuffer); !unknown.ok())
        return unknown;
    *piNumParts = 1;
    return {};
}

Error get_buffer_part_info(IDataStream& stream, BUFFER_HANDLE hBuffer, std::uint32_t iPartIndex,
                           BUFFER_PART_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize)
{
    if (Error unknown = probe_buffer(stream, hBuffer); !unknown.ok())
        return unknown;
    if (iPartIndex != 0)
        return {GC_ERR_INVALID_INDEX, "iPartIndex >= numParts"};
    if (const auto mirrored = mirrored_buffer_info(iInfoCmd))
        return stream.get_buffer_info(hBuffer, *mirrored, piType, pBuffer, piSize);
    switch (iInfoCmd) {
    case BUFFER_PART_INFO_DATA_TYPE:
        return write_info_sizet(piType, pBuffer, piSize, PART_DATATYPE_2D_IMAGE);
    case BUFFER_PART_INFO_SOURCE_ID:
    case BUFFER_PART_INFO_REGION_ID:
    case BUFFER_PART_INFO_DATA_PURPOSE_ID:
        return write_info_uint64(piType, pBuffer, piSize, 0);
    default:
        return {GC_ERR_INVALID_PARAMETER, "Unexpected iInfoCmd"};
    }
}

} // namespace GenTL::Producer
