#pragma once
// One incoming call as its invoker sees it: the target object, a reader over
// the received parameters, the result block to append to, and the calling
// connection. Built by the callee for one call on the executor thread that
// runs it; lives only for the call. Not thread-safe.
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/value_reader.h"

namespace ipc_rpc {

struct rpc_call_context {
    // Parameters held elsewhere (the callee's reassembled block); they must
    // outlive the context.
    rpc_call_context(void* target, std::span<const std::byte> parameter_block,
                     const std::shared_ptr<rpc_connection_client>& caller) noexcept
        : object(target), parameters(parameter_block), connection(caller.get()), connection_owner(&caller)
    {
    }

    // Parameters owned by the context.
    rpc_call_context(void* target, std::vector<std::byte> parameter_block,
                     const std::shared_ptr<rpc_connection_client>& caller) noexcept
        : object(target), owned_parameters(std::move(parameter_block)), parameters(owned_parameters),
          connection(caller.get()), connection_owner(&caller)
    {
    }

    // The reader points into owned_parameters: the context stays where it was built.
    rpc_call_context(const rpc_call_context&) = delete;
    rpc_call_context& operator=(const rpc_call_context&) = delete;

    void* object;                                   // null for a global function
    std::vector<std::byte> owned_parameters;        // empty when the parameters are held elsewhere
    value_reader parameters;                        // read position starts at 0
    std::vector<std::byte> result;                  // the invoker appends the encoded result
    rpc_connection_client* connection;              // null when the connection has gone
    const std::shared_ptr<rpc_connection_client>* connection_owner;   // never null
};

} // namespace ipc_rpc
