#pragma once
// Port nodes: the register space that register nodes read and write, bound to
// memory or to a device port. Ownership and threads as INode; the binding
// itself is guarded inside the port.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "genicam_parser/idevice_port.h"
#include "genicam_parser/inode.h"

namespace GenICam {

class IPort : public INode {
public:
    using bind_flags = std::uint32_t;
    // Invalidate every node that depends on the port after (un)binding.
    static constexpr bind_flags bind_invalidate_dependents = 1;
    // Copy the memory into a buffer the port owns instead of referring to it.
    static constexpr bind_flags bind_copy_memory = 2;
    // Mark every entry of the port's register cache invalid.
    static constexpr bind_flags bind_invalidate_cache = 4;

    // The number of bytes read.
    virtual expected<std::size_t> read(std::int64_t address, void* buffer, std::size_t length,
                                       std::uint32_t flags) = 0;
    virtual std::error_code write(std::int64_t address, const void* data, std::size_t length,
                                  std::uint32_t flags) = 0;
    virtual std::error_code bind(std::span<std::byte> memory, bind_flags flags) = 0;
    virtual std::error_code bind_readonly(std::span<const std::byte> memory, bind_flags flags) = 0;
    virtual std::error_code bind(IDevicePort* device, bind_flags flags) = 0;
    virtual void unbind(bind_flags flags) = 0;
    virtual bool is_bound() const = 0;
    // 0x80000004 for a port with neither ChunkID nor pChunkID.
    virtual expected<std::int64_t> chunk_id(std::uint32_t flags) = 0;

protected:
    IPort() = default;
    IPort(const IPort&) = default;
    IPort& operator=(const IPort&) = default;
    ~IPort() = default;
};

} // namespace GenICam
