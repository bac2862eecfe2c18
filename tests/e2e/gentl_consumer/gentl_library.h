#pragma once
// A GenTL producer as consumers load it: the first ".cti" found through
// GENICAM_GENTL64_PATH, opened with dlopen, and every export the consumer
// calls resolved by name. Nothing of the producer is linked.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gentl_producer/gentl_types.h"

namespace e2e {

struct gentl_functions {
    using GC_ERROR = GenTL::GC_ERROR;
    GC_ERROR (*GCInitLib)();
    GC_ERROR (*GCCloseLib)();
    GC_ERROR (*GCGetInfo)(GenTL::TL_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*);
    GC_ERROR (*GCGetLastError)(GC_ERROR*, char*, std::size_t*);
    GC_ERROR (*TLOpen)(void**);
    GC_ERROR (*TLClose)(void*);
    GC_ERROR (*TLGetInfo)(void*, GenTL::TL_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*);
    GC_ERROR (*TLUpdateInterfaceList)(void*, GenTL::bool8_t*, std::uint64_t);
    GC_ERROR (*TLGetNumInterfaces)(void*, std::uint32_t*);
    GC_ERROR (*TLGetInterfaceID)(void*, std::uint32_t, char*, std::size_t*);
    GC_ERROR (*TLGetInterfaceInfo)(void*, const char*, GenTL::INTERFACE_INFO_CMD, GenTL::INFO_DATATYPE*, void*,
                                   std::size_t*);
    GC_ERROR (*TLOpenInterface)(void*, const char*, void**);
    GC_ERROR (*IFClose)(void*);
    GC_ERROR (*IFUpdateDeviceList)(void*, GenTL::bool8_t*, std::uint64_t);
    GC_ERROR (*IFGetNumDevices)(void*, std::uint32_t*);
    GC_ERROR (*IFGetDeviceID)(void*, std::uint32_t, char*, std::size_t*);
    GC_ERROR (*IFGetDeviceInfo)(void*, const char*, GenTL::DEVICE_INFO_CMD, GenTL::INFO_DATATYPE*, void*,
                                std::size_t*);
    GC_ERROR (*IFOpenDevice)(void*, const char*, GenTL::DEVICE_ACCESS_FLAGS, void**);
    GC_ERROR (*DevClose)(void*);
    GC_ERROR (*DevGetPort)(void*, void**);
    GC_ERROR (*DevGetNumDataStreams)(void*, std::uint32_t*);
    GC_ERROR (*DevGetDataStreamID)(void*, std::uint32_t, char*, std::size_t*);
    GC_ERROR (*DevOpenDataStream)(void*, const char*, void**);
    GC_ERROR (*DevGetInfo)(void*, GenTL::DEVICE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*);
    GC_ERROR (*GCGetPortURLInfo)(void*, std::uint32_t, GenTL::URL_INFO_CMD, GenTL::INFO_DATATYPE*, void*,
                                 std::size_t*);
    GC_ERROR (*GCGetNumPortURLs)(void*, std::uint32_t*);
    GC_ERROR (*GCReadPort)(void*, std::uint64_t, void*, std::size_t*);
    GC_ERROR (*GCWritePort)(void*, std::uint64_t, const void*, std::size_t*);
    GC_ERROR (*DSAnnounceBuffer)(void*, void*, std::size_t, void*, void**);
    GC_ERROR (*DSAllocAndAnnounceBuffer)(void*, std::size_t, void*, void**);
    GC_ERROR (*DSQueueBuffer)(void*, void*);
    GC_ERROR (*DSRevokeBuffer)(void*, void*, void**, void**);
    GC_ERROR (*DSFlushQueue)(void*, GenTL::ACQ_QUEUE_TYPE);
    GC_ERROR (*DSStartAcquisition)(void*, GenTL::ACQ_START_FLAGS, std::uint64_t);
    GC_ERROR (*DSStopAcquisition)(void*, GenTL::ACQ_STOP_FLAGS);
    GC_ERROR (*DSGetInfo)(void*, GenTL::STREAM_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*);
    GC_ERROR (*DSGetBufferInfo)(void*, void*, GenTL::BUFFER_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*);
    GC_ERROR (*DSGetNumBufferParts)(void*, void*, std::uint32_t*);
    GC_ERROR (*DSGetBufferPartInfo)(void*, void*, std::uint32_t, GenTL::BUFFER_PART_INFO_CMD,
                                    GenTL::INFO_DATATYPE*, void*, std::size_t*);
    GC_ERROR (*DSClose)(void*);
    GC_ERROR (*GCRegisterEvent)(void*, GenTL::EVENT_TYPE, void**);
    GC_ERROR (*GCUnregisterEvent)(void*, GenTL::EVENT_TYPE);
    GC_ERROR (*EventGetData)(void*, void*, std::size_t*, std::uint64_t);
    GC_ERROR (*EventKill)(void*);
};

class gentl_library {
public:
    // The first "*.cti" of the list's entries in order: an entry is a file
    // itself or a directory scanned (sorted by name) for them.
    static std::optional<std::filesystem::path> find_producer(const std::string& search_path);

    // Opens the producer and resolves every export; the error text names
    // what failed.
    static std::unique_ptr<gentl_library> open(const std::filesystem::path& file, std::string& error);

    gentl_library(const gentl_library&) = delete;
    gentl_library& operator=(const gentl_library&) = delete;
    ~gentl_library();

    const gentl_functions& api() const noexcept { return m_api; }

private:
    explicit gentl_library(void* handle) : m_handle(handle) {}

    void* m_handle = nullptr;
    gentl_functions m_api{};
};

// One value of an information command (TLGetInfo, DSGetBufferInfo, ...)
// whose type the caller knows; nothing when the command fails.
template <class T, class F, class... Args>
std::optional<T> info(F function, Args... args)
{
    T value{};
    std::size_t size = sizeof value;
    GenTL::INFO_DATATYPE type = 0;
    if (function(args..., &type, &value, &size) != GenTL::GC_ERR_SUCCESS)
        return std::nullopt;
    return value;
}

} // namespace e2e
