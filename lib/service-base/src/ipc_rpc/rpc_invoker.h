#pragma once
// The callable behind one remotely callable function or method: it decodes
// the parameters from the call context, runs the implementation and encodes
// the result, returning the RPC status of the call.
#include <functional>

#include "ipc_rpc/rpc_error.h"

namespace ipc_rpc {

struct rpc_call_context;

using rpc_invoker = std::function<status(rpc_call_context&)>;

} // namespace ipc_rpc
