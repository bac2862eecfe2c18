#pragma once
// Float-typed nodes: Float, FloatReg, Converter and SwissKnife.
// Ownership and threads as INode.
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "genicam_parser/inode.h"

namespace GenICam {

class IFloat : public INode {
public:
    virtual std::error_code set_val(double value, std::uint32_t flags) = 0;
    virtual expected<double> get_val(std::uint32_t flags) = 0;
    virtual expected<double> min(std::uint32_t flags) = 0;
    virtual expected<double> max(std::uint32_t flags) = 0;
    virtual expected<double> inc(std::uint32_t flags) = 0;
    virtual FloatRepresentation_t representation() const = 0;
    virtual std::string_view unit() const = 0;
    virtual DisplayNotation_t display_notation() const = 0;
    virtual std::int64_t display_precision() const = 0;
    virtual bool has_valid_value_set() const = 0;
    // 0x80000004 when the node has no valid value set.
    virtual expected<std::vector<double>> valid_value_set(std::uint32_t flags) = 0;

protected:
    IFloat() = default;
    IFloat(const IFloat&) = default;
    IFloat& operator=(const IFloat&) = default;
    ~IFloat() = default;
};

} // namespace GenICam
