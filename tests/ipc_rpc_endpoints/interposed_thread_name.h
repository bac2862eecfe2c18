#pragma once
// pthread_setname_np of this test program, with a hook a test may set: a
// thread that names itself as it starts can be made to get going late, as
// on a loaded machine. Without a hook it is the system's call. Thread-safe;
// the hook runs on the thread that names itself, before the name is set.
#include <functional>
#include <string_view>

namespace interposed_thread_name {

using thread_name_hook = std::function<void(std::string_view name)>;

void set_hook(thread_name_hook hook);
void reset_hook();

} // namespace interposed_thread_name
