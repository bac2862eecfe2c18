/*
 * Exercises named shared memory and named semaphores through the real kernel objects, looking at
 * their files in /dev/shm as well as at the returned handles. The creating handle owns the name
 * and removes it on release, while an opener only shares the object. Handle factories report
 * failure as an error value, whereas the lower-level segment create throws. Further tests cover
 * access rights, links found at a name, signalling between two processes and the UUID text that
 * keeps the test names apart.
 */
#include "gds_helper/named_semaphore.h"
#include "gds_helper/shared_object_access.h"
#include "gds_helper/shm_block.h"
#include "gds_helper/uuid.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_process.h"

namespace {

// Has no leading slash: the create calls of the handles take the bare name, while their name() and
// open use the form with the slash. The random part keeps concurrent runs from meeting on one
// object.
std::string unique_name()
{
    return "brumo-test-" + gds_helper::make_uuid_string();
}

// Error codes compare equal only when the category matches too, so the same errno value in the
// generic category would fail these checks.
std::error_code system_error_code(int err)
{
    return {err, std::system_category()};
}

struct stat stat_of(const std::string& path)
{
    struct stat st{};
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
    // the caller gets a zeroed struct.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Takes the name without a slash; glibc keeps a semaphore there under the prefix "sem.".
bool exists_in_dev_shm(const std::string& file)
{
    return std::filesystem::exists("/dev/shm/" + file);
}

// Root gives the objects to the group of the video devices when there is
// one; anyone else leaves them with the creator's own group.
gid_t expected_group()
{
    if (::geteuid() == 0) {
        if (const group* video = ::getgrnam("video"))
            return video->gr_gid;
    }
    return ::getegid();
}

// Restores the process umask when a test changed it.
class umask_guard {
public:
    // umask can only be read by setting it, so the same call installs the new mask and yields the
    // old one. The destructor restores it even when an ASSERT leaves the test early.
    explicit umask_guard(mode_t mask) : m_old(::umask(mask)) {}
    ~umask_guard() { ::umask(m_old); }

private:
    mode_t m_old;
};

TEST(ShmBlock, CreatorOwnsTheNameAndOpenerSharesTheBytes)
{
    const auto name = unique_name();
    auto created = gds_helper::shm_block::create(4096, name);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(created->name(), "/" + name);
    ASSERT_EQ(created->data().size(), 4096u);
    std::memcpy(created->data().data(), "hello", 5);

    // A second exclusive create fails and leaves the first intact.
    auto again = gds_helper::shm_block::create(4096, name);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), system_error_code(EEXIST));
    EXPECT_EQ(std::memcmp(created->data().data(), "hello", 5), 0);

    {
        // The inner scope ends the opener's life before the checks that follow it. "world" is
        // written through the opener and read through the creator, which proves one shared object
        // rather than a copy.
        auto opened = gds_helper::shm_block::open(created->name());
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        ASSERT_EQ(opened->data().size(), 4096u);
        EXPECT_EQ(std::memcmp(opened->data().data(), "hello", 5), 0);
        std::memcpy(opened->data().data(), "world", 5);
    }
    // The opener's release neither unlinked the name nor hurt the creator's mapping.
    EXPECT_TRUE(exists_in_dev_shm(name));
    EXPECT_EQ(std::memcmp(created->data().data(), "world", 5), 0);

    // Copies the name first, since the assignment below replaces the handle that holds it. That
    // assignment releases the block and thereby removes the name.
    const auto full = created->name();
    *created = gds_helper::shm_block();
    EXPECT_FALSE(exists_in_dev_shm(name));
    auto gone = gds_helper::shm_block::open(full);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), system_error_code(ENOENT));
}

TEST(ShmBlock, MovedFromBlockIsEmptyAndDoesNotUnlink)
{
    const auto name = unique_name();
    auto created = gds_helper::shm_block::create(64, name);
    ASSERT_TRUE(created.has_value());
    // Ownership of the name passes to the new handle, so only its release may unlink the object.
    gds_helper::shm_block moved = std::move(*created);
    EXPECT_TRUE(created->data().empty());
    EXPECT_EQ(created->name(), "");
    *created = gds_helper::shm_block();          // releasing the empty source must not touch the object
    EXPECT_TRUE(exists_in_dev_shm(name));
    EXPECT_EQ(moved.data().size(), 64u);
}

TEST(ShmBlock, OpenOfMissingNameReturnsEnoent)
{
    auto opened = gds_helper::shm_block::open("/" + unique_name());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), system_error_code(ENOENT));
}

// /dev/shm is world-writable: another user may plant a link at the name the
// service is about to create, pointing at a file of the service's user.
TEST(ShmBlock, CreateRefusesALinkPlantedAtTheName)
{
    const auto name = unique_name();
    const auto target = "/dev/shm/" + name + "-target";
    { std::FILE* f = std::fopen(target.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("mine", f); std::fclose(f); }
    // The mode fopen gives depends on the umask; a fixed 0600 makes the later comparison exact.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    std::filesystem::create_symlink(target, "/dev/shm/" + name);

    // An exclusive create fails with EEXIST on a symbolic link, whatever the link points to.
    // Following it would resize the target from 4 to 4096 bytes and change its mode.
    auto created = gds_helper::shm_block::create(4096, name);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), system_error_code(EEXIST));
    const auto st = stat_of(target);
    EXPECT_EQ(st.st_size, 4) << "the link's target must not be resized";
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "nor get the shared access";
    // is_symlink looks at the link itself, where exists would follow it to the target.
    EXPECT_TRUE(std::filesystem::is_symlink("/dev/shm/" + name)) << "a failed create leaves the name alone";
    std::filesystem::remove("/dev/shm/" + name);
    std::filesystem::remove(target);
}

TEST(ShmSegment, FailedCreateKeepsItsMessageAndRemovesTheName)
{
    struct row {
        const char* case_name;
        std::uint64_t size;
        int err;
        const char* message;
    };
    // Each row fails at a different step after the object exists. Size 0 passes the resize, but
    // mmap rejects an empty length with EINVAL. The largest 64-bit value does not fit off_t: a
    // bare cast would make it -1, for which ftruncate reports EINVAL, not the expected EFBIG.
    const row rows[] = {
        {"zero_size_cannot_be_mapped", 0, EINVAL, "Failed to map the shm memory via shmat"},
        {"size_beyond_off_t", std::numeric_limits<std::uint64_t>::max(), EFBIG,
         "Failed to increase the size of the shared memory object"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.case_name);
        const auto name = unique_name();
        try {
            (void)gds_helper::shm_create_new("/" + name, r.size);
            ADD_FAILURE() << "create did not throw";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), system_error_code(r.err));
            // what() joins the given message with the text of the error code, so the test searches
            // for the message instead of comparing the whole string.
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
        // The failed call made this name itself, so it must also take it away. The duplicate
        // create below is the opposite case: the name belongs to an earlier call and must stay.
        EXPECT_FALSE(exists_in_dev_shm(name));
    }

    const auto name = unique_name();
    auto first = gds_helper::shm_create_new("/" + name, 64);
    try {
        (void)gds_helper::shm_create_new("/" + name, 64);
        ADD_FAILURE() << "create did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), system_error_code(EEXIST));
        EXPECT_NE(std::string(e.what()).find("Failed to create shm via shm_open"), std::string::npos);
    }
    EXPECT_TRUE(exists_in_dev_shm(name)) << "a failed exclusive create must not unlink the existing object";
}

TEST(SharedObjectAccess, CreatedObjectsAreOwnerAndGroupOnlyWhateverTheUmask)
{
    // The kernel strips umask bits at creation: 0660 would become 0640 under 022 and 0600 under
    // 077. Mask 0 shows that no wider bits get through either.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        umask_guard guard(mask);
        const auto seg_name = unique_name();
        const auto sem_name = unique_name();
        auto seg = gds_helper::shm_block::create(4096, seg_name);
        auto sem = gds_helper::named_semaphore::create(sem_name);
        ASSERT_TRUE(seg.has_value());
        ASSERT_TRUE(sem.has_value());

        for (const auto& path : {"/dev/shm/" + seg_name, "/dev/shm/sem." + sem_name}) {
            const auto st = stat_of(path);
            // 07777 also covers the set-id and sticky bits, so none of those may be set.
            EXPECT_EQ(st.st_mode & 07777, 0660u) << path;
            EXPECT_EQ(st.st_gid, expected_group()) << path;
        }
    }
}

TEST(SharedObjectAccess, RefusesToFollowALinkAtTheName)
{
    const auto dir = std::filesystem::temp_directory_path() / unique_name();
    std::filesystem::create_directory(dir);
    const auto target = dir / "target";
    { std::FILE* f = std::fopen(target.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    // Mode 0400 differs from the shared 0660, so a change made through the link would show in the
    // target.
    std::filesystem::permissions(target, std::filesystem::perms::owner_read);
    std::filesystem::create_symlink(target, dir / "link");

    // Comparing with std::errc matches by meaning, so the ELOOP value is accepted from the system
    // category as well.
    EXPECT_EQ(gds_helper::restrict_shared_access(dir / "link"), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(stat_of(target.string()).st_mode & 07777, 0400u);
    std::filesystem::remove_all(dir);
}

TEST(NamedSemaphore, CreateOpenAndUnlinkLifeCycle)
{
    const auto name = unique_name();
    auto created = gds_helper::named_semaphore::create(name);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(created->name(), "/" + name);

    auto again = gds_helper::named_semaphore::create(name);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), system_error_code(EEXIST));

    {
        // Opened and released within this scope, so the check after it sees the state an opener
        // leaves behind.
        auto opened = gds_helper::named_semaphore::open(created->name());
        ASSERT_TRUE(opened.has_value());
    }
    EXPECT_TRUE(exists_in_dev_shm("sem." + name)) << "an opener must not unlink";

    *created = gds_helper::named_semaphore();
    EXPECT_FALSE(exists_in_dev_shm("sem." + name));
    // The handle is empty by now, so the full name is built again from the bare one.
    auto gone = gds_helper::named_semaphore::open("/" + name);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), system_error_code(ENOENT));
}

TEST(NamedSemaphore, WaitOnEmptyHandleThrows)
{
    // A default-constructed handle refers to no semaphore; waiting on it must report an error
    // instead of returning as if a post had come.
    gds_helper::named_semaphore empty;
    EXPECT_THROW(empty.wait(), std::system_error);
}

TEST(NamedSemaphore, PostAndWaitAcrossProcesses)
{
    const auto name = unique_name();
    auto created = gds_helper::named_semaphore::create(name);
    ASSERT_TRUE(created.has_value());
    // A second semaphore carries the answer. With a single one the parent's waits could take back
    // its own post.
    auto back = gds_helper::named_semaphore::create(name + "-back");
    ASSERT_TRUE(back.has_value());

    // The lambda captures copies of the names and opens its own handles, so the child reaches the
    // semaphores by name alone.
    test_support::child_process child([full = created->name(), back_name = back->name()] {
        auto sem = gds_helper::named_semaphore::open(full);
        auto reply = gds_helper::named_semaphore::open(back_name);
        if (!sem || !reply)
            return 1;
        sem->wait();         // blocks until the parent posts: the count starts at 0
        reply->post(3);
        return 0;
    });
    created->post(1);
    // Three posts let three waits return; a missing post hangs until the test's watchdog.
    for (int i = 0; i < 3; ++i)
        back->wait();
    // Zero means that the child opened both semaphores, got the parent's post and sent its reply.
    EXPECT_EQ(child.wait(), 0);
}

TEST(Uuid, TextFormIsRandomAndWellFormed)
{
    const auto a = gds_helper::make_uuid_string();
    const auto b = gds_helper::make_uuid_string();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23: 32
        // digits and 4 dashes make 36.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-') << i;
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i]))) << i;
    }
    // Index 14 is the first digit of the third group, where a UUID carries its version.
    EXPECT_EQ(a[14], '4') << "version 4 (random)";
}

} // namespace
