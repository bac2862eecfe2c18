#pragma once
// Names the calling thread for system tools (ps, top, gdb). Thread-safe.
#include <string>

namespace gds_helper {

// Passes the name unchanged to pthread_setname_np and returns its result:
// 0, or ERANGE for a name longer than 15 characters, in which case the thread
// keeps its old name (no truncation, so a wrong name is never shown).
// A null name is refused with EINVAL.
int set_thread_name(const char* name) noexcept;
int set_thread_name(const std::string& name) noexcept;

} // namespace gds_helper
