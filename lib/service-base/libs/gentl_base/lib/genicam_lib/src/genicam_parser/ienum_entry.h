#pragma once
// One entry of an Enumeration. Ownership and threads as INode.
#include <cstdint>
#include <optional>
#include <string_view>

#include "genicam_parser/inode.h"

namespace GenICam {

class IEnumEntry : public INode {
public:
    virtual std::int64_t value() const = 0;
    virtual std::uint32_t index() const = 0;                // position in its enumeration
    virtual std::optional<double> numeric_value() const = 0;
    virtual bool is_self_clearing() const = 0;
    virtual std::string_view symbolic() const = 0;

protected:
    IEnumEntry() = default;
    IEnumEntry(const IEnumEntry&) = default;
    IEnumEntry& operator=(const IEnumEntry&) = default;
    ~IEnumEntry() = default;
};

} // namespace GenICam
