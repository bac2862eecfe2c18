/*
 * Treats the index into one byte vector as the register address, so whatever runs against the port
 * interface reads and changes bytes a test can see. A test typically fills bytes, lets the code
 * use the port, then looks at the bytes, the two access counters and the last flags.
 */
#pragma once
// A device register space held in memory that counts its accesses, for the
// tests of ports and register nodes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/idevice_port.h"

namespace {

class counting_device_port final : public GenICam::IDevicePort {
public:
    explicit counting_device_port(std::size_t size = 0x2000) : bytes(size) {}

    GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                        std::uint32_t flags) override
    {
        // Counted ahead of the range check, so a refused access also raises the counter and leaves
        // its flags behind.
        ++reads;
        last_flags = flags;
        // Subtracting after the address check avoids the wrap-around that address + length could
        // have. With 0x2000 bytes, address 0x1FFF takes length 1 but not 2, and address 0x2000
        // takes only length 0.
        if (address > bytes.size() || length > bytes.size() - address)
            return GenICam::make_unexpected(GenICam::error::invalid_address);
        const std::size_t delivered = length < short_reads_to ? length : short_reads_to;
        std::memcpy(buffer, bytes.data() + address, delivered);
        return delivered;
    }

    std::error_code write(std::uint64_t address, const void* data, std::size_t length,
                          std::uint32_t flags) override
    {
        ++writes;
        last_flags = flags;
        if (address > bytes.size() || length > bytes.size() - address)
            return GenICam::make_error_code(GenICam::error::invalid_address);
        std::memcpy(bytes.data() + address, data, length);
        return {};
    }

    void put(std::size_t address, std::initializer_list<std::uint8_t> values)
    {
        // Going past the end throws std::out_of_range here instead of returning an error code.
        for (auto value : values)
            bytes.at(address++) = static_cast<std::byte>(value);
    }

    std::uint8_t at(std::size_t address) const { return std::to_integer<std::uint8_t>(bytes.at(address)); }

    std::vector<std::byte> bytes;
    std::size_t reads = 0;
    std::size_t writes = 0;
    std::uint32_t last_flags = 0;
    // The default is the largest size_t, so reads are delivered whole. A shortened read still
    // succeeds and reports the smaller count; writes ignore this limit.
    std::size_t short_reads_to = static_cast<std::size_t>(-1); // deliver at most this many bytes
};

} // namespace
