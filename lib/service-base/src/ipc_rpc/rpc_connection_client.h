#pragma once
// One RPC connection as the objects served over it see it: they register the
// objects they hand to the peer, call objects of the peer, and publish
// notification ids. Implemented by both endpoints; thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "ipc_rpc/rpc_types.h"

namespace ipc_rpc {

class rpc_connection_client {
public:
    rpc_connection_client() = default;
    rpc_connection_client(const rpc_connection_client&) = delete;
    rpc_connection_client& operator=(const rpc_connection_client&) = delete;
    virtual ~rpc_connection_client() = default;

    // Adds an object to the connection's object table under the interface's
    // type name and returns its new id. The owned pointer keeps the object
    // alive until the peer closes the handle; an object given only as a
    // watched pointer fails its calls once it has gone. `null_registration` when
    // there is neither.
    virtual std::expected<std::uint64_t, std::error_code> register_object(std::string_view interface_type,
                                                                          std::shared_ptr<void> object,
                                                                          std::weak_ptr<void> watched) = 0;

    // Asks the peer to release one object of its table; without the one-way
    // flag it waits for the answer. Errors are of the RPC category.
    virtual std::error_code close_handle(object_handle object_id, rpc_flags flags) = 0;

    // Calls a method of the peer (object id 0: a global function). Without the
    // one-way flag it waits for the answer: the result block then holds the
    // result, or on failure what the method wrote before it failed.
    virtual std::error_code call(object_handle object_id, std::string_view method,
                                 std::span<const std::byte> parameters, rpc_flags flags,
                                 std::vector<std::byte>& result) = 0;

    // Lowest free id of 0..511; empty when all are in use.
    virtual std::optional<std::uint64_t> allocate_notification_id() = 0;

    // Ids above 511 are ignored.
    virtual void release_notification_id(std::uint64_t id) = 0;

    // Raises the id at the peer; repeats before the peer picks them up fold
    // into one. False when the send channel is closed.
    virtual bool send_notification(std::uint64_t id) = 0;

    // The user the peer process runs as, where this end knows it from the
    // connection's credentials (the server's side); objects made for this
    // peer alone belong to that user.
    virtual std::optional<uid_t> peer_user() const noexcept { return std::nullopt; }
};

} // namespace ipc_rpc
