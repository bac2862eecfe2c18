/*
 * Answers one information command from a device record by picking the field and leaving type, size
 * and copying to the writer for its data type. It needs no opened device and keeps no state.
 */
#include "gentl_producer/DeviceInfo.h"

#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {

Error query_device_info(const DeviceInfo& info, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                        void* pBuffer, std::size_t* piSize)
{
    switch (iInfoCmd) {
    case DEVICE_INFO_ID:
        return write_info_string(piType, pBuffer, piSize, info.id);
    case DEVICE_INFO_VENDOR:
        return write_info_string(piType, pBuffer, piSize, info.vendor);
    case DEVICE_INFO_MODEL:
        return write_info_string(piType, pBuffer, piSize, info.model);
    case DEVICE_INFO_TLTYPE:
        return write_info_string(piType, pBuffer, piSize, info.tl_type);
    case DEVICE_INFO_DISPLAYNAME:
        return write_info_string(piType, pBuffer, piSize, info.display_name);
    case DEVICE_INFO_ACCESS_STATUS:
        // The status as the record holds it; an opened device answers this command itself and does
        // not get here.
        return write_info_int32(piType, pBuffer, piSize, info.access_status);
    case DEVICE_INFO_USER_DEFINED_NAME:
        // A missing name differs from an empty one: a present but empty text is written as an
        // empty string.
        if (!info.user_defined_name)
            return {GC_ERR_NOT_IMPLEMENTED, {}};
        return write_info_string(piType, pBuffer, piSize, *info.user_defined_name);
    case DEVICE_INFO_SERIAL_NUMBER:
        // Here an empty text does count as missing, and the code says that the value is
        // unavailable, not that the command is unsupported.
        if (info.serial_number.empty())
            return {GC_ERR_NOT_AVAILABLE, "Device without serial number"};
        return write_info_string(piType, pBuffer, piSize, info.serial_number);
    case DEVICE_INFO_VERSION:
        if (info.version.empty())
            return {GC_ERR_NOT_AVAILABLE, "Device without version"};
        return write_info_string(piType, pBuffer, piSize, info.version);
    case DEVICE_INFO_TIMESTAMP_FREQUENCY:
        // The same constant for every record, as the frequency is not a field of it.
        return write_info_uint64(piType, pBuffer, piSize, k_device_timestamp_frequency);
    default:
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

} // namespace GenTL::Producer
