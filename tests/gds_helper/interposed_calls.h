#pragma once
// This program's openat(2), renameat(2), readlinkat(2), fstat(2) and
// getpwuid_r(3), interposed, so that a test can fail one call or change the folder at
// exactly the moment the code under test makes it, or right after it. One
// hook of each at a time; a test arms it in its own forked child
// (log_setup_fixture.h) or resets it before it returns.
#include <functional>

#include <sys/types.h>

namespace interposed {

// Called before the real call. A value other than 0 fails the call with
// that errno instead.
using openat_hook = std::function<int(int folder, const char* name, int flags)>;
using renameat_hook = std::function<int(int from_folder, const char* from, int to_folder, const char* to)>;
// Called after a real rename that succeeded.
using renamed_hook = std::function<void(int from_folder, const char* from, int to_folder, const char* to)>;
// Called after a real open that succeeded, with the descriptor it gives.
using opened_hook = std::function<void(int fd, const char* name, int flags)>;
// Called after a real fstat that succeeded: what the descriptor was opened
// from may be swapped right after it is looked at.
using fstat_hook = std::function<void(int fd)>;
// Called before the real call: the link may be swapped under it.
using readlinkat_hook = std::function<void(int folder, const char* name)>;

// Called before the real lookup of a user's account.
using getpwuid_r_hook = std::function<void(uid_t user)>;

void set_openat_hook(openat_hook hook);
void set_renameat_hook(renameat_hook hook);
void set_renamed_hook(renamed_hook hook);
void set_opened_hook(opened_hook hook);
void set_fstat_hook(fstat_hook hook);
void set_readlinkat_hook(readlinkat_hook hook);
void set_getpwuid_r_hook(getpwuid_r_hook hook);
void reset_hooks();

} // namespace interposed
