#pragma once
// socket and setsockopt of this test program, each with a hook a test may
// set: a socket can be made late, as on a loaded machine, and what the code
// under test asks of a socket is seen. Without a hook they are the system's
// calls. Thread-safe; a hook runs on the thread that makes the call.
#include <functional>

#include <sys/socket.h>

namespace interposed_socket {

// Before the socket is made.
using socket_hook = std::function<void(int domain, int type)>;
// Before the option is set.
using setsockopt_hook = std::function<void(int level, int name, const void* value, socklen_t size)>;

void set_socket_hook(socket_hook hook);
void set_setsockopt_hook(setsockopt_hook hook);
void reset_hooks();

} // namespace interposed_socket
