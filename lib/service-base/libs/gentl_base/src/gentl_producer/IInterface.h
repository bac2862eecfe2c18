/*
 * Lets exported calls list the devices of an interface, ask about them by id and open them.
 * open_device() takes an id and answers with a handle, while close_device() takes the device
 * object, so a handle has to be resolved first.
 */
#pragma once
// The interface module as the exports reach it (see ISystem.h for the
// conventions). Implementations keep this operation order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gentl_producer/IHandleTarget.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class ISystem;
class IDevice;

class IInterface : public IHandleTarget {
public:
    ~IInterface() override = default;

    virtual Error get_info(INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) = 0;
    virtual Error get_num_devices(std::uint32_t* piNumDevices) = 0;
    virtual Error get_device_id(std::uint32_t iIndex, char* sIDeviceID, std::size_t* piSize) = 0;
    virtual Error update_device_list(bool8_t* pbChanged, std::uint64_t iTimeout) = 0;
    virtual Error get_device_info(const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                  void* pBuffer, std::size_t* piSize) = 0;
    virtual Error open_device(const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, DEV_HANDLE* phDevice) = 0;
    virtual Error get_parent_tl(TL_HANDLE* phSystem) = 0;
    virtual std::string get_id() = 0;
    virtual ISystem& parent_system() = 0;
    virtual void close() = 0;
    // Takes the object and not its id, because an id can be opened again after a close;
    // InterfaceImpl compares addresses to tell the two apart.
    virtual Error close_device(IDevice& device) = 0;
};

} // namespace GenTL::Producer
