#include "ipc_rpc/value_codec.h"

namespace ipc_rpc {

void encode_error_code(value_writer& out, const std::error_code& ec)
{
    const auto [value, id] = serialize_error_code(ec);
    out.put_int(value);
    if (value != 0)
        out.put_int(id);
}

bool decode_error_code(value_reader& in, std::error_code& ec) noexcept
{
    const std::size_t start = in.position();
    std::int64_t value = 0;
    if (!in.get_int(value))
        return false;
    if (value == 0) {
        ec = {};
        return true;
    }
    std::uint64_t id = 0;
    if (!in.get_int(id)) {
        in.restore(start);
        return false;
    }
    // Error values are 32 bits wide everywhere; a wider one was not written
    // by our peer's encoder and cannot name a real error.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        ec = make_error_code(rpc_error::bad_return_value);
        return true;
    }
    ec = deserialize_error_code(id, static_cast<std::int32_t>(value));
    return true;
}

} // namespace ipc_rpc
