/*
 * Walks a borrowed block; every advance goes through take, which holds the bounds check.
 */
#include "ipc_rpc/value_reader.h"

namespace ipc_rpc {

bool value_reader::take(std::size_t n, std::span<const std::byte>& bytes) noexcept
{
    // Comparing with what remains avoids a position + n sum that could overflow.
    if (n > remaining())
        return false;
    bytes = m_block.subspan(m_position, n);
    m_position += n;
    return true;
}

bool value_reader::get_sized(std::span<const std::byte>& bytes) noexcept
{
    // get_int may already have consumed the length when take fails.
    const std::size_t start = m_position;
    std::uint32_t length = 0;
    if (!get_int(length) || !take(length, bytes)) {
        m_position = start;
        return false;
    }
    return true;
}

void value_reader::restore(std::size_t position) noexcept
{
    if (position <= m_block.size())
        m_position = position;
}

} // namespace ipc_rpc
