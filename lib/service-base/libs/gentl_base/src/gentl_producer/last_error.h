#pragma once
// The calling thread's last GenTL failure, as GCGetLastError reports it. Each
// thread has its own record, so concurrent exports never see each other's
// failures; nothing clears a record, a later failure overwrites it.
#include <cstddef>

#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL {

// Longest stored text in bytes; the record keeps a terminating zero behind it.
inline constexpr std::size_t k_last_error_text_max = 255;

// Stores a failure (an empty message becomes the code's default text, a long
// one is cut at the last whole UTF-8 character within the limit) and returns
// its code. A success stores nothing and returns 0.
GC_ERROR set_last_error(const Error& error) noexcept;

// Writes the stored code, then the stored text through the string writer.
// The code stays written when the text does not fit. Reading never changes
// the record.
Error get_last_error(GC_ERROR* piErrorCode, char* sErrText, std::size_t* piSize);

} // namespace GenTL
