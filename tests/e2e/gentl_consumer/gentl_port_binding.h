#pragma once
// The remote device's node map reaches the camera through GCReadPort and
// GCWritePort of the device's port, as a consumer's GenApi does.
#include "genicam_parser/idevice_port.h"
#include "gentl_library.h"

namespace e2e {

class gentl_port_binding final : public GenICam::IDevicePort {
public:
    gentl_port_binding(const gentl_functions& api, void* port) : m_api(api), m_port(port) {}

    GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                        std::uint32_t flags) override;
    std::error_code write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t flags) override;

private:
    const gentl_functions& m_api;
    void* m_port;
};

} // namespace e2e
