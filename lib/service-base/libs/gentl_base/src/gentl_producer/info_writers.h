#pragma once
// The one implementation of the GenTL answer contract (datatype out-parameter,
// caller buffer, in/out size) per datatype, so every module object answers
// size queries, too-small buffers and null pointers alike. On return *piSize
// holds the size the answer needs, also when the buffer was too small, so the
// consumer can retry. A failing writer never touches the buffer.
// Thread-safe: the writers work only on their arguments.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

// For calls without a datatype out-parameter (ID and URL queries, the last
// error): writes the text and a terminating zero, zero-filling the rest.
Error write_info_string_data(char* pBuffer, std::size_t* piSize, std::string_view text);

Error write_info_string(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::string_view text);
Error write_info_int32(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::int32_t value);
Error write_info_uint32(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::uint32_t value);
Error write_info_uint64(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::uint64_t value);
Error write_info_sizet(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::size_t value);
Error write_info_ptr(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, const void* value);
// Never answers "buffer too small": a zero-sized buffer just gets nothing.
Error write_info_bool8(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, bool8_t value);
Error write_info_buffer(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, const void* data, std::size_t length);

} // namespace GenTL::Producer
