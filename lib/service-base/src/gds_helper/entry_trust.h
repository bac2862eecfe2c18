#pragma once
// Whom a process trusts at a path it reads or writes: its own (effective)
// user, root, and the owner of the folder the entry is in. Those users can
// change that folder anyway, and the kernel's link protections
// (fs.protected_symlinks) trust the same owners. The log files and the
// settings file both decide by this rule, in the service and in a
// consumer's producer alike: to a producer running as an ordinary user,
// root's file is trusted, not planted.
#include <sys/types.h>

namespace gds_helper {

bool is_trusted_owner(uid_t owner, uid_t folder_owner) noexcept;

} // namespace gds_helper
