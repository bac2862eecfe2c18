#pragma once
// Integer-typed nodes: Integer, IntReg, MaskedIntReg, StructEntry,
// IntConverter and IntSwissKnife. Ownership and threads as INode.
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "genicam_parser/inode.h"

namespace GenICam {

class IInteger : public INode {
public:
    virtual std::error_code set_val(std::int64_t value, std::uint32_t flags) = 0;
    virtual expected<std::int64_t> get_val(std::uint32_t flags) = 0;
    virtual expected<std::int64_t> min(std::uint32_t flags) = 0;
    virtual expected<std::int64_t> max(std::uint32_t flags) = 0;
    virtual expected<std::int64_t> inc(std::uint32_t flags) = 0;
    virtual IntRepresentation_t representation() const = 0;
    virtual std::string_view unit() const = 0;
    virtual std::span<INode* const> selected_nodes() const = 0;
    virtual bool has_valid_value_set() const = 0;
    // 0x80000004 when the node has no valid value set.
    virtual expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t flags) = 0;

protected:
    IInteger() = default;
    IInteger(const IInteger&) = default;
    IInteger& operator=(const IInteger&) = default;
    ~IInteger() = default;
};

} // namespace GenICam
