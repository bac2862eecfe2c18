#pragma once
// The camera's own register space, implemented by the concrete device. The
// access flags and time-out are the client's, handed through unchanged.
#include <cstdint>
#include <expected>
#include <system_error>

namespace gds_service {

class camera_register_rw_interface {
public:
    virtual ~camera_register_rw_interface() = default;
    // The number of bytes read.
    virtual std::expected<std::uint64_t, std::error_code> read_register(std::uint64_t address, void* buffer,
                                                                        std::uint64_t size, std::uint32_t flags,
                                                                        std::uint64_t timeout) = 0;
    // The number of bytes written.
    virtual std::expected<std::uint64_t, std::error_code> write_register(std::uint64_t address, const void* data,
                                                                         std::uint64_t size, std::uint32_t flags,
                                                                         std::uint64_t timeout) = 0;
    // False for a camera that refuses every address: its reads are then
    // asked with an empty buffer, so that no length from a client is
    // allocated only to be refused.
    virtual bool has_register_space() const noexcept { return true; }
};

} // namespace gds_service
