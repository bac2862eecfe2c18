/*
 * Turns the arguments and results of GenTL calls into "name = value" text for call traces. The
 * plain renderers show a handle, a string or an out-parameter; render_info_query and
 * render_info_answer combine such items through join_items. The Debug functions cut the shown name
 * out of a label with between, then read the raw buffer according to the type or size passed with
 * it. Null is handled before a pointer is followed, and an answer too small for its type is shown
 * by its address. No state is kept between calls.
 */
#include "gentl_producer/trace_args.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace GenTL {
namespace {

// Returns the text between two positions the caller has searched for. A missing opening mark means
// the start of the label; a missing closing mark, or one before the start, means its end. For
// "(pBuffer, piType)" the marks at 0 and 8 give start 1 and length 7, so "pBuffer". An opening
// mark on the last character makes start equal to the size, which substr accepts, so nothing
// throws out of this noexcept function.
std::string_view between(std::string_view label, std::size_t open, std::size_t close) noexcept
{
    const std::size_t start = open == std::string_view::npos ? 0 : open + 1;
    const std::size_t end = close == std::string_view::npos || close < start ? label.size() : close;
    return label.substr(start, end - start);
}

// The caller must know that the buffer is not null and holds sizeof(T) bytes; neither is checked
// here.
template <class T>
T load(const void* buffer) noexcept
{
    T value;
    std::memcpy(&value, buffer, sizeof(T));  // the consumer's buffer need not be aligned
    return value;
}

std::string address_item(std::string_view name, const void* buffer)
{
    return fmt::format("{} = {:#x}", name, reinterpret_cast<std::uintptr_t>(buffer));
}

template <class T>
std::string number_item(std::string_view prefix, std::string_view name, const void* buffer, std::size_t size)
{
    // An INT32 answer with a size of 2 ends here, because loading four bytes would run past it.
    if (size < sizeof(T))
        return address_item(name, buffer);
    return fmt::format("{} {} = {}", prefix, name, load<T>(buffer));
}

} // namespace

std::string render_handle(std::string_view name, const void* value)
{
    if (value == nullptr)
        return fmt::format("{} = <null>", name);
    return address_item(name, value);
}

std::string render_string(std::string_view name, const char* text)
{
    if (text == nullptr)
        return fmt::format("{} = <null>", name);
    const std::string_view full(text);
    // The carriage return is looked for first, so "ab\r\ncd" is cut at 2 and neither character of
    // the line break reaches the trace.
    std::size_t cut = full.find('\r');
    if (cut == std::string_view::npos)
        cut = full.find('\n');
    if (cut == std::string_view::npos)
        return fmt::format("{} = \"{}\"", name, full);
    return fmt::format("{} = \"{}\" (...)", name, full.substr(0, cut));
}

std::string render_string(std::string_view name, const char* text, const std::size_t* size)
{
    if (text == nullptr)
        return render_string(name, text);
    if (size == nullptr)
        return address_item(name, text);
    // strnlen stops at a terminator or after *size bytes, and the copy adds the terminator the
    // two-argument overload relies on. Handing text over directly would let that overload run past
    // an unterminated buffer.
    return render_string(name, std::string(text, ::strnlen(text, *size)).c_str());
}

std::string render_pointee_handle(std::string_view name, void* const* value)
{
    if (value == nullptr)
        return fmt::format("{} = <null>", name);
    // The two null levels stay distinct: "name = <null>" means no out-parameter was passed, "*name
    // = <null>" that it holds a null handle.
    return render_handle(fmt::format("*{}", name), *value);
}

std::string render_pointee_value(value_names table, std::string_view name, const std::int32_t* value)
{
    if (value == nullptr)
        return fmt::format("{} = <null>", name);
    return render_value(table, fmt::format("*{}", name), *value);
}

std::string render_pointee_flag(std::string_view name, const bool8_t* value)
{
    if (value == nullptr)
        return fmt::format("{} = <null>", name);
    return fmt::format("*{} = {}", name, *value != 0);
}

std::string join_items(std::initializer_list<std::string> items)
{
    std::string joined;
    for (const auto& item : items) {
        // Tests the text so far, not the item's position, so empty leading items leave no stray
        // comma.
        if (!joined.empty())
            joined += ", ";
        joined += item;
    }
    return joined;
}

std::string render_info_query(value_names table, std::int32_t iInfoCmd, const INFO_DATATYPE* piType,
                              const void* pBuffer, const std::size_t* piSize)
{
    // On entry the buffer is still to be filled, so only its address is shown; render_info_answer
    // shows the contents.
    return join_items({render_value(table, "iInfoCmd", iInfoCmd),
                       render_pointee_value(value_names::info_datatype, "piType", piType),
                       render_handle("pBuffer", pBuffer), render_pointee_number("piSize", piSize)});
}

std::string render_info_answer(std::string_view label, const INFO_DATATYPE* piType, const void* pBuffer,
                               const std::size_t* piSize)
{
    return join_items({render_pointee_value(value_names::info_datatype, "piType", piType),
                       Debug::dump_void_ptr(label, pBuffer, piType, piSize), render_pointee_number("piSize", piSize)});
}

namespace Debug {

std::string dump_void_ptr(std::string_view label, const void* buffer, const INFO_DATATYPE* type,
                          const std::size_t* size)
{
    const std::string_view name = between(label, label.find('('), label.find(','));
    if (type == nullptr)
        return fmt::format("{} = <no type>", name);
    const INFO_DATATYPE datatype = *type;
    if (datatype == INFO_DATATYPE_STRING) {
        if (buffer == nullptr)
            return fmt::format("(char*){} = <nullptr>", name);
        if (size == nullptr)
            return address_item(name, buffer);
        // The answer need not be terminated within its size: never read past it.
        const auto* text = static_cast<const char*>(buffer);
        return fmt::format("(char*){} = \"{}\"", name, std::string_view(text, ::strnlen(text, *size)));
    }
    // In GenTL's numbering the range from INT16 to SIZET also takes in PTR and BOOL8, so the null
    // check below covers every case of the switch that loads from the buffer. The other types
    // print just the address, where null appears as 0x0.
    const bool is_number = (datatype >= INFO_DATATYPE_INT16 && datatype <= INFO_DATATYPE_SIZET) ||
                           datatype == INFO_DATATYPE_PTRDIFF || datatype == INFO_DATATYPE_QRN_SIZET3;
    if (is_number && buffer == nullptr)
        return fmt::format("{} = <null>", name);
    // An unknown size counts as zero bytes, which fails every width check below and so leads to
    // the address.
    const std::size_t available = size == nullptr ? 0 : *size;
    switch (datatype) {
    case INFO_DATATYPE_INT16: return number_item<std::int16_t>("*(int16_t*)", name, buffer, available);
    case INFO_DATATYPE_UINT16: return number_item<std::uint16_t>("*(uint16_t*)", name, buffer, available);
    case INFO_DATATYPE_INT32: return number_item<std::int32_t>("*(int32_t*)", name, buffer, available);
    case INFO_DATATYPE_UINT32: return number_item<std::uint32_t>("*(uint32_t*)", name, buffer, available);
    case INFO_DATATYPE_INT64: return number_item<std::int64_t>("*(int64_t*)", name, buffer, available);
    case INFO_DATATYPE_UINT64: return number_item<std::uint64_t>("*(uint64_t*)", name, buffer, available);
    case INFO_DATATYPE_FLOAT64: return number_item<double>("*(double*)", name, buffer, available);
    case INFO_DATATYPE_SIZET: return number_item<std::size_t>("*(size_t*)", name, buffer, available);
    case INFO_DATATYPE_PTRDIFF: return number_item<std::ptrdiff_t>("*(ptrdiff_t*)", name, buffer, available);
    case INFO_DATATYPE_PTR:
        if (available < sizeof(void*))
            return address_item(name, buffer);
        return fmt::format("*(void**) {} = {}", name, fmt::ptr(load<const void*>(buffer)));
    case INFO_DATATYPE_BOOL8:
        if (available < 1)
            return address_item(name, buffer);
        // Read as a byte: any non-zero byte is true, never an invalid bool.
        return fmt::format("*(bool*) {} = {}", name, load<std::uint8_t>(buffer) != 0);
    case INFO_DATATYPE_QRN_SIZET3: {
        // All three values must fit, 24 bytes where size_t has 8; a shorter answer is not shown in
        // part.
        if (available < 3 * sizeof(std::size_t))
            return address_item(name, buffer);
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        return fmt::format("{} = [0]: {}, [1]: {} [2]: {}", name, load<std::size_t>(bytes),
                           load<std::size_t>(bytes + sizeof(std::size_t)),
                           load<std::size_t>(bytes + 2 * sizeof(std::size_t)));
    }
    case INFO_DATATYPE_UNKNOWN:
    case INFO_DATATYPE_STRINGLIST:
    case INFO_DATATYPE_BUFFER:
        return address_item(name, buffer);
    default:
        return fmt::format("(unknown type id={}){} = {:#x}", datatype, name, reinterpret_cast<std::uintptr_t>(buffer));
    }
}

std::string dump_buffer(std::string_view label, const void* buffer, std::size_t size)
{
    const std::string_view name = between(label, label.find('('), label.rfind(','));
    if (buffer == nullptr)
        return fmt::format("{} = <null>", name);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::string item = fmt::format("{} = <", name);
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i)
        item += fmt::format("{:02x}", bytes[i]);
    if (size > 16)
        item += "... ";
    item += "> Bytes";
    // These two sizes are also shown as one integer in the host's byte order: on a little-endian
    // machine the bytes 01 00 00 00 give "<01000000> Bytes (u32 0x1)".
    if (size == 4)
        item += fmt::format(" (u32 0x{:x})", load<std::uint32_t>(buffer));
    else if (size == 8)
        item += fmt::format(" (u64 0x{:x})", load<std::uint64_t>(buffer));
    return item;
}

std::string dump_buffer(std::string_view label, const void* buffer, std::size_t count, std::size_t element_size)
{
    std::size_t size = 0;
    // A wrapped product could be small, which would drop the "... " mark or add a false integer.
    // Three records of 8 bytes give 24, so 16 bytes and the mark are shown.
    if (__builtin_mul_overflow(count, element_size, &size))
        size = std::numeric_limits<std::size_t>::max();
    return dump_buffer(label, buffer, size);
}

std::string dump_hex(std::string_view label, std::uint64_t value)
{
    return fmt::format("{} = {:#x}", between(label, label.find('{'), label.rfind('}')), value);
}

} // namespace Debug
} // namespace GenTL
