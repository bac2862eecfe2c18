#pragma once
// How register nodes reach their port: reads and writes of at most a few
// bytes that may be answered by, or kept in, the port's register cache.
// Thread-safe in the port that implements it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "genicam_parser/schema_enums.h"

namespace GenICam::impl {

class port_reg_interface {
public:
    virtual std::error_code reg_write(CachingMode_t mode, std::int64_t address, const void* data,
                                      std::size_t length, std::uint32_t flags) = 0;
    virtual std::error_code reg_read(CachingMode_t mode, std::int64_t address, void* buffer, std::size_t length,
                                     std::uint32_t flags) = 0;
    // Marks every cached register that overlaps [address, address + length) invalid.
    virtual void reg_invalidate(std::int64_t address, std::size_t length) = 0;
    // Held across the read-modify-write of a register field, so that two
    // fields of one register written at once do not undo each other.
    virtual std::unique_lock<std::mutex> lock_field_update() = 0;

protected:
    port_reg_interface() = default;
    port_reg_interface(const port_reg_interface&) = default;
    port_reg_interface& operator=(const port_reg_interface&) = default;
    ~port_reg_interface() = default;
};

} // namespace GenICam::impl
