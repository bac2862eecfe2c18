/*
 * Serves callback blocks, commands and read-only texts, answering each access with a byte count or
 * an error code; a missing function or an unsupported direction gives access_denied.
 */
#include "genicam_generator/document_port_registry_entry.h"

#include <algorithm>

namespace genicam_gen {

access_result register_map_address_space::read(std::uint64_t offset, std::span<std::byte> data)
{
    if (!m_read)
        return detail::fail(GenICam::error::access_denied);
    if (auto ec = m_read(offset, data); ec.value() != 0)
        return std::unexpected(ec);
    // The callback reports no count, so success stands for the whole span.
    return data.size();
}

access_result register_map_address_space::write(std::uint64_t offset, std::span<const std::byte> data)
{
    if (!m_write)
        return detail::fail(GenICam::error::access_denied);
    if (auto ec = m_write(offset, data); ec.value() != 0)
        return std::unexpected(ec);
    return data.size();
}

access_result register_map_command::read(std::uint64_t, std::span<std::byte>)
{
    return detail::fail(GenICam::error::access_denied);
}

access_result register_map_command::write(std::uint64_t, std::span<const std::byte>)
{
    if (!m_run)
        return detail::fail(GenICam::error::access_denied);
    // Offset and data are ignored, so writing 0 runs the command too.
    if (auto ec = m_run(); ec.value() != 0)
        return std::unexpected(ec);
    return 1;
}

access_result register_map_ro_string::read(std::uint64_t offset, std::span<std::byte> data)
{
    // Short at the end of the text, never padded.
    if (offset >= m_text.size())
        return 0;
    // For a text of 10 bytes, a read of 8 at offset 6 returns 4. The check above keeps the
    // subtraction from wrapping.
    const auto count = std::min<std::uint64_t>(data.size(), m_text.size() - offset);
    if (count != 0)
        std::memcpy(data.data(), m_text.data() + offset, count);
    return count;
}

access_result register_map_ro_string::write(std::uint64_t, std::span<const std::byte>)
{
    return detail::fail(GenICam::error::access_denied);
}

} // namespace genicam_gen
