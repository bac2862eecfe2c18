#pragma once
// The register space of a device, implemented outside this library and bound
// to a document's port. Unlike the nodes, its implementer owns it, hence the
// virtual destructor. A port passes its caller's flags word through unchanged
// and returns these results unchanged.
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "genicam_parser/genicam_error.h"

namespace GenICam {

class IDevicePort {
public:
    virtual ~IDevicePort() = default;
    // The number of bytes read.
    virtual expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                       std::uint32_t flags) = 0;
    virtual std::error_code write(std::uint64_t address, const void* data, std::size_t length,
                                  std::uint32_t flags) = 0;
};

} // namespace GenICam
