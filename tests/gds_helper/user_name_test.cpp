// How messages name a user: as the system knows it, the account name with
// the number, or the number alone for a user without an account.
#include "gds_helper/user_name.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_helper/planted_entry.h"
#include "interposed_calls.h"

namespace {

using gds_helper::log::user_text;

// A user id no account has, looked for from a number far above the
// accounts an installation makes.
uid_t uid_without_account()
{
    uid_t uid = 4242;
    while (::getpwuid(uid) != nullptr)
        ++uid;
    return uid;
}

// An account other than this process's user, as "name (number)".
std::optional<std::pair<uid_t, std::string>> other_account()
{
    for (const uid_t uid : {uid_t{0}, uid_t{1}, uid_t{2}, uid_t{65534}}) {
        if (uid == ::geteuid())
            continue;
        if (const passwd* entry = ::getpwuid(uid))
            return std::pair{uid, fmt::format("{} ({})", entry->pw_name, uid)};
    }
    return std::nullopt;
}

TEST(UserText, NamesAnAccountWithItsNumberAndAUserWithoutOneByTheNumberAlone)
{
    EXPECT_EQ(user_text(0), "root (0)");
    const uid_t unknown = uid_without_account();
    EXPECT_EQ(user_text(unknown), std::to_string(unknown));
}

// A rotation names users while every logging thread waits on the log's
// lock: each user is looked up in the user database once, whether it has
// an account or not, and named the same every time.
TEST(UserText, LooksUpEachUserOnlyOnce)
{
    const uid_t unknown = uid_without_account();
    struct row {
        uid_t uid;
        std::string expected;
    };
    const row rows[] = {{0, "root (0)"}, {unknown, std::to_string(unknown)}};
    for (const auto& r : rows) {
        EXPECT_EQ(user_text(r.uid), r.expected);
        int lookups = 0;
        interposed::set_getpwuid_r_hook([&](uid_t looked_up) {
            if (looked_up == r.uid)
                ++lookups;
        });
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(user_text(r.uid), r.expected);
        EXPECT_EQ(gds_helper::log::user_name(r.uid), r.uid == 0 ? "root" : std::to_string(r.uid));
        interposed::reset_hooks();
        EXPECT_EQ(lookups, 0) << "user " << r.uid << " looked up again";
    }
}

TEST(PlantedEntryText, NamesTheOwnerAsTheSystemKnowsTheUser)
{
    const std::string path = "/tmp/shared/service.log";
    const uid_t unknown = uid_without_account();
    const std::error_code denied(EACCES, std::generic_category());
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        // Root's entry is never said to be another's than the service's.
        {"removed, root", gds_helper::planted_entry_removed_text(path, 0),
         "'/tmp/shared/service.log', of user root (0), stood where this service's own file goes, in a folder "
         "other users may write: removed and replaced."},
        {"removed, no account", gds_helper::planted_entry_removed_text(path, unknown),
         fmt::format("'/tmp/shared/service.log' belonged to user {}, not to this service: removed and replaced.",
                     unknown)},
        {"kept, root", gds_helper::planted_entry_kept_text(path, 0, denied),
         "'/tmp/shared/service.log', of user root (0), stands where this service's own file goes, in a folder "
         "other users may write, and cannot be removed: Permission denied"},
        {"kept, no account", gds_helper::planted_entry_kept_text(path, unknown, denied),
         fmt::format("'/tmp/shared/service.log' belongs to user {}, not to this service, and cannot be removed: "
                     "Permission denied",
                     unknown)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(PlantedEntryText, NamesTheOwnerOfAFileWithASecondName)
{
    const auto other = other_account();
    if (!other)
        GTEST_SKIP() << "no account other than this process's user";
    struct stat entry{};
    entry.st_mode = S_IFREG | 0644;
    entry.st_nlink = 2;
    entry.st_uid = other->first;
    EXPECT_EQ(gds_helper::planted_entry_removed_text("/tmp/shared/service.log", entry),
              fmt::format("'/tmp/shared/service.log' was one of 2 names of a file of user {}, not this service's own "
                          "file: removed and replaced.",
                          other->second));
}

} // namespace
