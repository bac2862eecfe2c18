/*
 * Lets a caller start a command, ask whether it has finished and learn a polling interval if there
 * is one.
 */
#pragma once
// Command nodes. Ownership and threads as INode.
#include <cstdint>
#include <optional>
#include <system_error>

#include "genicam_parser/inode.h"

namespace GenICam {

class ICommand : public INode {
public:
    virtual std::optional<std::uint64_t> polling_time() const = 0;
    virtual std::error_code execute(std::uint32_t flags) = 0;
    virtual expected<bool> is_done(std::uint32_t flags) = 0;

protected:
    ICommand() = default;
    ICommand(const ICommand&) = default;
    ICommand& operator=(const ICommand&) = default;
    // Protected, so callers cannot delete nodes through it.
    ~ICommand() = default;
};

} // namespace GenICam
