#pragma once
// The result of every producer operation: a GenTL code and an optional text.
// An empty text on a failure stands for the code's default text, which the
// last-error store and the call trace fill in; nothing else invents one.
#include <string>
#include <utility>

#include "gentl_producer/gentl_types.h"

namespace GenTL {

struct Error {
    GC_ERROR code = GC_ERR_SUCCESS;
    std::string message;

    bool ok() const noexcept { return code == GC_ERR_SUCCESS; }
};

inline Error failure(GC_ERROR code, std::string message = {})
{
    return {code, std::move(message)};
}

} // namespace GenTL
