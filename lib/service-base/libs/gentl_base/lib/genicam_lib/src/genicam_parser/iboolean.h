/*
 * Gives callers a truth value to read and write, with failures reported as error codes.
 */
#pragma once
// Boolean nodes. Ownership and threads as INode.
#include <cstdint>
#include <span>
#include <system_error>

#include "genicam_parser/inode.h"

namespace GenICam {

class IBoolean : public INode {
public:
    virtual std::span<INode* const> selected_nodes() const = 0;
    virtual std::error_code set_val(bool value, std::uint32_t flags) = 0;
    virtual expected<bool> get_val(std::uint32_t flags) = 0;

protected:
    IBoolean() = default;
    IBoolean(const IBoolean&) = default;
    IBoolean& operator=(const IBoolean&) = default;
    // Protected, so a caller cannot delete a node through this interface.
    ~IBoolean() = default;
};

} // namespace GenICam
