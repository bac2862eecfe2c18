#pragma once
// The account name of a user (or a group) for a log line. Thread-safe.
// Each id is looked up once (up to 64 of them) and its name, or its lack of
// one, kept for the process's life: the log's rotation names users while
// every logging thread waits for it.
#include <string>

#include <sys/types.h>

namespace gds_helper::log {

// Escaped: the password database is the administrator's, but a log line is
// no place to trust a text. The number stands in when the user has no entry.
std::string user_name(uid_t uid);

// A user as a message names it after "user": the account name with the
// number in brackets ("nobody (65534)"), or the number alone when the user
// has no entry ("4242"). Escaped like user_name.
std::string user_text(uid_t uid);

// A group as a message names it after "group", as user_text names a user.
std::string group_text(gid_t gid);

} // namespace gds_helper::log
