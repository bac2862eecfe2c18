#pragma once
// Register nodes: raw bytes at an address of a port. Ownership and threads as INode.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "genicam_parser/inode.h"

namespace GenICam {

class IRegister : public INode {
public:
    virtual std::optional<std::uint64_t> polling_time() const = 0;
    virtual std::error_code get(void* buffer, std::size_t length, std::uint32_t flags) = 0;
    virtual std::error_code set(const void* data, std::size_t length, std::uint32_t flags) = 0;
    virtual expected<std::int64_t> address(std::uint32_t flags) = 0;
    virtual expected<std::int64_t> length(std::uint32_t flags) = 0;

protected:
    IRegister() = default;
    IRegister(const IRegister&) = default;
    IRegister& operator=(const IRegister&) = default;
    ~IRegister() = default;
};

} // namespace GenICam
