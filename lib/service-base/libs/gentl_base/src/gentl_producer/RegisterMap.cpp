/*
 * Routes reads and writes at 64-bit addresses to the entry whose range holds the address, and
 * supplies the entry kinds for functions, variables, the document text, commands and strings. An
 * adder builds the entry, has m_space place the node, then stores a range under the resulting
 * address. An access goes through dispatch_range, which turns away unknown addresses and partial
 * accesses of exact ranges, and reaches the entry with an offset counted from the range's start.
 * Value entries can therefore ignore offset and length, while string and document entries check or
 * clamp them themselves.
 */
#include "gentl_producer/RegisterMap.h"

#include <algorithm>
#include <cstring>

namespace GenTL::Producer::Util {
namespace {

// `offset + length <= size` without the overflow of the sum.
constexpr bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) noexcept
{
    // The subtraction cannot wrap because the first test has shown offset <= size. With size 10,
    // offset 8 and length 3 the second test is 3 <= 2 and fails.
    return offset <= size && length <= size - offset;
}

template <class T>
T load_value(const std::uint8_t* buffer) noexcept
{
    return genicam_gen::register_value_from_bytes<T>(reinterpret_cast<const std::byte*>(buffer));
}

template <class T>
void store_value(std::uint8_t* buffer, T value) noexcept
{
    genicam_gen::register_value_to_bytes(value, reinterpret_cast<std::byte*>(buffer));
}

// A fixed-size value behind a getter and a setter. Offset and length go unused because the adders
// register it as an exact range, so the default lengths they pass (1, 4 or 8) have to match the
// width of T.
template <class T>
class ReadWrite final : public RegisterMapEntry {
public:
    ReadWrite(ValueGetter<T> getter, ValueSetter<T> setter)
        : m_getter(std::move(getter)), m_setter(std::move(setter))
    {
    }

    Error read(std::uint64_t, std::uint8_t* buffer, std::uint64_t&) override
    {
        if (!m_getter)
            return failure(GC_ERR_ACCESS_DENIED);
        // The getter fills a local, so the caller's buffer stays untouched when the getter fails.
        T value{};
        auto result = m_getter(value);
        if (result.ok())
            store_value(buffer, value);
        return result;
    }

    Error write(std::uint64_t, const std::uint8_t* buffer, std::uint64_t&) override
    {
        if (!m_setter)
            return failure(GC_ERR_ACCESS_DENIED);
        return m_setter(load_value<T>(buffer));
    }

private:
    ValueGetter<T> m_getter;
    ValueSetter<T> m_setter;
};

// Reads and writes a variable in place. The pointer is borrowed, so the variable must live as long
// as the entry.
template <class T>
class ValueRef final : public RegisterMapEntry {
public:
    ValueRef(T* value, ChangeNotice notice) : m_value(value), m_notice(std::move(notice)) {}

    Error read(std::uint64_t, std::uint8_t* buffer, std::uint64_t&) override
    {
        store_value(buffer, *m_value);
        return {};
    }

    Error write(std::uint64_t, const std::uint8_t* buffer, std::uint64_t&) override
    {
        *m_value = load_value<T>(buffer);
        // Comes after the store so that the notice finds the new value in the variable. It also
        // runs when the written value equals the old one.
        if (m_notice)
            m_notice();
        return {};
    }

private:
    T* m_value;
    ChangeNotice m_notice;
};

// The port's document: served with zeros past its end, replaced by writes.
class DocumentRef final : public RegisterMapEntry {
public:
    // The register length is fixed here and does not follow the text when a write makes it
    // shorter.
    DocumentRef(std::string* text, std::uint64_t register_length)
        : m_text(text), m_register_length(register_length)
    {
    }

    Error read(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t& length) override
    {
        // The limit is the register's length, not the text's, so reading behind a shortened text
        // succeeds and gives zeros.
        if (!fits(offset, length, m_register_length))
            return failure(GC_ERR_INVALID_ADDRESS);
        std::uint64_t copied = 0;
        // Without this test the subtraction below would wrap for an offset past the text's end.
        if (offset < m_text->size()) {
            copied = std::min<std::uint64_t>(length, m_text->size() - offset);
            std::memcpy(buffer, m_text->data() + offset, copied);
        }
        // A 10-byte text in an 11-byte register, read at offset 8 for 3 bytes, copies 2 bytes and
        // adds 1 zero.
        std::memset(buffer + copied, 0, length - copied);
        return {};
    }

    Error write(std::uint64_t offset, const std::uint8_t* buffer, std::uint64_t& length) override
    {
        // A length above the whole register is an address error at any offset; one that only
        // overruns from this offset is a size error. For an 11-byte register, 12 bytes at offset 0
        // is the first case and 3 bytes at offset 9 the second.
        if (length > m_register_length)
            return failure(GC_ERR_INVALID_ADDRESS);
        if (!fits(offset, length, m_register_length))
            return failure(GC_ERR_BUFFER_TOO_SMALL);
        // The text now ends at the last byte written: a longer tail is dropped and a gap before
        // the offset is filled with zeros. A document sent in pieces must go in ascending order,
        // since a later piece at a lower offset cuts off what lies behind it.
        m_text->resize(offset + length, '\0');
        std::memcpy(m_text->data() + offset, buffer, length);
        return {};
    }

private:
    std::string* m_text;
    std::uint64_t m_register_length;
};

// Any write that reaches this entry runs the command; the bytes, offset and length are not looked
// at.
class CommandEntry final : public RegisterMapEntry {
public:
    explicit CommandEntry(CommandFunction command) : m_command(std::move(command)) {}

    Error read(std::uint64_t, std::uint8_t*, std::uint64_t&) override
    {
        return failure(GC_ERR_ACCESS_DENIED);
    }

    Error write(std::uint64_t, const std::uint8_t*, std::uint64_t&) override
    {
        // Calling an empty std::function would throw, so an absent command is answered as an
        // error.
        if (!m_command)
            return failure(GC_ERR_ACCESS_DENIED);
        return m_command();
    }

private:
    CommandFunction m_command;
};

// The bytes [offset, offset + n) of a text of at most `maximum` bytes, zeros
// past the text's end, with n = min(length, maximum - offset).
void copy_string_window(std::string_view text, std::uint64_t maximum, std::uint64_t offset,
                        std::uint8_t* buffer, std::uint64_t& length)
{
    // An offset at or past the maximum serves 0 bytes without an error. For a 5-byte text, maximum
    // 8, offset 3 and length 10, served is 5, copied is 2, 3 zeros follow and length returns as 5.
    const std::uint64_t served = offset < maximum ? std::min(length, maximum - offset) : 0;
    const std::uint64_t available = std::min<std::uint64_t>(text.size(), maximum);
    std::uint64_t copied = 0;
    if (offset < available) {
        copied = std::min(served, available - offset);
        std::memcpy(buffer, text.data() + offset, copied);
    }
    std::memset(buffer + copied, 0, served - copied);
    length = served;
}

// A string whose getter fills a character buffer. There is no setter, so every write fails and the
// offset decides only which error is given.
class ReadWriteString final : public RegisterMapEntry {
public:
    ReadWriteString(StringBufferGetter getter, std::uint64_t maximum)
        : m_getter(std::move(getter)), m_maximum(maximum)
    {
    }

    Error read(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t& length) override
    {
        if (!m_getter)
            return failure(GC_ERR_ACCESS_DENIED);
        // The getter can only produce the text from its start, so it fills the caller's buffer
        // directly when the read starts there and fits. Other reads take the full text into a
        // scratch buffer and cut the window from it.
        if (offset == 0 && length <= m_maximum)
            return m_getter(reinterpret_cast<char*>(buffer), length);
        // Filled with zeros so that whatever the getter leaves unwritten is served as zeros.
        std::string scratch(m_maximum, '\0');
        auto result = m_getter(scratch.data(), scratch.size());
        if (!result.ok())
            return result;
        copy_string_window(scratch, m_maximum, offset, buffer, length);
        return {};
    }

    Error write(std::uint64_t offset, const std::uint8_t*, std::uint64_t&) override
    {
        if (offset != 0)
            return failure(GC_ERR_INVALID_ADDRESS);
        return failure(GC_ERR_ACCESS_DENIED);
    }

private:
    StringBufferGetter m_getter;
    std::uint64_t m_maximum;
};

// A string exchanged as a whole. Each read calls the getter anew, so a text read in several pieces
// can mix two values if it changes in between.
class ReadWriteStringFunc final : public RegisterMapEntry {
public:
    ReadWriteStringFunc(StringGetter getter, StringSetter setter, std::uint64_t maximum)
        : m_getter(std::move(getter)), m_setter(std::move(setter)), m_maximum(maximum)
    {
    }

    Error read(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t& length) override
    {
        if (!m_getter)
            return failure(GC_ERR_ACCESS_DENIED);
        std::string text;
        auto result = m_getter(text);
        if (!result.ok())
            return result;
        copy_string_window(text, m_maximum, offset, buffer, length);
        return {};
    }

    Error write(std::uint64_t offset, const std::uint8_t* buffer, std::uint64_t& length) override
    {
        if (offset != 0)
            return failure(GC_ERR_INVALID_ADDRESS);
        if (!m_setter)
            return failure(GC_ERR_ACCESS_DENIED);
        // An overlong write is cut, not refused, and the lowered length reports how much was
        // taken. The setter gets a view into the caller's buffer, including any trailing zeros,
        // and must copy what it keeps.
        length = std::min(length, m_maximum);
        return m_setter(std::string_view(reinterpret_cast<const char*>(buffer), length));
    }

private:
    StringGetter m_getter;
    StringSetter m_setter;
    std::uint64_t m_maximum;
};

// Gives 0 unless Length holds a plain value, and a string entry with maximum 0 serves no bytes.
std::uint64_t node_length(const genicam_gen::register_base& node) noexcept
{
    return node.Length.is_value() ? node.Length.value : 0;
}

} // namespace

RegisterMap::RegisterMap(std::uint64_t base_address) noexcept
    : m_space(base_address), m_base_address(base_address)
{
}

std::expected<RegisterMap::Range*, Error> RegisterMap::dispatch_range(std::uint64_t address,
                                                                      std::uint64_t length)
{
    auto* range = m_space.find(address);
    if (range == nullptr)
        return std::unexpected(failure(GC_ERR_INVALID_ADDRESS));
    // A 4-byte value at 0x100 refuses 2 bytes at 0x100 and 4 bytes at 0x102. For other ranges the
    // length is not checked here, so their entries must bound the access.
    if (range->exact && (address != range->address || length != range->length))
        return std::unexpected(failure(GC_ERR_INVALID_PARAMETER));
    return range;
}

Error RegisterMap::read(std::uint64_t address, void* buffer, std::uint64_t& length)
{
    auto range = dispatch_range(address, length);
    if (!range)
        return std::move(range.error());
    return (*range)->entry->read(address - (*range)->address, static_cast<std::uint8_t*>(buffer), length);
}

Error RegisterMap::write(std::uint64_t address, const void* buffer, std::uint64_t& length)
{
    auto range = dispatch_range(address, length);
    if (!range)
        return std::move(range.error());
    return (*range)->entry->write(address - (*range)->address, static_cast<const std::uint8_t*>(buffer), length);
}

void RegisterMap::add_range(std::uint64_t address, std::uint64_t length,
                            std::unique_ptr<RegisterMapEntry> entry, bool exact)
{
    m_space.add(Range{address, length, std::move(entry), exact});
}

std::pair<std::uint64_t, std::uint64_t> RegisterMap::allocate_node_address(genicam_gen::register_base& node)
{
    return m_space.place(node);
}

void RegisterMap::set_document(std::uint64_t address, std::string text)
{
    // The entry points at the member, so a write through the port also changes what document()
    // returns.
    m_document = std::move(text);
    // The extra byte is the terminating zero, which DocumentRef produces by zero filling: 100
    // characters are served as 101 bytes.
    const std::uint64_t length = m_document.size() + 1;
    add_range(address, length, std::make_unique<DocumentRef>(&m_document, length), false);
}

void RegisterMap::add_node_range(genicam_gen::register_base& node, std::uint64_t default_length,
                                 std::unique_ptr<RegisterMapEntry> entry, bool exact)
{
    // Has to come before placing, which uses the Length. The string adders pass 0 to leave the
    // node's own Length alone.
    if (default_length != 0)
        node.set_length(default_length);
    const auto [address, length] = allocate_node_address(node);
    add_range(address, length, std::move(entry), exact);
}

void RegisterMap::add_command_entry(genicam_gen::register_base& node, CommandFunction command)
{
    // Not exact, so a write of 4 bytes to this 1-byte range still runs the command.
    add_node_range(node, 1, std::make_unique<CommandEntry>(std::move(command)), false);
}

void RegisterMap::add_value_entry(genicam_gen::register_base& node, bool* value, ChangeNotice notice)
{
    add_node_range(node, 1, std::make_unique<ValueRef<bool>>(value, std::move(notice)), true);
}

void RegisterMap::add_value_entry(genicam_gen::register_base& node, std::uint32_t* value, ChangeNotice notice)
{
    add_node_range(node, 4, std::make_unique<ValueRef<std::uint32_t>>(value, std::move(notice)), true);
}

void RegisterMap::add_function_entry(genicam_gen::register_base& node, ValueGetter<bool> getter,
                                     ValueSetter<bool> setter)
{
    add_node_range(node, 1, std::make_unique<ReadWrite<bool>>(std::move(getter), std::move(setter)), true);
}

void RegisterMap::add_function_entry(genicam_gen::register_base& node, ValueGetter<std::uint32_t> getter,
                                     ValueSetter<std::uint32_t> setter)
{
    add_node_range(node, 4, std::make_unique<ReadWrite<std::uint32_t>>(std::move(getter), std::move(setter)),
                   true);
}

void RegisterMap::add_function_entry(genicam_gen::register_base& node, ValueGetter<std::int64_t> getter,
                                     ValueSetter<std::int64_t> setter)
{
    add_node_range(node, 8, std::make_unique<ReadWrite<std::int64_t>>(std::move(getter), std::move(setter)),
                   true);
}

void RegisterMap::add_function_entry(genicam_gen::register_base& node, ValueGetter<std::uint64_t> getter,
                                     ValueSetter<std::uint64_t> setter)
{
    add_node_range(node, 8, std::make_unique<ReadWrite<std::uint64_t>>(std::move(getter), std::move(setter)),
                   true);
}

void RegisterMap::add_string_buffer_entry(genicam_gen::register_base& node, StringBufferGetter getter)
{
    // The maximum is taken from the node now, so its Length must be set before this call. The
    // range is not exact, which lets a string be read in parts.
    add_node_range(node, 0, std::make_unique<ReadWriteString>(std::move(getter), node_length(node)), false);
}

void RegisterMap::add_string_function_entry(genicam_gen::register_base& node, StringGetter getter,
                                            StringSetter setter)
{
    add_node_range(
        node, 0,
        std::make_unique<ReadWriteStringFunc>(std::move(getter), std::move(setter), node_length(node)),
        false);
}

} // namespace GenTL::Producer::Util
