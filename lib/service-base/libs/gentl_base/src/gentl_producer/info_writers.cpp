/*
 * Answers GenTL queries into memory the caller owns, and returns an Error instead of throwing one
 * of its own. Numbers and pointers go through one template, and typed strings go through the
 * untyped string writer, while flags and raw buffers have their own sequence of steps. Because
 * *piSize carries the capacity in and the needed size out, the old value has to be used or saved
 * before it is overwritten.
 */
#include "gentl_producer/info_writers.h"

#include <cstring>

namespace GenTL::Producer {
namespace {

Error null_type() { return {GC_ERR_INVALID_PARAMETER, "piType == nullptr"}; }
Error null_size() { return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"}; }

// T alone fixes the answer's size, so a wrapper's value type must match the datatype constant it
// passes. With a 4-byte T and *piSize at 2, *piSize becomes 4, the buffer stays untouched and the
// result is GC_ERR_BUFFER_TOO_SMALL.
template <class T>
Error write_fixed(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, INFO_DATATYPE type, T value)
{
    if (piType == nullptr)
        return null_type();
    *piType = type;
    if (piSize == nullptr)
        return null_size();
    const std::size_t given = *piSize;
    *piSize = sizeof(T);
    if (pBuffer == nullptr)
        return {};
    if (given < sizeof(T))
        return {GC_ERR_BUFFER_TOO_SMALL, "Buffer too small"};
    // A byte copy, because a void* from the caller need not be aligned for T.
    std::memcpy(pBuffer, &value, sizeof(T));
    return {};
}

} // namespace

Error write_info_string_data(char* pBuffer, std::size_t* piSize, std::string_view text)
{
    if (piSize == nullptr)
        return null_size();
    const std::size_t given = *piSize;
    // One more for the terminating zero: "No Error" has 8 characters and needs 9 bytes.
    const std::size_t needed = text.size() + 1;
    *piSize = needed;
    if (pBuffer == nullptr)
        return {};
    if (given < needed)
        return {GC_ERR_BUFFER_TOO_SMALL, {}};
    // Clears the full capacity the caller stated, not just the needed bytes, so *piSize must not
    // exceed the real buffer. This fill also supplies the terminator, which the copy below leaves
    // out.
    std::memset(pBuffer, 0, given);
    std::memcpy(pBuffer, text.data(), text.size());
    return {};
}

Error write_info_string(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::string_view text)
{
    if (piType == nullptr)
        return null_type();
    *piType = INFO_DATATYPE_STRING;
    return write_info_string_data(static_cast<char*>(pBuffer), piSize, text);
}

Error write_info_int32(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::int32_t value)
{
    return write_fixed(piType, pBuffer, piSize, INFO_DATATYPE_INT32, value);
}

Error write_info_uint32(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::uint32_t value)
{
    return write_fixed(piType, pBuffer, piSize, INFO_DATATYPE_UINT32, value);
}

Error write_info_uint64(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::uint64_t value)
{
    return write_fixed(piType, pBuffer, piSize, INFO_DATATYPE_UINT64, value);
}

Error write_info_sizet(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, std::size_t value)
{
    return write_fixed(piType, pBuffer, piSize, INFO_DATATYPE_SIZET, value);
}

// Stores the address itself, not the data behind it.
Error write_info_ptr(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, const void* value)
{
    return write_fixed(piType, pBuffer, piSize, INFO_DATATYPE_PTR, value);
}

Error write_info_bool8(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, bool8_t value)
{
    if (piType == nullptr)
        return null_type();
    *piType = INFO_DATATYPE_BOOL8;
    if (piSize == nullptr)
        return null_size();
    // Tests the caller's capacity before the next statement replaces it with 1.
    if (pBuffer != nullptr && *piSize != 0)
        std::memcpy(pBuffer, &value, 1);
    *piSize = 1;
    return {};
}

Error write_info_buffer(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize, const void* data, std::size_t length)
{
    if (piType == nullptr)
        return null_type();
    // Tested before *piType is written, so unlike in the other typed writers a null piSize leaves
    // the datatype untouched.
    if (piSize == nullptr)
        return null_size();
    *piType = INFO_DATATYPE_BUFFER;
    const std::size_t given = *piSize;
    *piSize = length;
    if (pBuffer == nullptr)
        return {};
    if (given < length)
        return {GC_ERR_BUFFER_TOO_SMALL, "Buffer too small"};
    // An empty answer may come with null data, which memcpy must not be given even for zero bytes.
    if (length != 0)
        std::memcpy(pBuffer, data, length);
    return {};
}

} // namespace GenTL::Producer
