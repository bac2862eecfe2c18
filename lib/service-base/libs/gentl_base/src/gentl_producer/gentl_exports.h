/*
 * Declares the C entry points through which a consumer drives the producer, from the library down
 * through transport layer, interface, device and data stream. An open or get call writes a handle
 * through a void** parameter, and that handle is the first argument of the calls one level down.
 * Ports and events cut across these levels and take handles of several module kinds. Most
 * functions return a GC_ERROR and deliver their answers through pointers. C linkage leaves the
 * namespace out of the symbol names, so no function here can be overloaded.
 */
#pragma once
// The exported GenTL functions of the producer library, with C linkage. The
// library is built with hidden visibility, so each one is marked for export
// here; the linker version script gives them their symbol versions. Every
// export is safe to call from any thread, before initialisation included.
// Parameters use the C types size_t and uint64_t as consumers' headers do.
#include <stddef.h>
#include <stdint.h>

#include "gentl_producer/gentl_types.h"

// Uses the GCC and Clang attribute syntax. A function declared without it would stay hidden, and a
// consumer loading the library at run time could not look it up.
#define BRUMO_GENTL_EXPORT __attribute__((visibility("default")))

namespace GenTL {

extern "C" {

// Library
BRUMO_GENTL_EXPORT GC_ERROR GCInitLib();
BRUMO_GENTL_EXPORT GC_ERROR GCInitLibShared();
BRUMO_GENTL_EXPORT GC_ERROR GCCloseLib();
// By GenTL convention the trio piType, pBuffer and piSize works alike in the info queries below:
// piSize carries the buffer's capacity in and the data's size out, and a null pBuffer asks for the
// size alone.
BRUMO_GENTL_EXPORT GC_ERROR GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
// GenTL keeps the last error per thread, so ask on the thread whose call failed, before another
// call there replaces it.
BRUMO_GENTL_EXPORT GC_ERROR GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize);

// Transport layer
BRUMO_GENTL_EXPORT GC_ERROR TLOpen(void** phTL);
BRUMO_GENTL_EXPORT GC_ERROR TLClose(TL_HANDLE hTL);
BRUMO_GENTL_EXPORT GC_ERROR TLGetInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                      size_t* piSize);
// Counts the list taken by the last TLUpdateInterfaceList, so update first.
BRUMO_GENTL_EXPORT GC_ERROR TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces);
// Indices start at 0: with 3 interfaces, 0 to 2 are valid. An update may change which interface an
// index means.
BRUMO_GENTL_EXPORT GC_ERROR TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize);
// Takes an ID instead of an interface handle, so an interface can be examined before it is opened.
BRUMO_GENTL_EXPORT GC_ERROR TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd,
                                               INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, void** phIface);
// The time-out is in milliseconds; pbChanged reports whether the list differs from the previous
// one.
BRUMO_GENTL_EXPORT GC_ERROR TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout);

// Interface
BRUMO_GENTL_EXPORT GC_ERROR IFClose(IF_HANDLE hIface);
BRUMO_GENTL_EXPORT GC_ERROR IFGetParentTL(IF_HANDLE hIface, void** phSystem);
// Follows the same pattern as the interface list: IFUpdateDeviceList refreshes, then this count
// bounds the index for IFGetDeviceID.
BRUMO_GENTL_EXPORT GC_ERROR IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices);
BRUMO_GENTL_EXPORT GC_ERROR IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout);
BRUMO_GENTL_EXPORT GC_ERROR IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                      void* pBuffer, size_t* piSize);
// Answers for a device that need not be open; DevGetInfo asks the same commands of an open one.
BRUMO_GENTL_EXPORT GC_ERROR IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd,
                                            INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
// iOpenFlags states the access wanted, such as read-only or exclusive. The handle written to
// phDevice is the one the Dev functions take.
BRUMO_GENTL_EXPORT GC_ERROR IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags,
                                         void** phDevice);

// Device
BRUMO_GENTL_EXPORT GC_ERROR DevClose(DEV_HANDLE hDevice);
BRUMO_GENTL_EXPORT GC_ERROR DevGetParentIF(DEV_HANDLE hDevice, void** phIface);
// The handle written to phDataStream is the hDataStream of the DS functions.
BRUMO_GENTL_EXPORT GC_ERROR DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, void** phDataStream);
BRUMO_GENTL_EXPORT GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams);
// Gives the port of the remote device, for use as hPort below; hDevice itself stands for the local
// device module.
BRUMO_GENTL_EXPORT GC_ERROR DevGetPort(DEV_HANDLE hDevice, void** phRemoteDevice);
BRUMO_GENTL_EXPORT GC_ERROR DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID,
                                               size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                       void* pBuffer, size_t* piSize);

// Port
BRUMO_GENTL_EXPORT GC_ERROR GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs);
BRUMO_GENTL_EXPORT GC_ERROR GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd,
                                             INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                          void* pBuffer, size_t* piSize);
// piSize is the number of bytes wanted on entry and the number transferred on return.
BRUMO_GENTL_EXPORT GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize);
// piNumEntries holds the number of entries on entry and the number completed on return. If 5 go in
// and a failure leaves 3, the entry at index 3 is the one that failed.
BRUMO_GENTL_EXPORT GC_ERROR GCReadPortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries,
                                              size_t* piNumEntries);
// Counts like the stacked read; entries written before a failure stay written.
BRUMO_GENTL_EXPORT GC_ERROR GCWritePortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries,
                                               size_t* piNumEntries);

// Data stream
BRUMO_GENTL_EXPORT GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate,
                                             void** phBuffer);
// The producer provides the memory here, whereas DSAnnounceBuffer registers memory that the
// consumer owns and must keep until it is revoked.
BRUMO_GENTL_EXPORT GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate,
                                                     void** phBuffer);
BRUMO_GENTL_EXPORT GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation);
// GENTL_INFINITE as iNumToAcquire acquires without a limit, until DSStopAcquisition.
BRUMO_GENTL_EXPORT GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags,
                                               uint64_t iNumToAcquire);
BRUMO_GENTL_EXPORT GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags);
BRUMO_GENTL_EXPORT GC_ERROR DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                      void* pBuffer, size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, void** phBuffer);
BRUMO_GENTL_EXPORT GC_ERROR DSClose(DS_HANDLE hDataStream);
// Hands back the buffer address and the private pointer from the announcement, so the consumer can
// free its own memory afterwards.
BRUMO_GENTL_EXPORT GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** ppBuffer,
                                           void** ppPrivate);
// Takes a handle from one of the announce calls on the same stream; announcing alone does not
// queue the buffer.
BRUMO_GENTL_EXPORT GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer);
BRUMO_GENTL_EXPORT GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                                            INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR DSGetBufferChunkData(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                                 SINGLE_CHUNK_DATA* pChunkData, size_t* piNumChunks);
BRUMO_GENTL_EXPORT GC_ERROR DSGetParentDev(DS_HANDLE hDataStream, void** phDevice);
// Takes the number of queries by value, unlike the port stacks, so it cannot report progress
// there; each entry has its own result field.
BRUMO_GENTL_EXPORT GC_ERROR DSGetBufferInfoStacked(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                                   DS_BUFFER_INFO_STACKED* pInfoStacked, size_t iNumInfos);
BRUMO_GENTL_EXPORT GC_ERROR DSGetNumBufferParts(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t* piNumParts);
// iPartIndex counts from 0 up to one less than the number given by DSGetNumBufferParts.
BRUMO_GENTL_EXPORT GC_ERROR DSGetBufferPartInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t iPartIndex,
                                                BUFFER_PART_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                                size_t* piSize);

// Events
BRUMO_GENTL_EXPORT GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, void** phEvent);
BRUMO_GENTL_EXPORT GC_ERROR GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID);
BRUMO_GENTL_EXPORT GC_ERROR EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout);
// pInBuffer is data delivered earlier by EventGetData, and iInSize is its size.
BRUMO_GENTL_EXPORT GC_ERROR EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize,
                                             EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pOutBuffer,
                                             size_t* piOutSize);
BRUMO_GENTL_EXPORT GC_ERROR EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                         void* pBuffer, size_t* piSize);
BRUMO_GENTL_EXPORT GC_ERROR EventFlush(EVENT_HANDLE hEvent);
BRUMO_GENTL_EXPORT GC_ERROR EventKill(EVENT_HANDLE hEvent);

// Debugging hosts: the handles and tracked objects still alive, listed when
// there are any.
BRUMO_GENTL_EXPORT size_t HandleMapCount();
// Like HandleMapCount, returns a plain count and not a GC_ERROR, so 0 means that nothing is left
// alive.
BRUMO_GENTL_EXPORT size_t ObjectTrackerCount();

} // extern "C"

} // namespace GenTL
