#pragma once
// String and StringReg nodes. Ownership and threads as INode.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "genicam_parser/inode.h"

namespace GenICam {

class IString : public INode {
public:
    virtual expected<std::string> get_val(std::uint32_t flags) = 0;
    virtual std::error_code set_val(std::string_view value, std::uint32_t flags) = 0;
    // 0x7fffffffffffffff for a String node that holds its own value.
    virtual expected<std::int64_t> max_length(std::uint32_t flags) = 0;

protected:
    IString() = default;
    IString(const IString&) = default;
    IString& operator=(const IString&) = default;
    ~IString() = default;
};

} // namespace GenICam
