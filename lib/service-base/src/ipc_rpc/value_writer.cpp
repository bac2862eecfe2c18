/*
 * Appends to the caller's vector. A refused put adds nothing, yet later puts still append, so only
 * ok() tells.
 */
#include "ipc_rpc/value_writer.h"

#include <limits>

namespace ipc_rpc {

void value_writer::put_raw(std::span<const std::byte> bytes)
{
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
}

void value_writer::put_count(std::size_t count)
{
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        fail();
        return;
    }
    put_int(static_cast<std::uint32_t>(count));
}

void value_writer::put_sized(std::span<const std::byte> bytes)
{
    // Checked here too, because put_count failing would not stop put_raw.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail();
        return;
    }
    put_count(bytes.size());
    put_raw(bytes);
}

} // namespace ipc_rpc
